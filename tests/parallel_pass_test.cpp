// The pass engine's arithmetic: how many workers a pass takes (the budget, the groups, the
// chunk's records and the free descriptors), and the window split of a merge's memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/platform.h"
#include "job/plan.h"
#include "sort/group_merge.h"
#include "sort/parallel_pass.h"
#include "sort/pass_shape.h"

namespace {

JobPlan planOf(unsigned mergeWorkers, uint32_t recordsInBuffer) {
  JobPlan plan;
  plan.recordLength = 100;
  plan.recordsInBuffer = recordsInBuffer;
  plan.budget.mergeWorkers = mergeWorkers;
  return plan;
}

TEST(WorkersFor, TheBudgetAsFarAsGroupsAndRecordsAllow) {
  const struct {
    const char* what;
    unsigned budget;
    uint32_t recordsInBuffer;
    PassShape shape;
    unsigned workers;
  } rows[] = {
      {"one processor", 1, 10240, {1, 100, 2}, 1},
      {"the budget", 8, 10240, {1, 100, 2}, 8},
      {"a test's budget past the machine's cap", 64, 10240, {1, 1000, 2}, 64},
      {"as many as the groups", 8, 10240, {1, 7, 2}, 3},
      {"the last pass: one group", 8, 10240, {5, 2, 2}, 1},
      {"a carried run makes no group", 8, 10240, {3, 5, 2}, 2},
      // Each worker's part of A holds a record for each of its windows: ceil(F / 2) of them.
      {"a record a window: pairs", 8, 3, {1, 100, 2}, 3},
      {"a record a window: /M5", 8, 9, {1, 100, 5}, 3},
      {"a record a window: /M4", 8, 9, {1, 100, 4}, 4},
      {"too few records for two", 8, 5, {1, 100, 8}, 1},
      {"/M: groups of up to F", 8, 10240, {1, 124, 62}, 2},
      {"/M: a last group of two", 8, 10240, {1, 126, 62}, 3},
      {"/M: a last run alone makes no group", 8, 10240, {1, 125, 62}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(workersFor(planOf(row.budget, row.recordsInBuffer), row.shape), row.workers);
  }
}

// The open-file limit of this process, lowered for a test until `free` descriptors are left
// below it (whatever this process holds open), and put back after it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(uint64_t free) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    for (lowered.rlim_cur = free; lowered.rlim_cur < free + 4096; ++lowered.rlim_cur) {
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
      if (sysFreeDescriptors(free + 1) == free) return;
    }
    ADD_FAILURE() << "no limit leaves " << free << " descriptors free";
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { (void)setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(WorkersFor, AsManyAsTheFreeDescriptorsHoldTheFilesOfOneMergeEach) {
  const struct {
    const char* what;
    uint64_t freeDescriptors;
    PassShape shape;
    unsigned workers;
  } rows[] = {
      {"three pairs' files and some", 11, {1, 100, 2}, 3},
      {"exactly two pairs' files", 6, {1, 100, 2}, 2},
      {"one pair's files", 5, {1, 100, 2}, 1},
      {"/M3: four files a merge", 13, {1, 100, 3}, 3},
      {"/M62 with 3 groups: 63 files a merge", 130, {1, 130, 62}, 2},
      {"/M62, a group short of a worker's files", 125, {1, 130, 62}, 1},
      // A pass of fewer runs than F holds only those runs and its output.
      {"/M62, a pass of 5 runs", 40, {2, 5, 62}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const DescriptorLimit limit(row.freeDescriptors);
    EXPECT_EQ(workersFor(planOf(8, 10240), row.shape), row.workers);
  }
}

TEST(WindowSplit, CeilHalfTheRunsInAAndTheRestInB) {
  const struct {
    uint32_t runs;
    uint32_t inA;
  } rows[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {62, 31}, {63, 32}, {UINT32_MAX, 2147483648u}};
  for (const auto& row : rows) {
    EXPECT_EQ(windowsInA(row.runs), row.inA) << row.runs;
    // The inverse: the most runs with that many windows in A, one more run needs another.
    const uint64_t most = mostRunsWithWindowsInA(row.inA);
    EXPECT_GE(most, row.runs);
    if (most < UINT32_MAX) {
      EXPECT_EQ(windowsInA(static_cast<uint32_t>(most)), row.inA);
      EXPECT_EQ(windowsInA(static_cast<uint32_t>(most + 1)), row.inA + 1);
    }
    EXPECT_TRUE(inputWindowsFit(row.runs, row.inA));
    EXPECT_FALSE(inputWindowsFit(row.runs, row.inA - 1));
  }
}

// Each run's window: which buffer, where in it, how many bytes; a chunk of 12 records of 10.
TEST(WindowSplit, EachRunsWindowInItsBuffer) {
  uint8_t a[120];
  uint8_t b[120];
  const MergeMemory memory{{a, b}, sizeof a};
  struct Window {
    const uint8_t* start;
    size_t bytes;
  };
  const struct {
    uint32_t runs;
    std::vector<Window> windows;  // of run 0, 1, ...
  } rows[] = {
      {2, {{a, 120}, {b, 120}}},
      {3, {{a, 60}, {a + 60, 60}, {b, 120}}},
      {4, {{a, 60}, {a + 60, 60}, {b, 60}, {b + 60, 60}}},
      // Whole records: 12 / 3 in A, 12 / 2 in B.
      {5, {{a, 40}, {a + 40, 40}, {a + 80, 40}, {b, 60}, {b + 60, 60}}},
      // 12 / 4 records in A and 12 / 3 in B: the windows leave the buffers' ends unused.
      {7, {{a, 30}, {a + 30, 30}, {a + 60, 30}, {a + 90, 30}, {b, 40}, {b + 40, 40}, {b + 80, 40}}},
  };
  for (const auto& row : rows) {
    for (uint32_t r = 0; r < row.runs; ++r) {
      SCOPED_TRACE(::testing::Message() << "run " << r << " of " << row.runs);
      size_t bytes = 0;
      const uint8_t* start = memory.window(r, row.runs, 10, bytes);
      EXPECT_EQ(start, row.windows[r].start);
      EXPECT_EQ(bytes, row.windows[r].bytes);
    }
  }
}

}  // namespace
