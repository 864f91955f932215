#include "sort/piece_merge.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#include "io/checked_ops.h"
#include "io/page_cache.h"
#include "io/platform.h"
#include "io/termination.h"
#include "io/threads.h"
#include "sort/compare.h"
#include "sort/group_merge.h"
#include "sort/output_cache.h"

namespace {

// Keys read from each run for the splitters. More make the pieces more even; the reads are
// few next to the merge either way (bench/README.md, "Benchmark: the last pass cut by key").
constexpr uint32_t kSamplesPerRun = 64;

// Where each piece of a group begins in each of its runs, in records.
struct Cut {
  uint32_t runs = 0;
  uint32_t pieces = 0;
  uint32_t recordLength = 0;
  // pieces + 1 rows of `runs`: row p the starts of piece p, the last row each run's records.
  std::vector<uint64_t> starts;

  uint64_t& start(uint32_t p, uint32_t r) { return starts[size_t{p} * runs + r]; }
  uint64_t start(uint32_t p, uint32_t r) const { return starts[size_t{p} * runs + r]; }
  // The byte of the output where piece p begins; that of pieces is the output's length.
  uint64_t offset(uint32_t p) const {
    uint64_t records = 0;
    for (uint32_t r = 0; r < runs; ++r) records += start(p, r);
    return records * recordLength;
  }
};

// The memory the cut reads its keys into, had before anything is opened.
struct CutMemory {
  std::vector<uint8_t> keys;     // the sampled keys, one after the other
  std::vector<uint32_t> sorted;  // their numbers, in the job's order
  std::vector<uint8_t> probe;    // the key a binary search step reads
};

// Reads the key of `record` of the run into `key`.
void readKey(const RunReader& run, const KeyOrder& order, uint64_t record, uint8_t* key) {
  readWrittenAt(run.name.text, run.file.fd(), key, order.length,
                record * run.recordLength + order.column);
}

// Cuts the group read by `inputs` into cut.pieces pieces (see the top of piece_merge.h).
void cutGroup(const KeyOrder& order, const std::deque<RunReader>& inputs, Cut& cut,
              CutMemory& memory) {
  const uint32_t length = order.length;
  KeyOrder byKey = order;  // the keys are read alone, at the start of their bytes
  byKey.column = 0;
  const auto key = [&](uint32_t sample) { return memory.keys.data() + size_t{sample} * length; };
  uint32_t samples = 0;
  for (uint32_t r = 0; r < cut.runs; ++r) {
    const uint64_t records = inputs[r].written / cut.recordLength;
    cut.start(0, r) = 0;
    cut.start(cut.pieces, r) = records;
    if (records == 0) continue;
    for (uint32_t j = 0; j < kSamplesPerRun; ++j) {
      // The middle of each 64th of the run.
      readKey(inputs[r], order, (2 * uint64_t{j} + 1) * records / (2 * uint64_t{kSamplesPerRun}),
              key(samples++));
    }
  }
  const auto sorted = memory.sorted.begin();
  std::iota(sorted, sorted + samples, 0u);
  std::sort(sorted, sorted + samples,
            [&](uint32_t a, uint32_t b) { return compareKeys(byKey, key(a), key(b)) < 0; });
  for (uint32_t p = 1; p < cut.pieces; ++p) {
    // With no records at all every piece is empty.
    const uint8_t* splitter =
        samples == 0 ? nullptr : key(memory.sorted[uint64_t{p} * samples / cut.pieces]);
    for (uint32_t r = 0; r < cut.runs; ++r) {
      // The first record not before the splitter, at or after the previous piece's start.
      uint64_t low = cut.start(p - 1, r);
      uint64_t high = splitter == nullptr ? low : cut.start(cut.pieces, r);
      while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        readKey(inputs[r], order, middle, memory.probe.data());
        if (compareKeys(byKey, memory.probe.data(), splitter) < 0) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      cut.start(p, r) = low;
    }
  }
}

enum class PieceState : uint8_t { Unfinished, Done, Failed, Cancelled };

struct PieceSlot {
  PieceState state = PieceState::Unfinished;
  uint64_t written = 0;  // bytes written from the piece's offset on
  JobEnd end;
};

// What the workers of the pieces share.
struct PieceWorkers {
  const MergePass* pass = nullptr;
  GroupMerge* merge = nullptr;  // worker 0's: its runs, and the output every worker writes
  const Cut* cut = nullptr;
  unsigned workers = 0;
  std::mutex mutex;                 // guards the slots, ended and released
  std::condition_variable changed;  // a thread's piece ended, or the threads were released
  unsigned ended = 0;               // threads whose piece has ended
  bool released = false;            // the threads may close their runs and end
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  std::vector<PieceSlot> slots;  // one a piece
};

// A worker's own: its part of each buffer and of the cache, its cache and its token.
struct WorkerContext {
  MergeMemory memory;
  OutputCache cache;
  Cancel cancel;
  MergeContext context;

