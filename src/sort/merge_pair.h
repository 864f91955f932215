// The merge of one group of a pass: runs first .. first + count - 1 of generation g into one
// run of generation g + 1 (sort/pass_shape.h), in the job's order, through the caller's memory
// and output cache. Two runs are a pair of the two-way merge; more, a merge of a wide merge
// (/M), whose loop is the loser tree of sort/loser_tree.h.
//
// Everything a merge works with is handed to it: the plan, the memory its runs are read
// through, the cache its output is written through, and the token that tells it to stop
// because an earlier merge of a parallel pass has failed. A merge owns its files (its runs and
// its output) and
// closes them on every way out; it never removes one (the pass decides what stays).
//
// Example: with a chunk of 10240 records, ~ZAT1.1 (10240 records) and ~ZAT1.2 (10240) are
// read a chunk at a time through A and B and merged record by record into ~ZAT2.1 (20480)
// through the cache; when one run is used up, the rest of the other is copied without
// comparisons.
//
// Ties go to the lower run of a group. A lower run always holds earlier input, so equal keys
// from different chunks keep their input order.
//
// The runs of a group share the memory's two buffers: the first ceil(count / 2) runs read
// through equal windows of A, the others through equal windows of B; a pair has A and B whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "job/plan.h"
#include "sort/output_cache.h"
#include "sort/pass_shape.h"
#include "sort/run_lengths.h"
#include "sort/run_recycling.h"

// The memory one merge reads its runs through: two buffers of `chunkBytes` bytes, shared by
// the runs of a group. The one-worker merge has work buffers A and B whole; each worker of a
// parallel pass a part.
struct MergeMemory {
  uint8_t* bufferA;   // the first run's, or those of the first half of a group
  uint8_t* bufferB;   // the second run's, or those of the second half
  size_t chunkBytes;  // a whole number of records
};

// Tells a worker's merge to stop at its next chunk because a pair before it (`pair` is its
// own number in the pass) has failed: what it would write is removed anyway. The one-worker
// merge's token never fires.
struct Cancel {
  const std::atomic<uint32_t>* firstFailedPair = nullptr;  // the pass's, or none
  uint32_t pair = 0;

  bool fired() const { return firstFailedPair != nullptr && firstFailedPair->load() < pair; }
};

// Thrown out of mergePair when its token fires; the pair's files stay as they are.
struct PairCancelled {};

// Merges the group. `outputMade` turns true once the output is created, so that a failure
// later on knows the file is the job's own. The output is written over `spare` when there is
// one that fits (sort/run_recycling.h); once the output is open the spare is used up, taken
// or removed, and before that the caller still owns it. `firstRun` is set to the group's first run
// as it was opened when the caller may keep it as the next spare: when it has the access of a new
// run file of the job, which the output tells when it is new or recycled. A failure after the
// output is open leaves it cut to what was written. `pageThreads` threads ready the output's new
// pages (sort/run_recycling.h). An abort asked for ends the job at the next chunk boundary (code
// 12). A run whose length is not the one in `runs`, when it is opened or as it is read, ends
// the job with code 4 (sort/merge.h).
// Requires: the group's runs exist; group.count >= 2; memory of at least ceil(count / 2)
// records a buffer, cache of at least one.
void mergePair(const JobPlan& plan, const RunLengths& runs, const MergeGroup& group,
               const MergeMemory& memory, OutputCache& cache, const Cancel& cancel,
               bool& outputMade, std::optional<SpareRun>& spare, std::optional<SpareRun>& firstRun,
               unsigned pageThreads);
