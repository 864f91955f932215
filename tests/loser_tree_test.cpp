// The wide merge's loop: k sorted inputs read through small windows, merged by the loser tree
// into a real output file, held against a stable sort of the inputs one after the other
// (ties to the lower input, then the order within an input), for every key order.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/compare.h"
#include "sort/loser_tree.h"
#include "sort/output_cache.h"
#include "support/zat_runner.h"

using zattest::Sandbox;

namespace {

// Records of 6 bytes: a 2-byte key, then the input's number and the record's place in it, so
// that the output shows where every record came from.
constexpr size_t kRecord = 6;
using Input = std::vector<uint8_t>;

Input makeInput(std::mt19937& random, uint32_t number, uint32_t records, const KeyOrder& order,
                int keyRange) {
  std::uniform_int_distribution<int> letter(0, keyRange - 1);
  Input input(records * kRecord);
  for (uint32_t r = 0; r < records; ++r) {
    uint8_t* record = input.data() + r * kRecord;
    record[0] = static_cast<uint8_t>("aAbB"[letter(random) % 4]);  // folding makes a == A
    record[1] = static_cast<uint8_t>('0' + letter(random));
    record[2] = static_cast<uint8_t>(number);
    record[3] = static_cast<uint8_t>(r >> 16);
    record[4] = static_cast<uint8_t>(r >> 8);
    record[5] = static_cast<uint8_t>(r);
  }
  if (records == 0) return input;
  // Each input sorted in the order, stably: that is what a run of the split holds.
  std::vector<std::array<uint8_t, kRecord>> rows(records);
  std::memcpy(rows.data(), input.data(), input.size());
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return compareKeys(order, a.data(), b.data()) < 0;
  });
  std::memcpy(input.data(), rows.data(), input.size());
  return input;
}

