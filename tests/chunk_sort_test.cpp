// The in-memory sort of a chunk against a plain reference: a stable sort with the job's own
// comparison. Both paths (records sorted in place below 64 bytes, a packed index from 64 on)
// are run over exact and folded, ascending and descending orders, key lengths on both sides
// of the 8 and 12 bytes an index entry holds and of the refills of a packed word, and
// alphabets from one byte value (all keys equal) to all 256. Equal keys may come out in any
// order, so the check is: every position holds a key equal to the reference's, and the
// records are a permutation of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "job/plan.h"
#include "sort/chunk_sort.h"
#include "sort/compare.h"
#include "support/fixtures.h"

using zattest::splitRecords;

namespace {

struct Order {
  bool folded;
  bool descending;
};

struct Shape {
  uint32_t recordLength;
  uint32_t keyColumn;
  uint32_t keyLength;
};

// Records of `length` bytes; key bytes drawn from `alphabet`, the rest random.
std::vector<uint8_t> makeRecords(uint32_t count, const Shape& shape, const std::string& alphabet,
                                 uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size_t{count} * shape.recordLength);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* record = bytes.data() + size_t{i} * shape.recordLength;
    for (uint32_t k = 0; k < shape.recordLength; ++k) {
      const bool inKey = k >= shape.keyColumn && k < shape.keyColumn + shape.keyLength;
      record[k] = inKey ? static_cast<uint8_t>(alphabet[random() % alphabet.size()])
                        : static_cast<uint8_t>(random());
    }
  }
  return bytes;
}

// The records of a chunk in memory, each as its own string.
std::vector<std::string> recordsIn(const uint8_t* bytes, uint32_t count, uint32_t length) {
  return splitRecords(std::string(reinterpret_cast<const char*>(bytes), size_t{count} * length),
                      length);
}

class ChunkSortTest : public ::testing::Test {
 protected:
  // Sorts the records with the plan of `shape` and `order` and checks them against the
  // reference. Returns a description of the first fault, or "" when there is none.
  std::string check(std::vector<uint8_t> bytes, const Shape& shape, const Order& order) {
    const uint32_t count = static_cast<uint32_t>(bytes.size() / shape.recordLength);
    JobPlan plan;
    plan.recordLength = shape.recordLength;
    plan.order = {shape.keyColumn, shape.keyLength, order.folded, order.descending};
    plan.recordsInBuffer = count == 0 ? 1 : count;
    const ChunkSort chunkSort = prepareChunkSort(plan);

    std::vector<std::string> reference = recordsIn(bytes.data(), count, shape.recordLength);
    std::stable_sort(reference.begin(), reference.end(),
                     [&](const std::string& a, const std::string& b) {
                       return compareKeys(plan.order, a.data(), b.data()) < 0;
                     });

    std::vector<uint8_t> scratch(bytes.size() + 1);
    const uint8_t* sorted = sortChunk(chunkSort, bytes.data(), count, scratch.data());
    std::vector<std::string> result = recordsIn(sorted, count, shape.recordLength);
    for (uint32_t i = 0; i < count; ++i) {
      if (compareKeys(plan.order, result[i].data(), reference[i].data()) != 0) {
        return "key out of order at record " + std::to_string(i);
      }
    }
    std::sort(reference.begin(), reference.end());
    std::sort(result.begin(), result.end());
    if (result != reference) return "not a permutation of the input";
    return "";
  }
};

const std::string kFour = "ACGT";
const std::string kTwo = "ab";
const std::string kLetters = "aAbBzZ_`[{";  // case pairs and the bytes between the cases
const std::string kCyrillic =
    "\x80\xA0\x8F\xAF\x90\xE0\x9F\xEF\xF0\xF1\xA5\x85\xB0\xDF";  // А а П п Р р Я я Ё ё е Е ░ ▀
std::string allBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

