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

// The merges from merge `first` (counted from 0) of the pass, one after the other, with work
// buffers A and B whole and the whole cache. Each merge writes over the spare the one before
// it left; the last one of the pass leaves `spareAfter` spares (0 or 1) for the next pass.
void mergeOneByOne(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs,
                   const PassShape& shape, uint32_t first, SparePool& pool, size_t spareAfter) {
  const MergeMemory whole{memory.a.get(), memory.b.get(), plan.chunkBytes};
  OutputCache cache(memory.cache.get(), plan.recordsInBuffer, plan.recordLength, plan.debug);
  const Cancel never;
  discardSpares(pool, 1);
  const uint32_t merges = shape.merges();
  for (uint32_t j = first; j < merges; ++j) {
    const MergeGroup group = shape.group(j);
    std::optional<SpareRun> spare;
    if (!pool.spares.empty()) {
      spare = pool.spares.back();
      pool.spares.pop_back();
    }
    bool outputMade = false;
    std::optional<SpareRun> firstRun;
    try {
      mergePair(plan, runs, group, whole, cache, never, outputMade, spare, firstRun,
                plan.budget.mergeWorkers);
    } catch (const JobEnd&) {
      if (spare) pool.spares.push_back(*spare);  // not used: the job's end removes it
      throw;
    }
    if (plan.debug) continue;  // every run stays
    // A later merge takes it.
    const bool keep = firstRun && (j + 1 < merges || spareAfter > 0);
    retireMergedRuns(group, keep);
    if (keep) pool.spares.push_back(*firstRun);
  }
}

// Moves the odd last run of a pass into the next generation. It is never renamed onto the
// input, which an input named like a run file would otherwise lose, nor onto a leftover that
// is not the job's own plain file (the checks of every temporary name).
void carryOver(const JobPlan& plan, const PassShape& shape) {
  RunFileName source;
  RunFileName target;
  runFileName(source, shape.g, shape.runCount);
  runFileName(target, shape.g + 1, shape.nextRunCount());
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed);
  refuseForeignLeftover(target.text);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (plan.debug) std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

// The spares the first merges of a pass take at once: as many as it merges groups at once,
// none after the last pass.
size_t sparesFor(const JobPlan& plan, const PassShape& shape) {
  if (plan.debug || shape.runCount < 2) return 0;
  return std::min<size_t>(workersFor(plan, shape), shape.merges());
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
      const PassShape shape{g, runCount, plan.fanIn};
      const unsigned workers = workersFor(plan, shape);
      const uint32_t next = shape.nextRunCount();
      const size_t spareAfter = sparesFor(plan, PassShape{g + 1, next, plan.fanIn});
      discardSpares(pool, sparesFor(plan, shape));
      const uint32_t merged =
          workers > 1 ? mergeInParallel(plan, memory, runs, shape, workers, pool, spareAfter) : 0;
      mergeOneByOne(plan, memory, runs, shape, merged, pool, spareAfter);
      if (shape.carriesLast()) carryOver(plan, shape);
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
