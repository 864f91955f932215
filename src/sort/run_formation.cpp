#include "sort/run_formation.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/progress_line.h"
#include "io/run_file_name.h"
#include "io/threads.h"
#include "sort/chunk_sort.h"
#include "sort/run_recycling.h"

namespace {

// A sorted chunk on its way into its run file, and the count the console line reports.
struct SortedChunk {
  const uint8_t* records = nullptr;
  uint64_t n = 0;
  uint32_t index = 0;  // the run's index in generation 1
  uint64_t left = 0;   // records of the selection still to come after this chunk
};

// Writes the run, its pages readied by the plan's I/O threads when it is large
// (sort/run_recycling.h); a failure leaves what was written.
void writeRun(const SortedChunk& chunk, const JobPlan& plan) {
  RunFileName name;
  runFileName(name, 1, chunk.index);
  OutputRun run(createTruncated(name.text, plan.protectedFiles));
  const uint64_t bytes = chunk.n * plan.recordLength;
  run.readyPages(bytes, plan.budget.ioThreads);
  writeExact(name.text, run.fd(), chunk.records, bytes);
  run.finish(name, bytes);
}

void printSplitLine(const SortedChunk& chunk) {
  std::printf("> Split on %5" PRIu32 " files.  Records left: %" PRIu64 "\n", chunk.index,
              chunk.left);
}

// Writes the runs. With a thread of its own it writes one run while the main thread reads and
// sorts the next chunk; without, it writes each run on the spot. Either way a run's console
// line comes when its write is over, a failure of the write is reported before anything that
// happened to the next chunk, and an abort is seen where the split sees it between chunks:
// as it stood when the run's write was over. So the console and the files are those of one
// chunk after the other: what was read and sorted ahead is simply dropped.
class RunWriter {
 public:
  explicit RunWriter(const JobPlan& plan) : plan_(plan) {
    if (!plan.budget.splitWriter) return;
    // No thread to be had: each run is written on the spot.
    (void)thread_.start([](void* self) { static_cast<RunWriter*>(self)->work(); }, this);
  }
  ~RunWriter() { stopThread(); }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  bool threaded() const { return thread_.started(); }

  // Ends the job as `end` says, once the thread is gone.
  [[noreturn]] void endJob(const JobEnd& end) {
    stopThread();
    throw end;
  }

  // Hands over a chunk. Requires: the last one finished.
  void start(const SortedChunk& chunk) {
    if (!threaded()) {
      writeRun(chunk, plan_);
      printSplitLine(chunk);
      return;
    }
    pending_ = chunk;
    held_ = true;
    {
      std::lock_guard lock(mutex_);
      busy_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the chunk in hand, reports its failure (which ends the job) or prints its line.
  // With `another` (a next chunk would follow), an abort asked for before the write was over
  // then ends the job.
  void finish(bool another) {
    if (!held_) return;
    held_ = false;
    if (threaded()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !busy_; });
      if (failed_) {
        lock.unlock();
        endJob(end_);
      }
    }
    printSplitLine(pending_);
    if (another && abortSeen_) endJob(JobEnd{ErrorCode::Aborted, "", "", 0, false});
  }

  // Whether a chunk was handed over and not yet finished (never without a thread).
  bool holding() const { return held_; }

  // The buffer whose records are being written, or nullptr.
  const uint8_t* inUse() const { return held_ ? pending_.records : nullptr; }

