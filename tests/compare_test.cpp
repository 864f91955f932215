// The fold table and the comparators: exact and folded order of single bytes and whole keys,
// in both directions, and that only the bytes of the key take part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sort/compare.h"

namespace {

int sign(int value) {
  return (value > 0) - (value < 0);
}

std::string hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", c);
    text += digits;
  }
  return text;
}

TEST(CaseFoldTable, FoldsLatinAndCyrillicLowerCaseToUpperCase) {
  struct Case {
    int byte;
    int folded;
  } cases[] = {
      {0x00, 0x00}, {0x41, 0x41}, {0x5F, 0x5F}, {0x60, 0x60}, {0x61, 0x41},
      {0x7A, 0x5A}, {0x7B, 0x7B}, {0x80, 0x80}, {0x9F, 0x9F}, {0xA0, 0x80},
      {0xA5, 0x85}, {0xAF, 0x8F}, {0xB0, 0xB0}, {0xDF, 0xDF}, {0xE0, 0x90},
      {0xEF, 0x9F}, {0xF0, 0xF0}, {0xF1, 0xF1}, {0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caseFoldTable[static_cast<size_t>(c.byte)], c.folded) << std::hex << c.byte;
  }
  // a..z, а..п and р..я change; every other byte maps to itself.
  int changed = 0;
  for (size_t c = 0; c < 256; ++c) changed += caseFoldTable[c] != c;
  EXPECT_EQ(changed, 26 + 16 + 16);
}

// Signs of compare(a, b) for ascending order; the descending ones are their negation.
struct KeyCase {
  std::string a;
  std::string b;
  int exact;
  int folded;
};

const KeyCase kKeyCases[] = {
    {"abc", "ABC", +1, 0},
    {"same", "same", 0, 0},
    {"\x80", "\x7F", +1, +1},  // unsigned bytes
    {"\xFF", "\xFE", +1, +1},
    {std::string("\xFF", 1), std::string("\0", 1), +1, +1},
    {"a", "_", +1, -1},  // 0x5F lies between the cases: a folds to A, below it
    {"a", "Z", +1, -1},
    {"`", "a", -1, +1},
    {"\xA0", "\x80", +1, 0},   // cp866 а and А
    {"\xAF", "\x8F", +1, 0},   // п and П
    {"\xE0", "\x90", +1, 0},   // р and Р
    {"\xEF", "\x9F", +1, 0},   // я and Я
    {"\xF1", "\xF0", +1, +1},  // ё and Ё stay apart
    {"\xF1", "\xA5", +1, +1},  // ё and е
    {"\xF0", "\x85", +1, +1},  // Ё and Е
    {"\xE0", "\xB0", +1, -1},  // р against the box-drawing bytes
    {"\xEF", "\xDF", +1, -1},
    {"\xE5", "\xC4", +1, -1},
    {"\xA0\xE0", "\x80\x90", +1, 0},
    {std::string("a\0b", 3), std::string("a\0c", 3), -1, -1},  // a zero byte ends nothing
    {std::string("A\0", 2), std::string("A\x01", 2), -1, -1},
    {"AZ", "BA", -1, -1},  // the first differing position decides
    {"aZ", "Ba", +1, -1},
    {"xyzA", "XYZb", +1, -1},
};

// Lays the key at `column` between filler bytes that differ between the two records, so a
// comparator that read outside its key would give another result. With no filler the key
// fills the whole heap block, so a read past it shows under the address sanitizer.
std::vector<uint8_t> record(const std::string& key, size_t column, uint8_t filler) {
  std::vector<uint8_t> bytes(column + key.size() + column, filler);
  std::copy(key.begin(), key.end(), bytes.begin() + static_cast<std::ptrdiff_t>(column));
  return bytes;
}

TEST(Comparators, OrderKeysExactlyAndFoldedInBothDirections) {
  for (const KeyCase& c : kKeyCases) {
    for (const uint32_t column : {0u, 3u}) {
      const auto a = record(c.a, column, 0xFF);
      const auto b = record(c.b, column, 0x00);
      const auto length = static_cast<uint32_t>(c.a.size());
      for (const bool descending : {false, true}) {
        const int direction = descending ? -1 : +1;
        const KeyOrder exact{column, length, false, descending};
        const KeyOrder folded{column, length, true, descending};
        SCOPED_TRACE(hex(c.a) + "vs " + hex(c.b) + "column " + std::to_string(column) +
                     (descending ? " descending" : " ascending"));
        EXPECT_EQ(compareKeys(exact, a.data(), b.data()), c.exact * direction);
        EXPECT_EQ(compareKeys(exact, b.data(), a.data()), -c.exact * direction);
        EXPECT_EQ(sign(compareKeys(folded, a.data(), b.data())), c.folded * direction);
        EXPECT_EQ(sign(compareKeys(folded, b.data(), a.data())), -c.folded * direction);
      }
      // The merge loop's written-out forms of the exact order agree with it.
      const uint8_t* p = a.data() + column;
      const uint8_t* q = b.data() + column;
      EXPECT_EQ(compareBytes(p, q, length), c.exact) << hex(c.a) << "vs " << hex(c.b);
      const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
      EXPECT_EQ(key.lessOrEqual(p, q), c.exact <= 0) << hex(c.a) << "vs " << hex(c.b);
      EXPECT_EQ(sign(compareFoldedBytes(p, q, c.a.size())), c.folded)
          << hex(c.a) << "vs " << hex(c.b);
    }
  }
}

TEST(Comparators, BytesOutsideTheKeyDoNotCount) {
  const std::string a = "zzKEYzz";
  const std::string b = "aaKEYaa";
  for (const bool descending : {false, true}) {
    EXPECT_EQ(compareKeys({2, 3, false, descending}, a.data(), b.data()), 0);
    EXPECT_EQ(compareKeys({2, 3, true, descending}, a.data(), b.data()), 0);
  }
  // One byte more and the records differ.
  EXPECT_GT(compareKeys({2, 4, false, false}, a.data(), b.data()), 0);
  EXPECT_GT(compareKeys({2, 4, true, false}, a.data(), b.data()), 0);
}

TEST(Comparators, FoldedResultIsTheDifferenceOfTheFoldedBytes) {
  const uint8_t high[] = {'q', 0xFF};
  const uint8_t low[] = {'Q', 0x00};
  EXPECT_EQ(compareFoldedBytes(high, low, 2), 255);
  EXPECT_EQ(compareFoldedBytes(low, high, 2), -255);
  EXPECT_EQ(compareFoldedBytes(high, low, 1), 0);  // n bounds the comparison
  EXPECT_EQ(compareKeys({0, 2, true, true}, high, low), -255);
}

}  // namespace
