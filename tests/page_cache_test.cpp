// The regime of a job's page cache, from the kernel's figures: which jobs stream their files,
// and how much they write behind, in what pieces.
#include <gtest/gtest.h>

#include <algorithm>

#include "io/memory_limit.h"
#include "io/page_cache.h"

namespace {

// Checks the cache planner and the reader of the kernel's memory figures on values passed in as
// arguments, so the results don't depend on the machine running the tests.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(PageCache, TheRegimeOfAJob) {
  struct Case {
    const char* what;
    uint64_t data, need;
    unsigned writers;
    // The smaller of the two counts: 1 GiB of limit beats 23 GiB available, and 4 GiB available
    // beats no limit.
    uint64_t limit, available;
    CacheRegime regime;
    size_t piece;
    // Piece and write-behind add up to one writer's share of the total; both are 0 when cached.
    uint64_t behind;
  };
  const auto cached = CacheRegime::Cached;
  const auto streamed = CacheRegime::Streamed;
  // The expected values follow from a quarter of the memory beyond the need, kept between 8 and
  // 256 MiB and split among the writers. With 1 GiB and 8 writers: 1024 - 332 = 692, a quarter is
  // 173, each gets 21.625, less the 4 MiB piece leaves 17.625 MiB.
  const Case cases[] = {
      {"3 GB with 23 GB available", 3000 * kMiB, 332 * kMiB, 8, kNoMemoryLimit, 23 * kGiB, cached,
       0, 0},
      {"twice the data just fits", 1000 * kMiB, 48 * kMiB, 1, 2048 * kMiB, 23 * kGiB, cached, 0, 0},
      {"a byte more does not; the most write-behind", 1000 * kMiB + 1, 48 * kMiB, 1, 2048 * kMiB,
       23 * kGiB, streamed, 4 * kMiB, 252 * kMiB},
      {"3 GB in a group of 1 GiB, 8 writers", 3000 * kMiB, 332 * kMiB, 8, kGiB, 23 * kGiB, streamed,
       4 * kMiB, (692 * kMiB / 4) / 8 - 4 * kMiB},
      {"MemAvailable bounds it without a group", 3000 * kMiB, 332 * kMiB, 2, kNoMemoryLimit,
       4 * kGiB, streamed, 4 * kMiB, 124 * kMiB},
      {"a limit at the need, 30 writers: the least piece", 100 * kMiB, 76 * kMiB, 30, 76 * kMiB,
       23 * kGiB, streamed, 256 * 1024, 8 * kMiB / 30 - 256 * 1024},
      {"a limit below the need, no workers counted", 100 * kMiB, 76 * kMiB, 0, 50 * kMiB, 23 * kGiB,
       streamed, 4 * kMiB, 4 * kMiB},
  };
  for (const Case& c : cases) {
    const CachePlan plan = cachePlanFor(c.data, c.need, c.writers, c.limit, c.available);
    EXPECT_EQ(plan.regime, c.regime) << c.what;
    EXPECT_EQ(plan.writePiece, c.piece) << c.what;
    EXPECT_EQ(plan.writeBehind, c.behind) << c.what;
    // What the writers have in flight together stays within the most write-behind.
    EXPECT_LE((plan.writePiece + plan.writeBehind) * std::max(c.writers, 1u), kMostWriteBehind)
        << c.what;
  }
}

// The kernel's kB are units of 1024 bytes; without the line the result is the largest value, not
// 0, which would read as no memory.
TEST(PageCache, MemAvailable) {
  EXPECT_EQ(parseMemAvailable("MemTotal:       24559360 kB\nMemFree:        23000000 kB\n"
                              "MemAvailable:   24035132 kB\nBuffers:            2048 kB\n"),
            uint64_t{24035132} * 1024);
  EXPECT_EQ(parseMemAvailable("MemTotal:       24559360 kB\n"), UINT64_MAX);  // before 3.14
  EXPECT_EQ(parseMemAvailable(""), UINT64_MAX);
}

}  // namespace