  WorkerContext(const MergePass& pass, PieceWorkers& shared, unsigned w, SparePool* pool,
                unsigned pageThreads)
      : memory(partOf(pass, shared.workers, w)),
        cache(pass.memory.cache.get() + w * memory.chunkBytes,
              pass.plan.recordsInBuffer / shared.workers, pass.plan.recordLength, false),
        cancel{&shared.firstFailed, 0},
        context{pass.plan, pass.runs, memory, cache, cancel, pool, pageThreads} {}
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  // Worker w's part of work buffers A and B, of whole records.
  static MergeMemory partOf(const MergePass& pass, unsigned workers, unsigned w) {
    const size_t part = size_t{pass.plan.recordsInBuffer / workers} * pass.plan.recordLength;
    MergeMemory memory{mergeBuffers(pass.memory), part};
    for (uint8_t*& buffer : memory.buffers) buffer += w * part;
    return memory;
  }
};

struct PieceWorker {
  PieceWorkers* shared = nullptr;
  unsigned w = 0;
  WorkerContext* context = nullptr;  // worker 0's, made by the caller; the others make theirs
  uint32_t leftFrom = 0;             // worker 0: the first piece no thread was started for
};

// Merges piece k with the worker's readers of the runs, opened at its first piece (worker 0
// has the group's). Not started when a piece before it has failed already.
void mergePiece(PieceWorkers& shared, WorkerContext& own, std::deque<RunReader>& readers,
                uint32_t k) {
  if (k > shared.firstFailed.load()) return;
  const MergePass& pass = *shared.pass;
  const Cut& cut = *shared.cut;
  GroupMerge& merge = *shared.merge;
  own.cancel.group = k;
  own.cache.open(merge.outputName(), merge.output().fd(), static_cast<int64_t>(cut.offset(k)));
  PieceState outcome = PieceState::Done;
  JobEnd end;
  try {
    if (readers.empty()) readers = openInputs({pass.shape, 0, 0}, own.context);
    for (uint32_t r = 0; r < cut.runs; ++r) {
      readers[r].selectRange(cut.start(k, r) * cut.recordLength,
                             cut.start(k + 1, r) * cut.recordLength);
    }
    mergeReaders(readers, own.cache, pass.plan);
    own.cache.flush();
  } catch (const JobEnd& failure) {
    outcome = PieceState::Failed;
    end = failure;
  } catch (const MergeCancelled&) {
    outcome = PieceState::Cancelled;
  }
  std::lock_guard lock(shared.mutex);
  PieceSlot& slot = shared.slots[k];
  slot.state = outcome;
  slot.written = own.cache.written();
  if (outcome == PieceState::Failed) {
    slot.end = end;
    if (k < shared.firstFailed.load()) shared.firstFailed.store(k);
  }
}

// Worker w merges piece w; worker 0 then also those of the workers whose thread could not be
// started, from `leftFrom` on. So each worker opens the runs once, whatever the timing. A
// failure other than a JobEnd ends the process, on any thread, as it always did.
void runWorker(void* argument) noexcept {
  auto& worker = *static_cast<PieceWorker*>(argument);
  PieceWorkers& shared = *worker.shared;
  if (worker.w != 0) {
    WorkerContext own(*shared.pass, shared, worker.w, nullptr, 1);
    std::deque<RunReader> readers;
    mergePiece(shared, own, readers, worker.w);
    // The runs stay open until the pass is done with them: the last close of a removed run
    // gives its pages back, which the threads do side by side instead of the caller alone.
    std::unique_lock lock(shared.mutex);
    ++shared.ended;
    shared.changed.notify_all();
    shared.changed.wait(lock, [&] { return shared.released; });
    return;
  }
  std::deque<RunReader>& readers = shared.merge->inputs();
  mergePiece(shared, *worker.context, readers, 0);
  for (uint32_t k = worker.leftFrom; k < shared.cut->pieces; ++k) {
    mergePiece(shared, *worker.context, readers, k);
  }
}

// The threads of the workers but the first. On the heap: the caller's stack is of any size.
struct WorkerThreads {
  PieceWorker workers[kMaxMergeWorkers];
  SysThread threads[kMaxMergeWorkers];  // last, so that they are joined before the rest goes
};

// Lets the threads close their runs and end, however the pass ends.
struct ReleaseWorkers {
  PieceWorkers& shared;
  explicit ReleaseWorkers(PieceWorkers& workers) : shared(workers) {}
  ReleaseWorkers(const ReleaseWorkers&) = delete;
  ReleaseWorkers& operator=(const ReleaseWorkers&) = delete;
  ~ReleaseWorkers() {
    std::lock_guard lock(shared.mutex);
    shared.released = true;
    shared.changed.notify_all();
  }
};

}  // namespace

