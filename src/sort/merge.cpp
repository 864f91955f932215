#include "sort/merge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "job/job_state.h"
#include "job/settings.h"
#include "sort/debug_trace.h"
#include "sort/output_cache.h"

namespace {

// The memory one merge works in: a read buffer for each run and the size of a chunk. The
// one-worker merge has work buffers A and B whole; each worker of a parallel pass a part.
struct MergeMemory {
  uint8_t* bufferA;
  uint8_t* bufferB;
  size_t chunkBytes;  // a whole number of records
};

// A worker's merge stops at its next chunk when a pair before it has failed: what it would
// write is removed anyway. Set on a worker thread for the pair it merges.
struct PairCancelled {};
thread_local const std::atomic<uint32_t>* firstFailedPair = nullptr;
thread_local uint32_t currentPair = 0;

// One input run of a merge: its file, the work buffer it is read through a chunk at a time,
// and the records of that chunk not yet written.
struct RunReader {
  RunFileName name;
  FileHandle file;
  uint8_t* buffer = nullptr;  // work buffer A for the first run, B for the second
  uint32_t i = 0;             // first record of the buffer not yet written
  uint32_t n = 0;             // records in the buffer; 0 once the run is used up

  size_t chunkBytes;

  RunReader(uint32_t generation, uint32_t index, uint8_t* workBuffer, size_t chunk)
      : buffer(workBuffer), chunkBytes(chunk) {
    runFileName(name, generation, index);
    file = FileHandle(openRunFile(name.text));
  }

  // Reads the next chunk of the run into the buffer; n is 0 at the end of the run. Stops the
  // job at this chunk boundary when an abort was asked for.
  void refill() {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    if (firstFailedPair != nullptr && firstFailedPair->load() < currentPair) throw PairCancelled{};
    n = static_cast<uint32_t>(readChunk(name.text, file.fd(), buffer, chunkBytes) /
                              settings.recordLength);
    i = 0;
  }
};

// Appends the unwritten records of the buffer and then the rest of the run, chunk by chunk,
// without comparisons.
void copyRemainder(RunReader& reader) {
  cachePut(reader.buffer + size_t{reader.i} * settings.recordLength, reader.n - reader.i);
  for (;;) {
    reader.refill();
    if (reader.n == 0) return;
    cachePut(reader.buffer, reader.n);
  }
}

// A big-endian load of 8 key bytes, so that comparing the words compares the bytes in order.
inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// The exact order written out for the merge loop: unsigned bytes, 8 at a time as big-endian
// words, no call. Reads only the n key bytes.
inline int compareBytes(const uint8_t* p, const uint8_t* q, uint32_t n) {
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    const uint64_t x = loadBigEndian64(p);
    const uint64_t y = loadBigEndian64(q);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  return 0;
}

// The first n (<= 8) bytes as a big-endian number.
inline uint64_t loadBigEndian(const uint8_t* p, uint32_t n) {
  if (n == 8) return loadBigEndian64(p);
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = value << 8 | p[i];
  return value;
}

// A key of at most 16 bytes as two big-endian words: comparing (high, low) compares the keys.
struct ShortKey {
  uint32_t highBytes;  // bytes in the high word, 1 to 8
  uint32_t lowBytes;   // the rest, 0 to 8
  bool lessOrEqual(const uint8_t* p, const uint8_t* q) const {
    const uint64_t x = loadBigEndian(p, highBytes);
    const uint64_t y = loadBigEndian(q, highBytes);
    const uint64_t u = loadBigEndian(p + highBytes, lowBytes);
    const uint64_t v = loadBigEndian(q + highBytes, lowBytes);
    // Without a branch: which record goes next is as good as random to the processor
    // (2 million records at /B10240: 0.84 s against 0.87 s with the branching comparison).
    return (x < y) | ((x == y) & (u <= v));
  }
};

// The record-by-record merge while both runs have records. `takeFirst`(p, q) is true when
// the first run's record p goes before the second run's q in the job's order or ties with it:
// on a tie the first run's record goes first, and the first run holds earlier input.
template <class TakeFirst>
void mergeRecords(RunReader& first, RunReader& second, TakeFirst takeFirst) {
  const size_t size = settings.recordLength;
  do {
    if (first.i >= first.n) first.refill();
    if (second.i >= second.n) second.refill();
    uint32_t left1 = first.n - first.i;
    uint32_t left2 = second.n - second.i;
    const uint8_t* p = first.buffer + first.i * size;
    const uint8_t* q = second.buffer + second.i * size;
    while (left1 != 0 && left2 != 0) {
      // Every step takes one record from one side, so this many steps can neither run a
      // side dry nor overfill the cache: the loop needs no other test.
      uint32_t steps = cacheRoom();
      steps = left1 < steps ? left1 : steps;
      steps = left2 < steps ? left2 : steps;
      uint8_t* out = cacheEnd();
      const uint8_t* const p0 = p;
      for (uint32_t k = 0; k < steps; ++k) {
        const bool fromFirst = takeFirst(p, q);
        copyRecord(out, fromFirst ? p : q, size);
        out += size;
        p += fromFirst ? size : 0;
        q += fromFirst ? 0 : size;
      }
      const auto taken1 = static_cast<uint32_t>(static_cast<size_t>(p - p0) / size);
      left1 -= taken1;
      left2 -= steps - taken1;
      cacheAdvance(steps);
    }
    first.i = first.n - left1;
    second.i = second.n - left2;
  } while (first.n != 0 && second.n != 0);
}

// The merge loop for one way of comparing keys: `lessOrEqual`(p, q) on the key bytes of two
// records in ascending order. Descending merges the same way with the two records swapped.
template <class LessOrEqual>
void mergeInOrder(RunReader& first, RunReader& second, const KeyOrder& order,
                  LessOrEqual lessOrEqual) {
  const uint32_t column = order.column;
  if (order.descending) {
    mergeRecords(first, second, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(q + column, p + column);
    });
  } else {
    mergeRecords(first, second, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(p + column, q + column);
    });
  }
}

