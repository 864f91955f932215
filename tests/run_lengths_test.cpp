// The lengths of the runs as the job wrote them: the split's full chunks, the runs where the
// input ended, and every later generation, merged or carried over.
#include "sort/run_lengths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Expected {
  uint32_t g;
  uint32_t i;
  uint64_t bytes;
};

TEST(RunLengths, FollowTheSplitThroughEveryGeneration) {
  const struct {
    const char* what;
    uint32_t recordsInBuffer;
    std::vector<uint64_t> split;  // records of each run of generation 1
    std::vector<Expected> runs;
  } cases[] = {
      // 25 records of 100 bytes at /B10, the input's end found inside run 3.
      {"the worked example",
       10,
       {10, 10, 5, 0},
       {{1, 1, 1000}, {1, 3, 500}, {1, 4, 0}, {2, 1, 2000}, {2, 2, 500}, {3, 1, 2500}}},
      // Five runs: ~ZAT1.5 is carried over into ~ZAT2.3 and ~ZAT3.2, merged in pass 3.
      {"an odd count",
       2,
       {2, 2, 2, 2, 1},
       {{1, 5, 100}, {2, 2, 400}, {2, 3, 100}, {3, 1, 800}, {3, 2, 100}, {4, 1, 900}}},
      {"one empty run", 7, {0}, {{1, 1, 0}}},
      // An input that grew while it was read: short runs inside the split, not only at its end.
      {"short runs inside",
       4,
       {4, 1, 4, 3, 4},
       {{1, 2, 100},
        {2, 1, 500},
        {2, 2, 700},
        {2, 3, 400},
        {3, 1, 1200},
        {3, 2, 400},
        {4, 1, 1600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunLengths lengths(c.recordsInBuffer, 100);
    uint64_t records = 0;
    for (const uint64_t n : c.split) {
      lengths.add(n);
      records += n;
    }
    EXPECT_EQ(lengths.count(), c.split.size());
    EXPECT_EQ(lengths.total(), records * 100);
    for (const Expected& run : c.runs) {
      const PassShape pairs{run.g, 1, 2};
      EXPECT_EQ(lengths.bytes(pairs, run.i), run.bytes) << "~ZAT" << run.g << "." << run.i;
    }
  }
}

// A run of generation 33, the last of a job of 2^32 - 1 runs, spans 2^32 runs of the split.
TEST(RunLengths, SpanOfTheLastPossibleGenerationFits) {
  RunLengths lengths(1, 1);
  for (uint32_t k = 0; k < 3; ++k) lengths.add(1);
  EXPECT_EQ(lengths.bytes(PassShape{3, 1, 2}, 1), 3u);
  EXPECT_EQ(lengths.bytes(PassShape{33, 1, 2}, 1), 3u);
}

}  // namespace
