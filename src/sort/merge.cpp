#include "sort/merge.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/progress_line.h"
#include "sort/debug_trace.h"
#include "sort/parallel_pass.h"
#include "sort/piece_merge.h"
#include "sort/run_recycling.h"

namespace {

// Moves the last run of a pass that makes no group into the next generation. It is never
// renamed onto the input, which an input named like a run file would otherwise lose, nor onto
// a leftover that is not the job's own plain file (the checks of every temporary name).
void carryOver(const JobPlan& plan, const PassShape& shape) {
  RunFileName source;
  RunFileName target;
  runFileName(source, shape.generation, shape.runCount);
  runFileName(target, shape.generation + 1, shape.carriedTarget());
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed, plan.protectedFiles);
  refuseForeignLeftover(target.text);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (plan.debug) std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

// The spares the first merges of a pass take at once: as many as it merges groups at once,
// none after the last pass.
size_t sparesFor(const JobPlan& plan, const PassShape& shape, unsigned workers) {
  if (plan.debug || shape.runCount < 2) return 0;
  return std::min<size_t>(workers, shape.groups());
}

}  // namespace

void mergePasses(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs,
                 RunFileName& sortedRun) {
  assert(runs.count() >= 1);
  std::puts("> Step 2 of 2: Join files...");
  // Spares not yet written over when the job ends, however it ends, go as their runs would.
  SparePool pool;
  PassShape shape{1, runs.count(), plan.fanIn};
  // Each pass's workers are counted once, at the pass before, which chooses its spares by them.
  unsigned workers = workersFor(plan, shape);
  while (shape.runCount > 1) {
    std::printf("> Files left %" PRIu32 "...\n", shape.runCount);
    // The pass writes every record but those of a run carried over to the next pass.
    progressPhase("merge of " + std::to_string(shape.runCount) + " runs",
                  runs.total() - (shape.carries() ? runs.bytes(shape, shape.runCount) : 0),
                  plan.recordLength);
    const PassShape next = shape.next();
    const unsigned nextWorkers = workersFor(plan, next);
    const MergePass pass{plan, runs, memory, shape, sparesFor(plan, next, nextWorkers)};
    pool.trimTo(sparesFor(plan, shape, workers));
    // A pass of one group is merged in pieces where that has workers, else its groups by
    // several workers.
    const unsigned pieceWorkers = pieceWorkersFor(plan, shape);
    uint32_t merged = 0;
    if (pieceWorkers > 1) {
      merged = mergeInPieces(pass, pieceWorkers, pool) ? 1 : 0;
    } else if (workers > 1) {
      merged = mergeGroups(pass, 0, workers, pool);
    }
    // The groups the workers left (for lack of room, or of threads), or the whole pass: one
    // worker, which merges them all or throws.
    (void)mergeGroups(pass, merged, 1, pool);
    if (shape.carries()) carryOver(plan, shape);
    shape = next;
    workers = nextWorkers;
  }
  std::puts("");
  runFileName(sortedRun, shape.generation, 1);
}