// Runs the merge loop with the comparison of the job's order written out inline.
void mergeRuns(RunReader& first, RunReader& second, const KeyOrder& order) {
  const uint32_t length = order.length;
  if (order.folded) {
    mergeInOrder(first, second, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareFoldedBytes(p, q, length) <= 0;
    });
  } else if (length <= 16) {
    const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
    mergeInOrder(first, second, order,
                 [=](const uint8_t* p, const uint8_t* q) { return key.lessOrEqual(p, q); });
  } else {
    mergeInOrder(first, second, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareBytes(p, q, length) <= 0;
    });
  }
}

// Merges runs i and i + 1 of generation g into run (i + 1) / 2 of generation g + 1 through
// this thread's output cache, and closes all three. `outputMade` turns true once the output
// is created, so that a failure later on knows the file is the job's own.
void mergePair(const KeyOrder& order, uint32_t g, uint32_t i, const MergeMemory& memory,
               bool& outputMade) {
  RunReader first(g, i, memory.bufferA, memory.chunkBytes);
  RunReader second(g, i + 1, memory.bufferB, memory.chunkBytes);
  runFileName(outputCache.outputRunName, g + 1, (i + 1) / 2);
  FileHandle output(createTruncated(outputCache.outputRunName.text));
  outputMade = true;
  outputCache.outputHandle = output.fd();
  outputCache.fill = 0;
  if (settings.debugMode) {
    std::printf("%s %s & %s -> %s\n", debugPrefix, first.name.text, second.name.text,
                outputCache.outputRunName.text);
  }

  mergeRuns(first, second, order);

  if (settings.debugMode) {
    // No newline: the next output continues this line.
    std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")", debugPrefix,
                first.i, first.n, second.i, second.n);
  }
  // At most one side still has records; its buffer holds at least one unwritten record.
  for (RunReader* rest : {&first, &second}) {
    if (rest->n == 0) continue;
    if (settings.debugMode) std::printf(" + %s", rest->name.text);
    copyRemainder(*rest);
  }
  cacheFlush();
  first.file.close();
  second.file.close();
  output.close();
  outputCache.outputHandle = -1;
}