// The inputs one after the other, sorted stably: the order a merge with ties to the lower
// input gives.
std::string expected(const std::vector<Input>& inputs, const KeyOrder& order) {
  std::vector<std::array<uint8_t, kRecord>> rows;
  for (const Input& input : inputs) {
    for (size_t at = 0; at < input.size(); at += kRecord) {
      std::array<uint8_t, kRecord> row{};
      std::memcpy(row.data(), input.data() + at, kRecord);
      rows.push_back(row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return compareKeys(order, a.data(), b.data()) < 0;
  });
  std::string bytes;
  for (const auto& row : rows) bytes.append(reinterpret_cast<const char*>(row.data()), kRecord);
  return bytes;
}

struct Merged {
  std::string bytes;
  size_t survivor;
  size_t untouched = 0;  // records of the survivor's window not yet written when the loop ended
};

// Merges the inputs through windows of `window` records and a cache of `capacity`, then
// copies the survivor's rest as the merge does.
Merged mergeInputs(const std::vector<Input>& inputs, const KeyOrder& order, uint32_t window,
                   uint32_t capacity) {
  Sandbox box;
  RunFileName name{};
  runFileName(name, 2, 1);
  const FileHandle file(::open(box.path(name.text).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  std::vector<uint8_t> cacheBuffer(capacity * kRecord);
  OutputCache cache(cacheBuffer.data(), capacity, kRecord, false);
  cache.open(name, file.fd());

  const size_t k = inputs.size();
  std::vector<std::vector<uint8_t>> buffers(k, std::vector<uint8_t>(window * kRecord));
  std::vector<size_t> readUpTo(k, 0);
  Merged merged{{}, 0};
  // Reads the next chunk of input j into its buffer, as a run is read a window at a time.
  const auto refill = [&](size_t j, InputWindow& w) {
    const size_t bytes = std::min(window * kRecord, inputs[j].size() - readUpTo[j]);
    if (bytes == 0) {
      w = {nullptr, nullptr};
      return;
    }
    std::memcpy(buffers[j].data(), inputs[j].data() + readUpTo[j], bytes);
    readUpTo[j] += bytes;
    w = {buffers[j].data(), buffers[j].data() + bytes};
  };
  std::vector<InputWindow> windows(k);
  std::vector<uint32_t> nodes(k);
  withTakeFirst(order, [&](auto takeFirst) {
    merged.survivor =
        mergeWindows(std::span(windows), std::span(nodes), cache, kRecord, takeFirst, refill);
  });
  if (merged.survivor < k) {
    InputWindow& rest = windows[merged.survivor];
    EXPECT_LT(rest.next, rest.end) << "the survivor holds a record not yet written";
    merged.untouched = static_cast<size_t>(rest.end - rest.next) / kRecord;
    while (rest.next != nullptr) {
      cache.put(rest.next,
                static_cast<uint32_t>(static_cast<size_t>(rest.end - rest.next) / kRecord));
      refill(merged.survivor, rest);
    }
  }
  cache.flush();
  merged.bytes = box.read(name.text);
  return merged;
}

TEST(LoserTree, MergesLikeAStableSortWithTiesToTheLowerInput) {
  const KeyOrder orders[] = {
      {0, 2, false, false}, {0, 2, false, true}, {0, 2, true, false}, {0, 1, true, true}};
  struct Shape {
    uint32_t inputs, records, window, capacity;
    int keyRange;  // few keys: many ties across inputs
  };
  const Shape shapes[] = {
      {2, 50, 1, 1, 4},  {3, 40, 1, 4, 2},    {3, 40, 7, 3, 10}, {5, 33, 2, 100, 3},
      {16, 25, 3, 7, 4}, {17, 30, 5, 64, 10}, {64, 12, 1, 5, 2}, {64, 40, 9, 1000, 10},
  };
  std::mt19937 random(27);
  for (const KeyOrder& order : orders) {
    for (const Shape& shape : shapes) {
      std::vector<Input> inputs;
      for (uint32_t j = 0; j < shape.inputs; ++j) {
        inputs.push_back(makeInput(random, j, shape.records + j % 3, order, shape.keyRange));
      }
      const Merged merged = mergeInputs(inputs, order, shape.window, shape.capacity);
      EXPECT_EQ(merged.bytes, expected(inputs, order))
          << shape.inputs << " inputs, window " << shape.window << ", folded " << order.folded
          << ", descending " << order.descending;
    }
  }
}

TEST(LoserTree, EmptyInputsAndTheOneLeftOver) {
  const KeyOrder order{0, 2, false, false};
  std::mt19937 random(5);
  struct Case {
    const char* name;
    std::vector<uint32_t> records;  // per input
    size_t survivor;                // the input whose rest is copied without comparisons
  };
  constexpr size_t kAny = SIZE_MAX;
  const Case cases[] = {
      {"every input empty", {0, 0, 0}, 3},
      {"one input holds records: it is the survivor from the start", {0, 9, 0, 0}, 1},
      {"empty inputs among full ones", {0, 7, 0, 5, 0}, kAny},
  };
  for (const Case& c : cases) {
    std::vector<Input> inputs;
    for (uint32_t j = 0; j < c.records.size(); ++j) {
      inputs.push_back(makeInput(random, j, c.records[j], order, 10));
    }
    const Merged merged = mergeInputs(inputs, order, 2, 3);
    EXPECT_EQ(merged.bytes, expected(inputs, order)) << c.name;
    if (c.survivor != kAny) {
      EXPECT_EQ(merged.survivor, c.survivor) << c.name;
    }
  }
}

// Input 0's keys all go before input 1's: input 0 runs dry while input 1 is in its first
// window, and the loop hands input 1 back with its whole first window still to be written.
TEST(LoserTree, StopsWhenOneInputIsLeft) {
  const KeyOrder order{0, 2, false, false};
  const auto keyed = [](const char* keys) {
    Input input;
    for (const char* p = keys; *p != '\0'; p += 2) {
      input.insert(input.end(),
                   {static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), 0, 0, 0, 0});
    }
    return input;
  };
  const std::vector<Input> inputs = {keyed("a1a2a3a4"), keyed("b1b2b3b4b5b6")};
  const Merged merged = mergeInputs(inputs, order, 2, 1);
  EXPECT_EQ(merged.survivor, 1u);
  EXPECT_EQ(merged.untouched, 2u);
  EXPECT_EQ(merged.bytes, expected(inputs, order));
}

}  // namespace