TEST_F(ChunkSortTest, BothPathsAllOrdersAgainstTheReference) {
  const Shape shapes[] = {
      {5, 1, 3},      // short record, in place
      {16, 0, 16},    // the whole record is the key
      {63, 2, 13},    // just below the index
      {64, 0, 10},    // first length with the index
      {64, 40, 24},   // key at the end of the record
      {100, 0, 8},    // the key fills exactly the first 8 bytes an entry holds
      {100, 3, 9},    // one past
      {100, 0, 12},   // exactly the 12 bytes an entry holds
      {100, 10, 13},  // one past
      {100, 0, 33},   // beyond a packed word of 6-bit and 8-bit bytes
      {300, 7, 200},  // long key: several refills
  };
  const Order orders[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  const std::string alphabets[] = {"x", kTwo, kFour, kLetters, kCyrillic, allBytes()};
  const uint32_t counts[] = {0, 1, 2, 15, 16, 17, 700};
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    for (const Order& order : orders) {
      for (const std::string& alphabet : alphabets) {
        for (uint32_t count : counts) {
          const std::string fault =
              check(makeRecords(count, shape, alphabet, seed++), shape, order);
          ASSERT_EQ(fault, "") << "record " << shape.recordLength << ", column " << shape.keyColumn
                               << ", key " << shape.keyLength << ", "
                               << (order.folded ? "folded" : "exact") << ", "
                               << (order.descending ? "descending" : "ascending") << ", "
                               << alphabet.size() << " key byte values, " << count << " records";
        }
      }
    }
  }
}

TEST_F(ChunkSortTest, LargeChunksWithManyTies) {
  // Enough records for several radix levels and groups of equal packed words.
  for (const Shape& shape : {Shape{100, 0, 10}, Shape{20, 4, 10}, Shape{80, 0, 40}}) {
    for (const Order& order : {Order{false, false}, Order{true, true}}) {
      EXPECT_EQ(check(makeRecords(20000, shape, kFour, 7), shape, order), "")
          << "record " << shape.recordLength << ", key " << shape.keyLength;
      EXPECT_EQ(check(makeRecords(20000, shape, allBytes(), 8), shape, order), "")
          << "record " << shape.recordLength << ", key " << shape.keyLength;
    }
  }
}

TEST_F(ChunkSortTest, KeysThatDifferOnlyFarIn) {
  // Equal for 190 bytes, different in the last 10: the index refills its packed word many
  // times and the in-place sort goes 190 levels deep in one group.
  for (const Shape& shape : {Shape{256, 50, 200}, Shape{60, 0, 60}}) {
    std::vector<uint8_t> bytes = makeRecords(3000, shape, kFour, 9);
    for (uint32_t i = 0; i < 3000; ++i) {
      uint8_t* key = bytes.data() + size_t{i} * shape.recordLength + shape.keyColumn;
      std::fill(key, key + shape.keyLength - 10, 'G');
    }
    EXPECT_EQ(check(bytes, shape, {false, false}), "") << "record " << shape.recordLength;
    EXPECT_EQ(check(bytes, shape, {true, true}), "") << "record " << shape.recordLength;
  }
}

TEST_F(ChunkSortTest, OneKeyDiffersFromAllOthers) {
  // A digit that is the same in all records but one must still move that one.
  for (const Shape& shape : {Shape{100, 0, 30}, Shape{30, 0, 30}}) {
    for (uint32_t position : {0u, 5u, 11u, 12u, 29u}) {
      for (uint8_t odd : {uint8_t{'A'}, uint8_t{'T'}}) {
        std::vector<uint8_t> bytes = makeRecords(100, shape, "G", 10);
        bytes[size_t{60} * shape.recordLength + position] = odd;
        EXPECT_EQ(check(bytes, shape, {false, false}), "")
            << "record " << shape.recordLength << ", byte " << position << ", " << odd;
      }
    }
  }
}

TEST_F(ChunkSortTest, ZeroBytesAndTheHighestByteAreOrdinaryValues) {
  const Shape shape{64, 0, 4};
  std::vector<uint8_t> bytes(64 * 4, 'x');
  const uint8_t keys[4][4] = {{0xFF, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0x7F, 0x80, 0, 0}};
  for (int i = 0; i < 4; ++i) std::copy(keys[i], keys[i] + 4, bytes.begin() + 64 * i);
  EXPECT_EQ(check(bytes, shape, {false, false}), "");
  EXPECT_EQ(check(bytes, shape, {false, true}), "");
}

}  // namespace