void removeRun(uint32_t g, uint32_t i) {
  RunFileName name;
  (void)sysRemove(runFileName(name, g, i));  // a run that cannot be removed only costs space
}

// The two runs of a merged pair are no longer needed (kept in debug mode).
void removeMergedRuns(uint32_t g, uint32_t i) {
  if (settings.debugMode) return;
  removeRun(g, i);
  removeRun(g, i + 1);
}

// The pairs i, i + 2, ... up to runCount of pass g, one after the other, with work buffers A
// and B whole and the main thread's cache.
void mergeOneByOne(const KeyOrder& order, uint32_t g, uint32_t i, uint32_t runCount) {
  const MergeMemory whole{job.bufferA, job.bufferB, job.chunkBytes};
  for (; i + 1 <= runCount; i += 2) {
    bool outputMade = false;
    mergePair(order, g, i, whole, outputMade);
    removeMergedRuns(g, i);
  }
}

// ---- Several pairs of a pass at once --------------------------------------------------
//
// Up to W workers take the pairs of a pass in order, each merging into its own output run
// with a W-th part of work buffers A and B and of the cache, so the job's memory stays that
// of the one-worker merge. Pair k (from 0) merges runs 2k + 1 and 2k + 2.
//
// Pairs are committed in order: a pair's two input runs are removed only when every pair
// before it is finished, so at any moment the files are those of a one-worker merge somewhere
// in the pass, plus finished or partial outputs of later pairs. A worker may run ahead of the
// first unfinished pair by at most kWindowPerWorker x W pairs, which bounds the disk that
// finished but uncommitted pairs hold.
//
// A failure on a worker (a trapped finishRun or failOnFile) stops the pairs after it at their
// next chunk and starts no new ones; the pairs before it run to their end. The first failed
// pair f is then what the one-worker merge would have failed in: the outputs of the pairs
// after f are removed, their inputs are all there, and f's inputs with its partial output
// stay. When f failed for lack of room (a write or a create on a full disk, inodes included,
// or on a file-size limit; an open or a create out of descriptors), the pass goes on one pair
// at a time from f instead, as the one-worker merge would have, since several partial outputs
// or several pairs' files at once may be what used the room up; only a failure there is
// reported. The number of workers already keeps to the descriptors that are free.
//
// Tried: splitting one pair's merge into pieces at merge-path boundaries (pread and pwrite
// into the one output) for the last passes, which have fewer pairs than workers. A prototype
// was 1.23x the time of the one-worker merge at /B10240 and 0.68x at /B1000000; not built.

constexpr unsigned kMaxWorkers = 64;
constexpr unsigned kWindowPerWorker = 2;
// A worker's chunk of less than this reads and writes in pieces too small to pay for the
// thread; a test may still ask for more workers (sysForcedWorkers).
constexpr size_t kMinWorkerChunk = size_t{64} * 1024;
// More workers than this only compete for the memory bus: 10 million records of 100 bytes at
// /B10240 took 2.86 s with 8 workers and 3.36 s with 15 (on 15 processors; 3.09 s with 4).
constexpr unsigned kMaxChosenWorkers = 8;

enum class PairState : uint8_t { Unfinished, Done, Failed, Cancelled };

struct PairSlot {
  PairState state = PairState::Unfinished;
  bool outputMade = false;
  JobEnd end;
};

struct ParallelPass {
  const KeyOrder* order = nullptr;
  uint32_t g = 0;
  uint32_t pairs = 0;
  unsigned workers = 0;
  uint32_t window = 0;
  std::mutex mutex;               // guards everything below but firstFailed
  std::condition_variable freed;  // a pair was committed, or one failed
  uint32_t next = 0;              // the next pair to start
  uint32_t committed = 0;         // pairs whose inputs are removed
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  uint8_t* cacheBuffer = nullptr;  // the main thread's cache buffer, shared out in parts
  std::array<PairSlot, size_t{kMaxWorkers} * kWindowPerWorker> slots;  // pair k in slot k % size