unsigned pieceWorkersFor(const JobPlan& plan, const PassShape& shape) {
  if (plan.debug || shape.groups() != 1) return 1;
  if (cachePlan().regime == CacheRegime::Streamed) return 1;
  const uint32_t runs = shape.groupSize(0);
  // Each worker's window of every run holds at least kMinChosenWindow bytes and a record.
  const uint64_t windowRecords =
      std::max<uint64_t>(1, (kMinChosenWindow + plan.recordLength - 1) / plan.recordLength);
  const uint64_t wanted = std::min<uint64_t>(
      plan.budget.mergeWorkers, plan.recordsInBuffer / (windowsInA(runs) * windowRecords));
  if (wanted < 2) return 1;
  // Each worker holds every run open, and the output is open once.
  const uint64_t free = sysFreeDescriptors(wanted * runs + 1);
  const uint64_t workers = std::min<uint64_t>(wanted, free == 0 ? 0 : (free - 1) / runs);
  return workers < 2 ? 1 : static_cast<unsigned>(workers);
}

bool mergeInPieces(const MergePass& pass, unsigned workers, SparePool& pool) {
  assert(pass.shape.groups() == 1 && workers >= 2 && workers <= kMaxMergeWorkers);
  const JobPlan& plan = pass.plan;
  PieceWorkers shared;
  Cut cut;
  CutMemory cutMemory;
  cut.runs = pass.shape.groupSize(0);
  cut.pieces = workers;
  cut.recordLength = plan.recordLength;
  // Without the memory for the cut and the workers, one worker takes the pass.
  std::unique_ptr<WorkerThreads> threads(new (std::nothrow) WorkerThreads);
  if (threads == nullptr) return false;
  try {
    cut.starts.resize(size_t{cut.pieces + 1} * cut.runs);
    cutMemory.keys.resize(size_t{cut.runs} * kSamplesPerRun * plan.order.length);
    cutMemory.sorted.resize(size_t{cut.runs} * kSamplesPerRun);
    cutMemory.probe.resize(plan.order.length);
    shared.slots.resize(cut.pieces);
  } catch (const std::bad_alloc&) {
    return false;
  }
  shared.pass = &pass;
  shared.cut = &cut;
  shared.workers = workers;
  // The group's files as one worker opens them, over the spare one worker would take.
  pool.trimTo(1);
  WorkerContext first(pass, shared, 0, &pool, plan.budget.ioThreads);
  GroupMerge merge({pass.shape, 0, 0}, first.context);
  shared.merge = &merge;
  cutGroup(plan.order, merge.inputs(), cut, cutMemory);

  // Released before the group's own runs are closed and the threads joined.
  const ReleaseWorkers release(shared);
  unsigned started = 0;
  for (unsigned w = 1; w < workers; ++w) {
    threads->workers[w] = {&shared, w, nullptr, 0};
    // No more threads to be had: this one takes the pieces of those not started.
    if (!threads->threads[w].start(runWorker, &threads->workers[w])) break;
    ++started;
  }
  threads->workers[0] = {&shared, 0, &first, started + 1};
  runWorker(&threads->workers[0]);
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.ended == started; });
  }

  const uint32_t failed = shared.firstFailed.load();
  if (failed == UINT32_MAX) {
    const MergeResult result = merge.finish(cut.offset(cut.pieces));
    if (!plan.debug) {  // every run stays
      // As a group's commit: its first run kept for the next pass when it will take one.
      const bool carry = result.firstRun && pool.carried() < pass.sparesAfter;
      retireMergedRuns(pass.shape, 0, carry);
      if (carry) pool.carry(*result.firstRun);
    }
    pool.endPass();
    return true;
  }
  // Every piece before the failed one ran to its end.
  const PieceSlot& slot = shared.slots[failed];
  assert(slot.state == PieceState::Failed);
  if (lackOfRoom(slot.end)) {
    merge.output().cutTo(0);
    removeRun(pass.shape.generation + 1, PassShape::outputIndex(0));
    pool.endPass();
    return false;
  }
  merge.output().cutTo(cut.offset(failed) + slot.written);
  throw slot.end;
}
