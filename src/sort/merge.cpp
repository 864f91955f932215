#include "sort/merge.h"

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

namespace {

// The pairs from pair `first` (counted from 0) of pass g, one after the other, with work
// buffers A and B whole and the whole cache.
void mergeOneByOne(const JobPlan& plan, WorkMemory& memory, uint32_t g, uint32_t first,
                   uint32_t runCount) {
  const MergeMemory whole{memory.a.get(), memory.b.get(), plan.chunkBytes};
  OutputCache cache(memory.cache.get(), plan.recordsInBuffer, plan.recordLength, plan.debug);
  const Cancel never;
  for (uint32_t i = 2 * first + 1; i + 1 <= runCount; i += 2) {
    bool outputMade = false;
    mergePair(plan, g, i, whole, cache, never, outputMade);
    removeMergedRuns(plan, g, i);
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
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed);
  refuseForeignLeftover(target.text);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (plan.debug) std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

}  // namespace

void mergePasses(const JobPlan& plan, WorkMemory& memory, uint32_t runCount,
                 RunFileName& sortedRun) {
  assert(runCount >= 1);
  std::puts("> Step 2 of 2: Join files...");
  uint32_t g = 1;
  while (runCount > 1) {
    std::printf("> Files left %" PRIu32 "...\n", runCount);
    const unsigned workers = workersFor(plan, runCount);
    const uint32_t merged = workers > 1 ? mergeInParallel(plan, memory, g, runCount, workers) : 0;
    mergeOneByOne(plan, memory, g, merged, runCount);
    if (runCount % 2 != 0) carryOver(plan, g, runCount);
    runCount = runCount / 2 + runCount % 2;
    ++g;
  }
  std::puts("");
  runFileName(sortedRun, g, 1);
}
