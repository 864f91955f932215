// The merge of one pair: runs i and i + 1 of generation g into run (i + 1) / 2 of generation
// g + 1, in the job's order, through the caller's memory and output cache.
//
// Everything a merge works with is handed to it: the plan, the memory its two runs are read
// through, the cache its output is written through, and the token that tells it to stop
// because an earlier pair of a parallel pass has failed. A merge owns its three files and
// closes them on every way out; it never removes one (the pass decides what stays).
//
// Example: with a chunk of 10240 records, ~ZAT1.1 (10240 records) and ~ZAT1.2 (10240) are
// read a chunk at a time through A and B and merged record by record into ~ZAT2.1 (20480)
// through the cache; when one run is used up, the rest of the other is copied without
// comparisons.
//
// Ties go to the first run of a pair. The first run always holds earlier input than the
// second, so equal keys from different chunks keep their input order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "job/plan.h"
#include "sort/output_cache.h"
#include "sort/run_lengths.h"
#include "sort/run_recycling.h"

// The memory one merge reads its runs through: a buffer for each run, of `chunkBytes` bytes.
// The one-worker merge has work buffers A and B whole; each worker of a parallel pass a part.
struct MergeMemory {
  uint8_t* bufferA;   // the first run's
  uint8_t* bufferB;   // the second run's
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

// Merges the pair. `outputMade` turns true once the output is created, so that a failure
// later on knows the file is the job's own. The output is written over `spare` when there is
// one that fits (sort/run_recycling.h); once the output is open the spare is used up, taken
// or removed, and before that the caller still owns it. `firstRun` is set to the first run as
// it was opened when the caller may keep it as the next spare: when it has the access of a new
// run file of the job, which the output tells when it is new or recycled. A failure after the
// output is open leaves it cut to what was written. `pageThreads` threads ready the output's new
// pages (sort/run_recycling.h). An abort asked for ends the job at the next chunk boundary (code
// 12). A run whose length is not the one in `runs`, when it is opened or as it is read, ends
// the job with code 4 (sort/merge.h).
// Requires: runs i and i + 1 of generation g exist; memory and cache at least one record.
void mergePair(const JobPlan& plan, const RunLengths& runs, uint32_t g, uint32_t i,
               const MergeMemory& memory, OutputCache& cache, const Cancel& cancel,
               bool& outputMade, std::optional<SpareRun>& spare, std::optional<SpareRun>& firstRun,
               unsigned pageThreads);
