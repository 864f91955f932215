// A pass of one group merged in pieces: the group is cut by key into as many ranges as there
// are workers, and each worker merges the records of its ranges into its own part of the one
// output run, so that the last pass of a job has every processor at work, not one.
//
// The cut. 64 keys are read from each run, evenly spread over its records, and sorted in the
// job's order; the P - 1 keys at the quantiles 1/P .. (P-1)/P of that sample are the
// splitters. Piece p begins in every run at the first record not before splitter p, found by a
// binary search that reads one key per step, and ends where piece p + 1 begins (the last piece
// at the run's end). So every record of piece p goes before every record of piece p + 1 in the
// merge, equal keys never fall into two pieces, and inside a piece ties go to the lower run as
// in every merge: the pieces one after the other are the bytes of the merge of the group. A
// piece's place in the output is the sum of its starts in the runs.
//
// The workers. Worker 0 is the calling thread; it opens the group's runs and the output as one
// worker does (the same calls, the same spare) and reads the keys of the cut through them. Each
// other worker opens the runs again for itself, with the checks of every run's opening. Worker
// w merges piece w (worker 0 also those of workers whose thread could not be started), so the
// calls a job makes do not depend on the threads' timing; each piece is read through the worker's
// W-th part of work buffers A and B at its ranges' offsets, with every run's length checks for
// the range (that the file holds no more than the job wrote, on the last piece), and written
// at its place through the worker's W-th part of the cache. The memory of the job stays that
// of one worker, and the descriptors that of W times the runs and one output.
//
// On a failure. A failure in piece f stops the pieces after it at their next chunk and starts
// none; the pieces before it run to their end. The output is then cut to the start that one
// worker would have written by then: the pieces before f and what f wrote, and the error of f
// ends the job, its runs all there. A failure for lack of room (parallel_pass.h) removes the
// output instead, and the pass goes on with one worker, which meets the same failure where the
// pieces' outputs were not the cause. A failure of worker 0 before the pieces (an open, the
// create of the output, a read of the cut's keys) is that of one worker.
//
// Example: 2 runs of 1,000,000 records at /B1000000 on 8 processors: 128 keys read, 7
// splitters, 14 binary searches of about 20 reads of a key each; pieces of about 250,000
// records, piece 3 written from byte 100 x (its start in run 1 + its start in run 2) on.
//
// Debug mode never merges in pieces: its trace is that of one worker.
#pragma once

#include <cstdint>

#include "job/plan.h"
#include "sort/parallel_pass.h"
#include "sort/pass_shape.h"
#include "sort/run_recycling.h"

// How many workers merge the one group of a pass in pieces: the plan's budget, as far as each
// worker's window of every run keeps kMinChosenWindow bytes (job/plan.h) and the free
// descriptors give each its own for every run; 1 (no pieces) for a pass of several groups,
// in debug mode, for a job that streams its files (io/page_cache.h: there the pieces' reads
// at as many places of every run at once made the disk slower than one merge's, measured in
// bench/README.md, "Benchmark: the last pass cut by key"), or where fewer than two would.
// Scans the free descriptors once.
unsigned pieceWorkersFor(const JobPlan& plan, const PassShape& shape);

// Merges the pass's one group in pieces by `workers` workers (from pieceWorkersFor). True when
// the group is merged and committed, as mergeGroups commits it; false, with nothing of its
// output left, when the pass must go on with one worker (mergeGroups with one): a failure for
// lack of room, or no memory for the cut. Any other failure is thrown, the output cut back to
// the start that one worker would have written. On return the pass is ended in the pool.
// Requires: pass.shape.groups() == 1, workers >= 2.
bool mergeInPieces(const MergePass& pass, unsigned workers, SparePool& pool);
