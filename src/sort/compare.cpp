#include "sort/compare.h"

#include <cassert>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 256> makeFoldTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int folded = c;
    if (c >= 0x61 && c <= 0x7A) folded = c - 0x20;  // Latin a..z -> A..Z
    if (c >= 0xA0 && c <= 0xAF) folded = c - 0x20;  // Cyrillic а..п -> А..П
    if (c >= 0xE0 && c <= 0xEF) folded = c - 0x50;  // Cyrillic р..я -> Р..Я
    table[static_cast<size_t>(c)] = static_cast<uint8_t>(folded);
  }
  return table;
}

}  // namespace

constinit const std::array<uint8_t, 256> caseFoldTable = makeFoldTable();

KeyOrder keyOrderOf(const SortSettings& s) {
  assert(s.keyLength >= 1 && uint64_t{s.keyColumn} + s.keyLength <= s.recordLength);
  return {s.keyColumn, s.keyLength, s.ignoreCase != 0, s.direction <= 0};
}

int compareExact(const void* a, const void* b) {
  const int order =
      std::memcmp(static_cast<const uint8_t*>(a) + settings.keyColumn,
                  static_cast<const uint8_t*>(b) + settings.keyColumn, settings.keyLength);
  return ((order > 0) - (order < 0)) * settings.direction;
}

int compareFolded(const void* a, const void* b) {
  return compareFoldedBytes(static_cast<const uint8_t*>(a) + settings.keyColumn,
                            static_cast<const uint8_t*>(b) + settings.keyColumn,
                            settings.keyLength) *
         settings.direction;
}
