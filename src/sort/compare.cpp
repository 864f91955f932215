/*
 * Builds the case-folding table at compile time and compares two records' keys, raw or through
 * that table, negating the result for descending order.
 */
#include "sort/compare.h"

#include <cstring>

namespace {

constexpr std::array<uint8_t, 256> makeFoldTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int folded = c;
    if (c >= 0x61 && c <= 0x7A) folded = c - 0x20;  // Latin a..z -> A..Z
    if (c >= 0xA0 && c <= 0xAF) folded = c - 0x20;  // Cyrillic а..п -> А..П
    // This block needs its own offset to follow on from the one above: 0xAF becomes 0x8F, 0xE0
    // becomes 0x90.
    if (c >= 0xE0 && c <= 0xEF) folded = c - 0x50;  // Cyrillic р..я -> Р..Я
    table[static_cast<size_t>(c)] = static_cast<uint8_t>(folded);
  }
  return table;
}

}  // namespace

constinit const std::array<uint8_t, 256> caseFoldTable = makeFoldTable();

int compareKeys(const KeyOrder& order, const void* a, const void* b) {
  const auto* p = static_cast<const uint8_t*>(a) + order.column;
  const auto* q = static_cast<const uint8_t*>(b) + order.column;
  int result;
  if (order.folded) {
    result = compareFoldedBytes(p, q, order.length);
  } else {
    // memcmp promises only a sign, so the next line reduces it to -1, 0 or 1, which negates
    // without overflow.
    const int difference = std::memcmp(p, q, order.length);
    result = (difference > 0) - (difference < 0);
  }
  return order.descending ? -result : result;
}
