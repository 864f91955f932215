// The shape of a merge pass: the groups of runs it merges, where their outputs go, the run it
// carries over and the passes that follow, down to one run.
#include "sort/pass_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(PassShape, GroupsOutputsAndCarriedRunOfEachPass) {
  const struct {
    uint32_t runCount;
    uint32_t groups;
    bool carries;
    uint32_t nextRunCount;
  } cases[] = {
      {2, 1, false, 1}, {3, 1, true, 2},     {4, 2, false, 2},
      {5, 2, true, 3},  {125, 62, true, 63}, {UINT32_MAX, UINT32_MAX / 2, true, 2147483648u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runCount);
    const PassShape shape{3, c.runCount, 2};
    EXPECT_EQ(shape.groups(), c.groups);
    EXPECT_EQ(shape.carries(), c.carries);
    EXPECT_EQ(shape.next().generation, 4u);
    EXPECT_EQ(shape.next().runCount, c.nextRunCount);
    // The carried run takes the index after the groups' outputs.
    if (c.carries) {
      EXPECT_EQ(shape.carriedTarget(), c.groups + 1);
    }
  }
  // Group k is runs 2k + 1 and 2k + 2, into run k + 1 of the next generation.
  const struct {
    uint32_t group;
    uint32_t firstRun;
    uint32_t output;
  } groups[] = {
      {0, 1, 1}, {1, 3, 2}, {61, 123, 62}, {UINT32_MAX / 2 - 1, UINT32_MAX - 2, UINT32_MAX / 2}};
  const PassShape pairs{1, UINT32_MAX, 2};
  for (const auto& k : groups) {
    EXPECT_EQ(pairs.firstRun(k.group), k.firstRun) << k.group;
    EXPECT_EQ(pairs.groupSize(k.group), 2u) << k.group;
    EXPECT_EQ(PassShape::outputIndex(k.group), k.output) << k.group;
  }
  EXPECT_EQ(pairs.filesPerMerge(), 3u);  // two runs and the output
}

// The passes of the worked example: 5 runs take three passes, 3 and 2 runs between.
TEST(PassShape, PassesDownToOneRun) {
  const struct {
    uint32_t runCount;
    std::vector<uint32_t> passes;  // the run count each pass starts from
  } cases[] = {
      {1, {}},        {2, {2}},       {3, {3, 2}},
      {5, {5, 3, 2}}, {8, {8, 4, 2}}, {125, {125, 63, 32, 16, 8, 4, 2}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> passes;
    PassShape shape{1, c.runCount, 2};
    for (; shape.runCount > 1; shape = shape.next()) passes.push_back(shape.runCount);
    EXPECT_EQ(passes, c.passes) << c.runCount;
    EXPECT_EQ(shape.generation, c.passes.size() + 1) << c.runCount;
  }
}

// A wider fan-in (/Mn): whole groups of n runs, a last group of at least two merged too, a last
// run alone carried over; the files of a merge are its runs (no more than the pass has) and its
// output.
TEST(PassShape, WideGroups) {
  const struct {
    uint32_t runCount, fanIn;
    uint32_t groups;
    uint32_t lastGroupSize;
    bool carries;
    uint32_t files;
    std::vector<uint32_t> passes;  // the run count each pass starts from
  } cases[] = {
      {7, 3, 2, 3, true, 4, {7, 3}},
      {8, 3, 3, 2, false, 4, {8, 3}},
      {125, 3, 42, 2, false, 4, {125, 42, 14, 5, 2}},
      {5, 64, 1, 5, false, 6, {5}},
      {65, 64, 1, 64, true, 65, {65, 2}},
      {UINT32_MAX, 64, 67108864, 63, false, 65, {UINT32_MAX, 67108864, 1048576, 16384, 256, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runCount) + " runs, fan-in " + std::to_string(c.fanIn));
    const PassShape shape{1, c.runCount, c.fanIn};
    EXPECT_EQ(shape.groups(), c.groups);
    EXPECT_EQ(shape.groupSize(c.groups - 1), c.lastGroupSize);
    EXPECT_EQ(shape.firstRun(c.groups - 1), c.fanIn * (c.groups - 1) + 1);
    EXPECT_EQ(shape.carries(), c.carries);
    if (c.carries) {
      EXPECT_EQ(shape.carriedTarget(), c.groups + 1);
    }
    EXPECT_EQ(shape.filesPerMerge(), c.files);
    std::vector<uint32_t> passes;
    PassShape pass = shape;
    for (; pass.runCount > 1; pass = pass.next()) passes.push_back(pass.runCount);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(pass.fanIn, c.fanIn);
  }
}

// The runs of the split a run of a later generation holds, which its length is the sum of.
TEST(PassShape, SplitRunsARunHolds) {
  const struct {
    PassShape shape;
    uint32_t i;
    uint32_t splitRuns;
    uint64_t first;
    uint64_t last;
  } rows[] = {
      {{1, 5, 2}, 4, 5, 4, 4},                     // the split's own runs
      {{2, 3, 2}, 3, 5, 5, 5},                     // ~ZAT2.3, the carried run 5
      {{3, 2, 2}, 2, 5, 5, 5},                     // ~ZAT3.2: runs 5 to 8, as far as they go
      {{3, 2, 3}, 2, 18, 10, 18},                  // /M3: ~ZAT3.2 holds 9 runs
      {{3, 2, 3}, 2, 12, 10, 12},                  // ... or those of them the split made
      {{33, 1, 2}, 1, UINT32_MAX, 1, UINT32_MAX},  // 2^32 runs' span, within 64 bits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "generation " << row.shape.generation << ", fan-in "
                                      << row.shape.fanIn << ", run " << row.i);
    const SplitRuns held = row.shape.heldBy(row.i, row.splitRuns);
    EXPECT_EQ(held.first, row.first);
    EXPECT_EQ(held.last, row.last);
  }
}

}  // namespace