  PairSlot& slot(uint32_t k) { return slots[k % slots.size()]; }
};

// What a worker thread is given: its pass and its number.
struct Worker {
  ParallelPass* pass;
  unsigned w;
};

// Commits the finished pairs at the front, in order. Requires: pass.mutex held.
void commitFinished(ParallelPass& pass) {
  while (pass.committed < pass.next && pass.slot(pass.committed).state == PairState::Done) {
    removeMergedRuns(pass.g, 2 * pass.committed + 1);
    pass.slot(pass.committed) = PairSlot{};
    ++pass.committed;
  }
}

void runWorker(void* worker) {
  ParallelPass& pass = *static_cast<Worker*>(worker)->pass;
  const unsigned w = static_cast<Worker*>(worker)->w;
  const size_t records = settings.recordsInBuffer / pass.workers;
  const size_t part = records * settings.recordLength;
  const MergeMemory memory{job.bufferA + w * part, job.bufferB + w * part, part};
  // The main thread's cache buffer is the one cacheInit allocated; this thread's cache is a
  // part of it.
  cacheUseSlice(pass.cacheBuffer + w * part, static_cast<uint32_t>(records));
  firstFailedPair = &pass.firstFailed;
  const JobEndTrap trap;
  for (;;) {
    uint32_t k;
    {
      std::unique_lock lock(pass.mutex);
      pass.freed.wait(lock, [&] {
        return pass.next >= pass.pairs || pass.next > pass.firstFailed.load() ||
               pass.next < pass.committed + pass.window;
      });
      if (pass.next >= pass.pairs || pass.next > pass.firstFailed.load()) break;
      k = pass.next++;
    }
    currentPair = k;
    PairState outcome = PairState::Done;
    JobEnd end;
    bool outputMade = false;
    try {
      mergePair(*pass.order, pass.g, 2 * k + 1, memory, outputMade);
    } catch (const JobEnd& failure) {
      outcome = PairState::Failed;
      end = failure;
    } catch (const PairCancelled&) {
      outcome = PairState::Cancelled;
    }
    outputCache.outputHandle = -1;  // a failed pair's output was closed by its handle
    std::lock_guard lock(pass.mutex);
    PairSlot& slot = pass.slot(k);
    slot.state = outcome;
    slot.outputMade = outputMade;
    if (outcome == PairState::Failed) {
      slot.end = end;
      if (k < pass.firstFailed.load()) pass.firstFailed.store(k);
    }
    commitFinished(pass);
    pass.freed.notify_all();
  }
  firstFailedPair = nullptr;
}

// A failure that the same pairs may not meet one at a time: a disk full of blocks or of
// inodes, or a file-size limit, met by a write or by a create, which the partial outputs of
// several pairs may have caused; or the descriptors of several pairs' files, more than the
// process or the system has.
bool lackOfRoom(const JobEnd& end) {
  const int e = end.error;
  switch (end.code) {
    case ErrorCode::WriteFailed:
      return e == ENOSPC || e == EDQUOT || e == EFBIG;
    case ErrorCode::CreateFailed:
      return e == ENOSPC || e == EDQUOT || e == EMFILE || e == ENFILE;
    case ErrorCode::OpenFailed:
      return e == EMFILE || e == ENFILE;
    default:
      return false;
  }
}

// A pass of several workers, with its threads. On the heap: the slots alone are some KiB,
// and the stack is the caller's, of any size.
struct PassWithThreads {
  ParallelPass pass;
  Worker workers[kMaxWorkers];
  SysThread threads[kMaxWorkers];  // last, so that they are joined before the rest goes
};

