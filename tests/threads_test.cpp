// The fan-out over ranges: every range runs once, range 0 on the calling thread, and a body
// that says whether its range ran to its end gives back the first range, in range order, that
// did not.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <vector>

#include "io/threads.h"

namespace {

TEST(FanOut, RunsEveryRangeOnceAndTheFirstOnTheCallingThread) {
  for (const unsigned parts : {1u, 2u, 7u, kMaxFanOut}) {
    SCOPED_TRACE(parts);
    std::vector<std::atomic<int>> runs(parts);
    pthread_t first{};
    EXPECT_EQ(fanOut(parts,
                     [&](unsigned k) {
                       if (k == 0) first = ::pthread_self();
                       ++runs[k];
                     }),
              parts);
    EXPECT_TRUE(::pthread_equal(first, ::pthread_self()));
    for (unsigned k = 0; k < parts; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
}

TEST(FanOut, GivesTheFirstRangeThatStoppedShort) {
  struct Case {
    unsigned parts;
    std::set<unsigned> stopped;  // ranges whose body returns false
    unsigned expected;
  } cases[] = {
      {1, {}, 1},
      {1, {0}, 0},
      {4, {}, 4},
      {4, {3}, 3},
      {4, {1, 3}, 1},
      {4, {0, 1, 2, 3}, 0},
      {kMaxFanOut, {9, 15}, 9},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.parts);
    const unsigned got = fanOut(c.parts, [&](unsigned k) {
      ++runs[k];
      return c.stopped.count(k) == 0;
    });
    EXPECT_EQ(got, c.expected) << c.parts << " ranges";
    // The ranges after the one that stopped ran too: the caller drops what they did.
    for (unsigned k = 0; k < c.parts; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
}

}  // namespace
