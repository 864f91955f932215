#include "sort/merge.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "sort/debug_trace.h"
#include "sort/merge_pair.h"
#include "sort/output_cache.h"
#include "sort/parallel_pass.h"
#include "sort/run_recycling.h"

namespace {

// The pairs from pair `first` (counted from 0) of pass g, one after the other, with work
// buffers A and B whole and the whole cache. Each merge writes over the spare the one before
// it left; the last one of the pass leaves `spareAfter` spares (0 or 1) for the next pass.
void mergeOneByOne(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs, uint32_t g,
                   uint32_t first, uint32_t runCount, SparePool& pool, size_t spareAfter) {
  const MergeMemory whole{memory.a.get(), memory.b.get(), plan.chunkBytes};
  OutputCache cache(memory.cache.get(), plan.recordsInBuffer, plan.recordLength, plan.debug);
  const Cancel never;
  discardSpares(pool, 1);
  for (uint32_t i = 2 * first + 1; i + 1 <= runCount; i += 2) {
    std::optional<SpareRun> spare;
    if (!pool.spares.empty()) {
      spare = pool.spares.back();
      pool.spares.pop_back();
    }
    bool outputMade = false;
    std::optional<SpareRun> firstRun;
    try {
      mergePair(plan, runs, g, i, whole, cache, never, outputMade, spare, firstRun,
                plan.budget.ioThreads);
    } catch (const JobEnd&) {
      if (spare) pool.spares.push_back(*spare);  // not used: the job's end removes it
      throw;
    }
    if (plan.debug) continue;  // every run stays
    // A later merge takes it.
    const bool keep = firstRun && (i + 3 <= runCount || spareAfter > 0);
    retireMergedRuns(g, i, keep);
    if (keep) pool.spares.push_back(*firstRun);
  }
}

// Moves the odd last run of a pass into the next generation. It is never renamed onto the
// input, which an input named like a run file would otherwise lose, nor onto a leftover that
// is not the job's own plain file (the checks of every temporary name).
void carryOver(const JobPlan& plan, uint32_t g, uint32_t runCount) {
  RunFileName source;
  RunFileName target;
  runFileName(source, g, runCount);
  runFileName(target, g + 1, (runCount + 1) / 2);
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed, plan.protectedFiles);
  refuseForeignLeftover(target.text);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (plan.debug) std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

// The spares the first merges of a pass of `runCount` runs take at once: as many as it merges
// pairs at once, none after the last pass.
size_t sparesFor(const JobPlan& plan, uint32_t runCount) {
  if (plan.debug || runCount < 2) return 0;
  return std::min<size_t>(workersFor(plan, runCount), runCount / 2);
}

}  // namespace

void mergePasses(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs,
                 RunFileName& sortedRun) {
  uint32_t runCount = runs.count();
  assert(runCount >= 1);
  std::puts("> Step 2 of 2: Join files...");
  uint32_t g = 1;
  SparePool pool;
  try {
    while (runCount > 1) {
      std::printf("> Files left %" PRIu32 "...\n", runCount);
      const unsigned workers = workersFor(plan, runCount);
      const uint32_t next = runCount / 2 + runCount % 2;
      const size_t spareAfter = sparesFor(plan, next);
      discardSpares(pool, sparesFor(plan, runCount));
      const uint32_t merged =
          workers > 1 ? mergeInParallel(plan, memory, runs, g, runCount, workers, pool, spareAfter)
                      : 0;
      mergeOneByOne(plan, memory, runs, g, merged, runCount, pool, spareAfter);
      if (runCount % 2 != 0) carryOver(plan, g, runCount);
      runCount = next;
      ++g;
    }
  } catch (const JobEnd&) {
    discardSpares(pool, 0);  // a spare not yet written over goes as its run would have gone
    throw;
  }
  discardSpares(pool, 0);
  std::puts("");
  runFileName(sortedRun, g, 1);
}
