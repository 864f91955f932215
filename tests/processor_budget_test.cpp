// The processor budget as a table: processors x debug x chunk bytes -> the split's writer, the
// chunk sort's parts, the merge workers and the I/O threads; and the budget a test asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "job/plan.h"

namespace {

struct Row {
  unsigned processors;
  bool debug;
  uint64_t chunkBytes;  // unused by the budget a test asks for
  ProcessorBudget expected;
};

constexpr ProcessorBudget kOneThread{};

ProcessorBudget threads(unsigned parts, unsigned workers, unsigned io) {
  return {.splitWriter = true, .chunkSortParts = parts, .mergeWorkers = workers, .ioThreads = io};
}

void expectBudget(const ProcessorBudget& got, const Row& row) {
  SCOPED_TRACE(::testing::Message() << row.processors << " processors, debug " << row.debug
                                    << ", chunk of " << row.chunkBytes << " bytes");
  EXPECT_EQ(got.splitWriter, row.expected.splitWriter);
  EXPECT_EQ(got.chunkSortParts, row.expected.chunkSortParts);
  EXPECT_EQ(got.mergeWorkers, row.expected.mergeWorkers);
  EXPECT_EQ(got.ioThreads, row.expected.ioThreads);
}

TEST(ProcessorBudget, ChosenForTheMachine) {
  const uint64_t kChunk = 1'024'000;  // /B10240 of 100-byte records
  const std::vector<Row> rows = {
      // One processor, or debug mode, is one thread everywhere.
      {1, false, kChunk, kOneThread},
      {1, false, uint64_t{1} << 30, kOneThread},
      {8, true, kChunk, kOneThread},
      {15, true, uint64_t{1} << 30, kOneThread},
      // From two processors on: every phase takes them, up to its cap.
      {2, false, kChunk, threads(2, 2, 2)},
      {3, false, kChunk, threads(3, 3, 3)},
      {8, false, kChunk, threads(8, 8, 8)},
      {15, false, kChunk, threads(8, 8, 8)},
      {64, false, uint64_t{1} << 30, threads(8, 8, 8)},
      // A merge worker's part of the chunk is at least 64 KiB; the I/O threads are as many.
      {15, false, 100'000, threads(8, 1, 1)},
      {15, false, 131'071, threads(8, 1, 1)},
      {15, false, 131'072, threads(8, 2, 2)},
      {15, false, 200'000, threads(8, 3, 3)},
      {4, false, 200'000, threads(4, 3, 3)},
      {2, false, 1'000, threads(2, 1, 1)},
  };
  for (const Row& row : rows) {
    expectBudget(chooseProcessorBudget(row.processors, row.debug, row.chunkBytes), row);
  }
}

TEST(ProcessorBudget, AskedForByATest) {
  // The processors as asked, for chunks of any size, up to each cap.
  const std::vector<Row> rows = {
      {1, false, 0, kOneThread},
      {8, true, 0, kOneThread},
      {2, false, 0, threads(2, 2, 2)},
      {3, false, 0, threads(3, 3, 3)},
      {8, false, 0, threads(8, 8, 8)},
      {20, false, 0, threads(kMaxChunkSortParts, 20, kMaxIoThreads)},
      {64, false, 0, threads(kMaxChunkSortParts, kMaxMergeWorkers, kMaxIoThreads)},
  };
  for (const Row& row : rows) expectBudget(testProcessorBudget(row.processors, row.debug), row);
}

}  // namespace