// The merges of pass g with `workers` workers (at least 2).
void mergeInParallel(const KeyOrder& order, uint32_t g, uint32_t runCount, unsigned workers) {
  // Without the memory for the pass or any thread, the one-worker merge takes all the pairs.
  const std::unique_ptr<PassWithThreads> parallel(new (std::nothrow) PassWithThreads);
  if (parallel == nullptr) {
    mergeOneByOne(order, g, 1, runCount);
    return;
  }
  ParallelPass& pass = parallel->pass;
  pass.order = &order;
  pass.g = g;
  pass.pairs = runCount / 2;
  pass.workers = workers;
  pass.window = kWindowPerWorker * workers;
  pass.cacheBuffer = outputCache.buffer;
  unsigned started = 0;
  for (; started < workers; ++started) {
    parallel->workers[started] = {&pass, started};
    // No more threads to be had: the ones started take all the pairs between them.
    if (!parallel->threads[started].start(runWorker, &parallel->workers[started])) break;
  }
  if (started == 0) {
    mergeOneByOne(order, g, 1, runCount);
    return;
  }
  for (unsigned w = 0; w < started; ++w) parallel->threads[w].join();
  if (pass.committed == pass.pairs) return;

  // Pair f failed; every pair before it is committed. Later pairs leave nothing of theirs.
  const uint32_t f = pass.committed;
  for (uint32_t k = f + 1; k < pass.next; ++k) {
    if (pass.slot(k).outputMade) removeRun(g + 1, k + 1);
  }
  // Every pair before the first failed one ran to its end, so f is that failed pair.
  assert(pass.slot(f).state == PairState::Failed);
  const JobEnd end = pass.slot(f).end;
  if (!lackOfRoom(end)) reportJobEnd(end);
  if (pass.slot(f).outputMade) removeRun(g + 1, f + 1);
  mergeOneByOne(order, g, 2 * f + 1, runCount);
}

// How many workers merge the pairs of a pass of `runCount` runs at once.
unsigned workersFor(uint32_t runCount) {
  if (settings.debugMode) return 1;  // the trace is the one merge's, line after line
  uint64_t workers = sysProcessorCount();
  // A count a test asks for is taken as it is, for chunks of any size.
  if (sysForcedWorkers() == 0) {
    workers = std::min<uint64_t>({workers, kMaxChosenWorkers, job.chunkBytes / kMinWorkerChunk});
  }
  workers = std::min<uint64_t>({workers, runCount / 2, settings.recordsInBuffer, kMaxWorkers});
  // Each worker holds three files open, from the descriptors still free: the standard
  // streams, the directory's lock and whatever the caller left open are in use already.
  workers = std::min<uint64_t>(workers, sysFreeDescriptors(3 * workers) / 3);
  return workers < 2 ? 1 : static_cast<unsigned>(workers);
}

// Moves the odd last run of a pass into the next generation. It is never renamed onto the
// input, which an input named like a run file would otherwise lose, nor onto a leftover that
// is not the job's own plain file (the checks of every temporary name).
void carryOver(uint32_t g, uint32_t runCount) {
  RunFileName source;
  RunFileName target;
  runFileName(source, g, runCount);
  runFileName(target, g + 1, (runCount + 1) / 2);
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed);
  refuseForeignLeftover(target.text);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (settings.debugMode)
    std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

}  // namespace

void mergePasses(const KeyOrder& order, uint32_t runCount, RunFileName& sortedRun) {
  assert(runCount >= 1);
  std::puts("> Step 2 of 2: Join files...");
  uint32_t g = 1;
  while (runCount > 1) {
    std::printf("> Files left %" PRIu32 "...\n", runCount);
    const unsigned workers = workersFor(runCount);
    if (workers > 1) {
      mergeInParallel(order, g, runCount, workers);
    } else {
      mergeOneByOne(order, g, 1, runCount);
    }
    if (runCount % 2 != 0) carryOver(g, runCount);
    runCount = runCount / 2 + runCount % 2;
    ++g;
  }
  std::puts("");
  runFileName(sortedRun, g, 1);
}
