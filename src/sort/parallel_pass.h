// Several pairs of a merge pass at once (or groups of a wide merge: all that follows holds
// for them as it holds for pairs, with a group's runs for a pair's two).
//
// Up to W workers take the pairs of a pass in order, each merging into its own output run
// with a W-th part of work buffers A and B and of the cache, so the job's memory stays that
// of the one-worker merge. Pair k (from 0) merges runs 2k + 1 and 2k + 2. Each worker owns
// its context on its own stack: its memory, its output cache over its part of the cache
// buffer, and a cancel token for the pair it merges.
//
// Pairs are committed in order: a pair's two input runs are removed only when every pair
// before it is finished, so at any moment the files are those of a one-worker merge somewhere
// in the pass, plus finished or partial outputs of later pairs. A worker may run ahead of the
// first unfinished pair by at most 2W pairs, which bounds the disk that finished but
// uncommitted pairs hold.
//
// A failure on a worker (a JobEnd thrown in its merge) stops the pairs after it at their next
// chunk and starts no new ones; the pairs before it run to their end. The first failed pair f
// is then what the one-worker merge would have failed in: the outputs of the pairs after f are
// removed, their inputs are all there, and f's inputs with its partial output stay. When f
// failed for lack of room (a write or a create on a full disk, inodes included, or on a
// file-size limit; an open or a create out of descriptors), the pass goes on one pair at a
// time from f instead, as the one-worker merge would have, since several partial outputs or
// several pairs' files at once may be what used the room up; only a failure there is
// reported. The number of workers already keeps to the descriptors that are free.
//
// Example: 10 runs and 3 workers: pairs 0, 1 and 2 start at once; the worker that finishes
// first takes pair 3, and so on. Pair 1 fails on a full disk while pairs 0 and 2 run: pair 0
// finishes and is committed, pair 2 stops at its next chunk and its output is removed, pair
// 1's output is removed, and the pass merges pairs 1 to 4 one after the other.
//
// One pair merged in pieces by several workers was measured slower; the wide merge's last
// pass cut by key was measured to pay, not built yet (bench/README.md).
#pragma once

#include <cstdint>

#include "job/plan.h"
#include "sort/pass_shape.h"
#include "sort/run_lengths.h"
#include "sort/run_recycling.h"
#include "sort/work_memory.h"

// How many workers merge the groups of a pass at once: the plan's budget, as far as the groups,
// the chunk's records and the free descriptors allow. Scans the free descriptors once.
unsigned workersFor(const JobPlan& plan, const PassShape& shape);

// One merge pass as the pass loop decided it.
struct MergePass {
  const JobPlan& plan;
  const RunLengths& runs;
  WorkMemory& memory;
  PassShape shape;
  unsigned workers;    // merges at once, from workersFor
  size_t sparesAfter;  // spares the first merges of the next pass take at once
};

// Merges the groups of the pass with its workers (at least 2). Returns the number of groups
// merged and committed, from the first: all of them, or the first group from which the pass
// must go on one group at a time (nothing of it or of the groups after it is left), or 0 when
// no thread or no memory for the pass could be had. A failure that is not for lack of room is
// rethrown as the one-worker merge would have met it.
// Outputs are written over the pool's spares, and committed groups leave spares for the
// groups still to start and `sparesAfter` for the next pass (sort/run_recycling.h); on return
// the pass is ended in the pool (SparePool::endPass).
uint32_t mergeInParallel(const MergePass& pass, SparePool& pool);