 private:
  void stopThread() {
    if (!thread_.started()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;
      const SortedChunk chunk = pending_;
      lock.unlock();
      try {
        writeRun(chunk, plan_);
        abortSeen_ = abortRequested();
      } catch (const JobEnd& end) {
        lock.lock();
        end_ = end;
        failed_ = true;
        busy_ = false;
        changed_.notify_all();
        return;  // nothing more is handed over: the main thread ends the job
      }
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  const JobPlan& plan_;
  SysThread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SortedChunk pending_;  // the chunk in hand
  bool held_ = false;    // main thread: a chunk was started and not yet finished
  bool busy_ = false;    // the writer has a chunk to write
  bool stop_ = false;
  bool failed_ = false;
  bool abortSeen_ = false;  // an abort was asked for when the last write was over
  JobEnd end_;
};

// Reads the next chunk into `buffer`. Before the first chunk the split stops for an abort;
// later the writer tells, when the run before is finished. With a run still being written, a
// failure of the read is reported only after that run is finished (and an abort it saw), as
// it would have been reported after it.
//
// `owed` is how many selected records the input held, when the job measured it, beyond those
// read so far. A chunk comes back short only at the end of the file; an end before the owed
// records is one that another process made by cutting the input: a failed read, not a
// selection that reaches past the end.
size_t readNextChunk(const JobPlan& plan, RunWriter& writer, const char* inputName, int input,
                     uint8_t* buffer, uint64_t owed) {
  auto read = [&] {
    const size_t bytes =
        readChunk(inputName, input, buffer, plan.chunkBytes, plan.budget.ioThreads);
    if (bytes < plan.chunkBytes && bytes / plan.recordLength < owed) {
      failOnFile(inputName, ErrorCode::ReadFailed, kCutShort);
    }
    return bytes;
  };
  if (!writer.threaded()) {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    return read();
  }
  JobEnd end;
  try {
    if (!writer.holding() && abortRequested()) finishRun(ErrorCode::Aborted);
    return read();
  } catch (const JobEnd& failure) {
    end = failure;
  }
  writer.finish(true);
  writer.endJob(end);
}

}  // namespace

RunLengths splitIntoRuns(const JobPlan& plan, const char* inputName, FileHandle input,
                         WorkMemory& memory, const ChunkSort& chunkSort) {
  std::puts("> Step 1 of 2: Split file...");
  // 64-bit, so /S reaches the right record in inputs beyond 4 GiB. A start past the end is
  // no error: the first read then returns nothing.
  const uint64_t start = plan.dataOffset + uint64_t{plan.startRecord} * plan.recordLength;
  (void)sysSeek(input.fd(), static_cast<off_t>(start), SEEK_SET);

  const uint32_t recordLength = plan.recordLength;
  uint64_t left = plan.totalRecords;  // selected records still to come
  RunLengths runs(plan.recordsInBuffer, recordLength);
  RunFileName name;
  // One job per directory: two jobs would cut each other's runs, which share their names.
  lockWorkingDirectory(runFileName(name, 1, 1));
  // With a second processor, one chunk is written while the next is read and sorted. The
  // cache's buffer, idle until the merge, is then the third buffer: the chunk is read into
  // and sorted with the two that the run being written does not use.
  RunWriter writer(plan);
  uint8_t* const buffers[3] = {memory.a.get(), memory.b.get(), memory.cache.get()};
  uint64_t owed = selectedRecordsHeld(plan);
  uint64_t n;
  do {
    // The chunk is read into the first buffer that the writer does not use, and sorted with the
    // second: work buffers A and B, as long as no run is being written.
    uint8_t* free[2] = {};
    size_t found = 0;
    for (uint8_t* b : buffers) {
      if (found < 2 && b != writer.inUse()) free[found++] = b;
    }
    const size_t bytes = readNextChunk(plan, writer, inputName, input.fd(), free[0], owed);
    n = bytes / recordLength;  // a trailing partial record is dropped
    if (n > left) n = left;
    progressAdvance(n * recordLength);
    left -= n;
    owed -= std::min(owed, n);
    const uint8_t* sorted = sortChunk(chunkSort, free[0], static_cast<uint32_t>(n), free[1]);
    writer.finish(true);
    runs.add(n);
    writer.start({sorted, n, runs.count(), left});
  } while (n != 0 && left != 0);
  writer.finish(false);
  std::puts("");
  input.close();
  return runs;
}
