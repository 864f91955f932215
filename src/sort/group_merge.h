// The merge of one group of runs (sort/pass_shape.h): group k of pass g, runs Fk + 1 ..
// F(k + 1) of generation g for a fan-in of F (a pair by default), into run k + 1 of generation
// g + 1, in the job's order, through the caller's memory and output cache. A pair is merged by
// the two-way record loop; a group of more runs (/M) by the loser tree (sort/loser_tree.h).
//
// Everything a merge works with is handed to it: what it merges (its task) and its context:
// the plan and the lengths of the runs, the memory windows its runs are read through, the
// cache its output is written through, the spares its output may be written over, and the
// token that tells it to stop because an earlier group of its pass has failed. A merge
// owns its files and closes them on every way out; it never removes one (the pass decides
// what stays), and an output it did not finish is cut back to what was written.
//
// Example: with a chunk of 10240 records, ~ZAT1.1 (10240 records) and ~ZAT1.2 (10240) are
// read a chunk at a time through windows 0 and 1 (work buffers A and B) and merged record by
// record into ~ZAT2.1 (20480) through the cache; when one run is used up, the rest of the
// other is copied without comparisons. With /M3, ~ZAT1.1 to ~ZAT1.3 are read through two
// windows of 5120 records in A and one of 10240 in B, merged until one run is left, and the
// rest of that one is copied.
//
// Ties go to the lower run of a group. A lower run always holds earlier input than a higher
// one, so equal keys from different chunks keep their input order.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "io/platform.h"
#include "io/run_file_name.h"
#include "job/plan.h"
#include "sort/output_cache.h"
#include "sort/pass_shape.h"
#include "sort/run_lengths.h"
#include "sort/run_recycling.h"

// The memory one merge reads its runs through: two buffers of `chunkBytes` bytes, cut into a
// window for each run of its group. One worker has work buffers A and B whole; each of W
// workers a W-th part of each. A group of n runs reads through windowsInA(n) = ceil(n / 2)
// equal windows of the first buffer and floor(n / 2) of the second, of whole records
// (job/plan.h): a pair through the two buffers whole.
struct MergeMemory {
  std::array<uint8_t*, 2> buffers;
  size_t chunkBytes;  // a whole number of records

  // The window of run r (from 0) of a group of `count` runs of `recordLength`-byte records,
  // and its size in `bytes`. Requires: r < count, ceil(count / 2) records a buffer.
  uint8_t* window(uint32_t r, uint32_t count, uint32_t recordLength, size_t& bytes) const;
};

// Tells a worker's merge to stop at its next chunk because a group before it (`group` is its
// own number in the pass) has failed: what it would write is removed anyway. The token of a
// pass's only worker never fires.
struct Cancel {
  const std::atomic<uint32_t>* firstFailedGroup = nullptr;  // the pass's, or none
  uint32_t group = 0;

  bool fired() const { return firstFailedGroup != nullptr && firstFailedGroup->load() < group; }
};

// Thrown out of a merge when its token fires; the group's files stay as they are.
struct MergeCancelled {};

// What one merge merges: group `group` of the pass, its output over the spare in slot
// `spareSlot` of the context's pool, if there is one.
struct MergeTask {
  PassShape shape;
  uint32_t group;
  size_t spareSlot;
};

// What a merge works with; see the top of the file. `pool` is null where no spare is used.
// `pageThreads` threads ready the output's new pages (sort/run_recycling.h).
struct MergeContext {
  const JobPlan& plan;
  const RunLengths& runs;
  MergeMemory memory;
  OutputCache& cache;
  const Cancel& cancel;
  SparePool* pool;
  unsigned pageThreads;
};

// What a finished merge leaves its caller.
struct MergeResult {
  // The first run as it was opened, when the caller may keep it as a spare: when it has the
  // access of a new run file of the job, which the output tells when it is new or recycled.
  std::optional<SpareRun> firstRun;
};

// One input run of a merge: its file, the window it is read through a chunk at a time, and the
// records of that chunk not yet written.
struct RunReader {
  RunFileName name;
  FileHandle file;
  uint8_t* buffer = nullptr;  // the run's window
  uint32_t i = 0;             // first record of the buffer not yet written
  uint32_t n = 0;             // records in the buffer; 0 once the run is used up
  size_t chunkBytes;
  uint32_t recordLength;
  const Cancel& cancel;
  uint64_t written;     // bytes, as the job wrote the run
  uint64_t left;        // of those (of the range, once one is chosen), not yet read
  uint64_t offset = 0;  // in a range, where the next read begins in the file
  bool ranged = false;  // reads one range at offsets instead of the whole run from its position
  bool toEnd = true;    // the range ends where the run ends
  bool known = false;   // `info` holds the file as it was opened
  struct stat info {};  // the file as it was opened

  // Opens run `r` of the task's group, which must hold the bytes the job wrote into it, to be
  // read through its window.
  RunReader(const MergeTask& task, const MergeContext& context, uint32_t r);
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // From now on reads bytes [begin, end) of the run alone, at their offsets, and nothing yet.
  // Requires: begin <= end <= written.
  void selectRange(uint64_t begin, uint64_t end);
  // Reads the next chunk of the run (of its range) into the buffer; n is 0 at its end. Stops
  // the job at this chunk boundary when an abort was asked for, and the merge when its token
  // fired.
  void refill();
};

// The runs of the task's group, opened in their order, each read through its window of the
// context's memory. Code 3 when the readers cannot be had.
std::deque<RunReader> openInputs(const MergeTask& task, const MergeContext& context);

// Merges the readers' records into `cache`, in the plan's order, up to the end of every one
// (with the debug trace of the merge loop's end); the cache still holds the last of them.
void mergeReaders(std::deque<RunReader>& readers, OutputCache& cache, const JobPlan& plan);

// A merge with its files open: the group's runs, then its output, over the task's spare when
// there is one that fits (sort/run_recycling.h; the spare is taken from the pool only then, so
// that a failure before leaves it there). A failure of the constructor leaves no output of the
// merge's; once it has returned, the output is the job's own file.
//
// run() merges. An abort asked for ends the job at the next chunk boundary (code 12). A run
// whose length is not the one the job wrote, when it is opened or as it is read, ends the job
// with code 4 (sort/merge.h). A failure after the output is open leaves it cut to what was
// written.
// Requires: the group's runs exist; memory of ceil(runs / 2) records a buffer, cache of one.
class GroupMerge {
 public:
  GroupMerge(const MergeTask& task, const MergeContext& context);
  GroupMerge(const GroupMerge&) = delete;
  GroupMerge& operator=(const GroupMerge&) = delete;

  MergeResult run();

  // For a merge in pieces (sort/piece_merge.h): the runs as opened, the output, and the end of
  // a merge that has written all `written` bytes of its output.
  std::deque<RunReader>& inputs() { return inputs_; }
  OutputRun& output() { return output_; }
  const RunFileName& outputName() const { return outputName_; }
  MergeResult finish(uint64_t written);

 private:
  const MergeContext& context_;
  std::deque<RunReader> inputs_;  // the group's runs, in order
  RunFileName outputName_;
  OutputRun output_;
};
