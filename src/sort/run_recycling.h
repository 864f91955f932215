// Recycled run files: the output of a merge is written over the file of a run that an earlier
// merge has already used up, instead of into a new file while that run is removed.
//
// Writing into new pages costs the kernel far more than writing over pages a file already
// holds (measured on a virtual machine whose free memory goes back to the host: 1 GB into a
// new file 0.52-0.57 s, over a cached file 0.056 s). So when a pair is merged, its first run is
// kept as a spare instead of being removed, and the next merge renames the spare to its own
// output's name, writes from the start and, if the spare was longer, cuts it to its length.
//
// What anyone can see stays that of a merge into new files:
// - The spare keeps its own name (a run of an earlier generation, a name the job never
//   creates again) until a merge takes it, and a spare not yet taken when the job ends,
//   however it ends, is removed, as the run would have been.
// - A merge whose output name already exists (a leftover of an earlier job, a planted file)
//   does not recycle: the spare is removed and the output is created as always, with every
//   check of a temporary name. So does a merge whose spare cannot be opened or renamed, or is
//   no longer the job's own file (another inode, another owner, other hard links): a spare
//   only ever saves time.
// - A merge that ends the job cuts its recycled output to what it wrote, so the partial
//   output holds the bytes a new file would hold.
// - A spare has the permission bits, owner and group of a new run file of the job, so that
//   no output takes on those of a leftover that the job reused at a run's name (a run that
//   the split or a merge created over an earlier job's file keeps that file's mode, 0644 say).
//   A run that differs is removed as always; so is a spare changed since it was kept.
// - Disk space: a spare is taken only by a merge whose output is at least as long, and kept
//   only while a merge of this pass or of the first merges of the next pass will take it, so
//   the peak stays that of merging into new files (twice the selected data in the last pass).
// - Debug mode removes nothing, so it keeps no spares.
// A job killed outright (SIGKILL) can leave a recycled run that holds, after the records
// merged so far, older records of the same job.
//
// The pages a file does not yet hold are readied the same way for large outputs (the split's
// runs, the merges one pair at a time): the blocks reserved in one call and the range read by
// several threads at once, which gives the page cache its pages side by side, before one
// writer writes over them; a failure cuts the file back to what was written. Measured with
// 10 million records of 100 bytes on 8 processors, one chunk: 1.70-1.79 s against 3.10-3.65 s
// with the pages taken by the write (1 GB into a new file took 0.7-1.2 s from one writer;
// read by 8 threads first 0.39-0.57 s, then written over in 0.14-0.20 s).
//
// Example, five runs, one at a time: ~ZAT1.1 + ~ZAT1.2 -> ~ZAT2.1 (new), ~ZAT1.2 removed and
// ~ZAT1.1 kept; ~ZAT1.3 + ~ZAT1.4 -> ~ZAT1.1 renamed to ~ZAT2.2, ~ZAT1.4 removed, ~ZAT1.3 kept;
// ~ZAT1.5 carried over to ~ZAT2.3; pass 2: ~ZAT2.1 + ~ZAT2.2 -> ~ZAT1.3 renamed to ~ZAT3.1.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "io/run_file_name.h"
#include "sort/pass_shape.h"

// Who may do what with a file: its permission bits, owner and group.
struct FileAccess {
  mode_t mode = 0;  // permission bits only
  uid_t owner = 0;
  gid_t group = 0;

  bool operator==(const FileAccess&) const = default;
};

FileAccess accessOf(const struct stat& info);

// A merged run kept to be written over: its name and the file it was when it was read.
struct SpareRun {
  RunFileName name;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t length = 0;  // bytes
  FileAccess access;    // that of a new run file of the job
};

// The job's spares, taken in any order.
struct SparePool {
  std::vector<SpareRun> spares;
};

// An output run, new or a spare renamed to the output's name, written from its start.
struct OutputRun {
  int handle = -1;
  uint64_t staleLength = 0;  // its length before the writes: bytes beyond what is written go
  // Whether the output has the access a new run file of the job gets (it is new, or a spare
  // that had it), and that access: only a run with the same may become a spare.
  bool newAccess = false;
  FileAccess access;
};

// Opens the output `name` of a merge that writes `outputLength` bytes, over `spare` when there
// is one that fits; `spare` is used up either way (taken or removed). The pages the spare does
// not hold are readied by `pageThreads` threads (readyPages). Ends the job as createTruncated
// does.
OutputRun openOutputRun(const RunFileName& name, std::optional<SpareRun>& spare,
                        uint64_t outputLength, unsigned pageThreads);
// Readies bytes [output.staleLength, length) of an output for writing with `threads` threads
// (sysPreparePages) when the range gives at least kMinReaders of them kMinPageRange each; the
// output's length is then `length`. Nothing happens otherwise, or when the blocks cannot be
// reserved.
void readyPages(OutputRun& output, uint64_t length, unsigned threads);
// After a merge wrote `written` bytes: cuts the output to that length if it was longer. Code 5.
void trimOutputRun(const RunFileName& name, const OutputRun& output, uint64_t written);
// After a failure: cuts the output to the bytes written into it so far (its position) if it
// was longer, so that it holds what a new file would. Its own failure changes nothing.
void cutOutputRunAtFailure(const OutputRun& output);

// Retires the runs of a merge's group, which the merge has used up: all but the first are
// removed, and so is the first unless the caller keeps it as a spare (`keepFirst`).
void retireMergedRuns(const MergeGroup& group, bool keepFirst);
// Removes spares until at most `keep` are left.
void discardSpares(SparePool& pool, size_t keep);
// Removes run i of generation g; one that cannot be removed only costs disk space.
void removeRun(uint32_t g, uint32_t i);
