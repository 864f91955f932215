// The fold table and the comparators: exact and folded order of single bytes and whole keys,
// in both directions, and that only the bytes of the key take part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/settings.h"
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

// The comparators read the key range from the settings; each test gets them back unchanged.
class Comparators : public testing::Test {
 protected:
  void TearDown() override { settings = saved_; }

 private:
  SortSettings saved_ = settings;
};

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

TEST_F(Comparators, OrderKeysExactlyAndFoldedInBothDirections) {
  for (const KeyCase& c : kKeyCases) {
    for (const uint32_t column : {0u, 3u}) {
      const auto a = record(c.a, column, 0xFF);
      const auto b = record(c.b, column, 0x00);
      settings.keyColumn = column;
      settings.keyLength = static_cast<uint32_t>(c.a.size());
      for (const int32_t direction : {+1, -1}) {
        settings.direction = direction;
        SCOPED_TRACE(hex(c.a) + "vs " + hex(c.b) + "column " + std::to_string(column) +
                     " direction " + std::to_string(direction));
        EXPECT_EQ(compareExact(a.data(), b.data()), c.exact * direction);
        EXPECT_EQ(compareExact(b.data(), a.data()), -c.exact * direction);
        EXPECT_EQ(sign(compareFolded(a.data(), b.data())), c.folded * direction);
        EXPECT_EQ(sign(compareFolded(b.data(), a.data())), -c.folded * direction);
      }
      EXPECT_EQ(sign(compareFoldedBytes(a.data() + column, b.data() + column, c.a.size())),
                c.folded)
          << hex(c.a) << "vs " << hex(c.b);
    }
  }
}

TEST_F(Comparators, BytesOutsideTheKeyDoNotCount) {
  const std::string a = "zzKEYzz";
  const std::string b = "aaKEYaa";
  settings.keyColumn = 2;
  settings.keyLength = 3;
  for (const int32_t direction : {+1, -1}) {
    settings.direction = direction;
    EXPECT_EQ(compareExact(a.data(), b.data()), 0);
    EXPECT_EQ(compareFolded(a.data(), b.data()), 0);
  }
  settings.keyLength = 4;  // one byte more and the records differ
  settings.direction = +1;
  EXPECT_GT(compareExact(a.data(), b.data()), 0);
  EXPECT_GT(compareFolded(a.data(), b.data()), 0);
}

TEST_F(Comparators, FoldedResultIsTheDifferenceOfTheFoldedBytes) {
  const uint8_t high[] = {'q', 0xFF};
  const uint8_t low[] = {'Q', 0x00};
  EXPECT_EQ(compareFoldedBytes(high, low, 2), 255);
  EXPECT_EQ(compareFoldedBytes(low, high, 2), -255);
  EXPECT_EQ(compareFoldedBytes(high, low, 1), 0);  // n bounds the comparison
  settings.keyColumn = 0;
  settings.keyLength = 2;
  settings.direction = -1;
  EXPECT_EQ(compareFolded(high, low), -255);
}

}  // namespace
