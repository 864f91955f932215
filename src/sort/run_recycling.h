// Recycled run files: the output of a merge is written over the file of a run that an earlier
// merge has already used up, instead of into a new file while that run is removed.
//
// Writing into new pages costs the kernel far more than writing over pages a file already
// holds (bench/README.md, "Figures the code refers to"). So when a group is merged, its first
// run is kept as a spare instead of being removed, and the next merge renames the spare to its
// own output's name, writes from the start and, if the spare was longer, cuts it to its length.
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
// runs, the merges of a pass of one worker): the blocks reserved in one call and the range
// read by several threads at once, which gives the page cache its pages side by side, before
// one writer writes over them; a failure cuts the file back to what was written (measured:
// bench/README.md, "Figures the code refers to" and "Page readying").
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

#include "io/platform.h"
#include "io/protected_files.h"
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

// The job's spares, in slots. A merge takes the spare of its slot when it opens its output
// (the slot of its group's number in the pass's ring of slots, sort/parallel_pass.h: slot 0
// for every merge of one worker), and the merge that leaves a run free keeps it in the slot of
// the later merge of this pass that will take it, or carries it for the first merges of the
// next pass. So which spare a merge writes over depends on the merges' numbers alone, never
// on the order in which threads get there.
//
// A spare is a run already merged, which any end of the job removes as it would have removed
// the run: what the pool holds when it goes is removed, however the job ends.
//
// Thread safety: each slot is used by one merge at a time, the caller ordering the merge that
// keeps a spare in a slot before the one that takes it (a parallel pass commits a group
// under its lock before a later group of the slot may start); carry and the rest are the
// caller's under its lock, or on one thread.
class SparePool {
 public:
  SparePool() = default;
  SparePool(const SparePool&) = delete;
  SparePool& operator=(const SparePool&) = delete;
  ~SparePool() { trimTo(0); }

  // Makes room for `count` slots, so that keep and take of those move nothing: workers of a
  // parallel pass may then use their slots side by side.
  void openSlots(size_t count);
  // The spare in `slot`, which is empty afterwards, or none.
  std::optional<SpareRun> take(size_t slot);
  // Keeps `spare` in `slot` for a later merge of this pass. Requires: the slot is empty.
  void keep(size_t slot, const SpareRun& spare);
  // Keeps `spare` for the first merges of the next pass.
  void carry(const SpareRun& spare);
  size_t carried() const { return carried_.size(); }
  // Ends a pass: the spares carried for the next pass take the first slots, those left in the
  // slots follow in their order.
  void endPass();
  // Removes spares, the last ones first, until at most `count` are left in the slots.
  // Requires: endPass since the last keep or carry.
  void trimTo(size_t count);

 private:
  std::vector<std::optional<SpareRun>> slots_;
  std::vector<SpareRun> carried_;
};

// An output run, new or a spare renamed to the output's name, written from its start, and its
// owner: unless it is finished, the owner cuts it back to the bytes written so far (a recycled
// output, or one whose pages were readied, is longer than that), so that it holds what a new
// file would; then it closes it. The file itself stays, as every file stays after a failure.
class OutputRun {
 public:
  // A new run file (createTruncated's handle) of which nothing is written yet.
  explicit OutputRun(int handle) : file_(handle) {}
  // Opens the output `name` of a merge that writes `outputLength` bytes, over the spare when
  // there is one that fits; the spare is used up either way (taken or removed). The pages the
  // spare does not hold are readied by `pageThreads` threads (readyPages). Ends the job as
  // createTruncated does, which is given `protectedFiles`.
  OutputRun(const RunFileName& name, std::optional<SpareRun> spare, uint64_t outputLength,
            unsigned pageThreads, const ProtectedFiles& protectedFiles);
  OutputRun(const OutputRun&) = delete;
  OutputRun& operator=(const OutputRun&) = delete;
  ~OutputRun();

  int fd() const;
  // Whether the output has the access a new run file of the job gets (it is new, or a spare
  // that had it), and that access: only a run with the same may become a spare.
  bool newAccess() const { return newAccess_; }
  const FileAccess& access() const { return access_; }

  // Readies bytes [its stale length, length) for writing with `threads` threads
  // (sysPreparePages) when the range gives at least kMinReaders of them kMinPageRange each;
  // the output's length is then `length`. Nothing happens otherwise, or when the blocks
  // cannot be reserved.
  void readyPages(uint64_t length, unsigned threads);
  // After `written` bytes: cuts the output to that length if it was longer (code 5 when that
  // fails, reported with `name`), and closes it.
  void finish(const RunFileName& name, uint64_t written);
  // Cuts the output to its first `written` bytes and closes it: a merge in pieces that ends
  // the job keeps only the start that one merge would have written, and drops what the later
  // pieces wrote after it. A cut that fails leaves their bytes behind that start.
  void cutTo(uint64_t written);

 private:
  FileHandle file_;
  uint64_t staleLength_ = 0;  // its length before the writes: bytes beyond what is written go
  bool newAccess_ = false;
  FileAccess access_;
};

// Retires the runs of group k of pass `shape`, which a merge has used up: each is removed but
// the first when the caller keeps it as a spare (`keepFirst`).
void retireMergedRuns(const PassShape& shape, uint32_t k, bool keepFirst);
// Removes run i of generation g; one that cannot be removed only costs disk space.
void removeRun(uint32_t g, uint32_t i);
