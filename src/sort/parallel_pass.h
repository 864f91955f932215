// The pass engine: the groups of a merge pass (up to F runs each, a pair when F is 2, see
// sort/pass_shape.h) merged by W workers, one of them the calling thread. One worker is the
// one-worker merge: the groups one after the other on the calling thread, with the whole
// memory.
//
// The W workers take the groups of a pass in order, each merging into its own output run with
// a W-th part of work buffers A and B and of the cache, so the job's memory stays that of one
// worker. Worker 0 runs on the calling thread, each other on a thread of its own; should no
// thread be had, the pass is left to one worker. Each worker owns its context on its own
// stack: its memory, its output cache over its part of the cache buffer, and a cancel token
// for the group it merges.
//
// Groups are committed in order: a group's input runs are removed only when every group
// before it is finished, so at any moment the files are those of a one-worker merge somewhere
// in the pass, plus finished or partial outputs of later groups. A worker may start a group at
// most 2W groups after the first unfinished one (the ring of the groups in flight), which
// bounds the disk that finished but uncommitted groups hold.
//
// A failure on a worker (a JobEnd thrown in its merge) stops the groups after it at their
// next chunk and starts no new ones; the groups before it run to their end. The first failed
// group f is then what one worker would have failed in: the outputs of the groups after f are
// removed, their inputs are all there, and f's inputs with its partial output stay. When f
// failed for lack of room (a write or a create on a full disk, inodes included, or on a
// file-size limit; an open or a create out of descriptors) with several workers, the pass goes
// on from f with one worker instead, as the one-worker merge would have, since several partial
// outputs or several groups' files at once may be what used the room up; only a failure there
// is reported. The number of workers already keeps to the descriptors that are free.
//
// Example: 10 runs in pairs and 3 workers: pairs 0, 1 and 2 start at once; the worker that
// finishes first takes pair 3, and so on. Pair 1 fails on a full disk while pairs 0 and 2 run:
// pair 0 finishes and is committed, pair 2 stops at its next chunk and its output is removed,
// pair 1's output is removed, and one worker merges pairs 1 to 4 one after the other.
//
// A pass of one group is merged in pieces by several workers instead (sort/piece_merge.h).
#pragma once

#include <cstdint>

#include "io/termination.h"
#include "job/plan.h"
#include "sort/pass_shape.h"
#include "sort/run_lengths.h"
#include "sort/run_recycling.h"
#include "sort/work_memory.h"

// Whether a failure is one that the same merges may not meet one at a time: a disk full of
// blocks or of inodes, or a file-size limit, met by a write or by a create, which the partial
// outputs of several merges may have caused; or the descriptors of several merges' files, more
// than the process or the system has.
bool lackOfRoom(const JobEnd& end);

// How many workers merge the groups of a pass at once: the plan's budget, as far as the groups,
// the chunk's records and the free descriptors allow. Scans the free descriptors once.
unsigned workersFor(const JobPlan& plan, const PassShape& shape);

// One merge pass as the pass loop decided it.
struct MergePass {
  const JobPlan& plan;
  const RunLengths& runs;
  WorkMemory& memory;
  PassShape shape;
  size_t sparesAfter;  // spares the first merges of the next pass take at once
};

// Merges the groups of the pass from group `first` on with `workers` workers (from workersFor,
// or 1). Returns the number of groups merged and committed, from the first: all of them, or,
// with several workers, the group from which the pass must go on with one worker (nothing of
// it or of the groups after it is left), which is `first` when no thread or no memory for the
// workers could be had. Any failure of one worker, and a failure of several that is not for
// lack of room, is thrown as the one-worker merge would have met it.
// Outputs are written over the pool's spares, and committed groups leave spares for the
// groups still to start and `sparesAfter` for the next pass (sort/run_recycling.h); one worker
// first trims the pool to one spare. On return the pass is ended in the pool
// (SparePool::endPass).
uint32_t mergeGroups(const MergePass& pass, uint32_t first, unsigned workers, SparePool& pool);
