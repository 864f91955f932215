#include "sort/parallel_pass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "io/platform.h"
#include "io/termination.h"
#include "sort/merge_pair.h"
#include "sort/output_cache.h"
#include "sort/run_recycling.h"

namespace {

constexpr unsigned kMaxWorkers = 64;
constexpr unsigned kWindowPerWorker = 2;

enum class PairState : uint8_t { Unfinished, Done, Failed, Cancelled };

struct PairSlot {
  PairState state = PairState::Unfinished;
  bool outputMade = false;
  std::optional<SpareRun> firstRun;  // the pair's first run, when its commit may keep it
  JobEnd end;
};

constexpr size_t kSlots = size_t{kMaxWorkers} * kWindowPerWorker;

// What the workers of one pass share.
//
// Which spare a pair writes over depends on its number alone, never on the order in which
// the workers get there, so that a job makes the same calls whatever the threads do: pair k
// of the first `window` takes the k-th spare the pass before left (if there is one), every
// later pair the first run of pair k - window, which is committed before pair k may start.
struct ParallelPass {
  const JobPlan* plan = nullptr;
  const RunLengths* runs = nullptr;
  WorkMemory* memory = nullptr;
  size_t spareAfter = 0;  // spares the next pass takes at once
  PassShape shape{};
  uint32_t pairs = 0;  // merges of the pass
  unsigned workers = 0;
  uint32_t window = 0;
  std::mutex mutex;               // guards everything below but firstFailed
  std::condition_variable freed;  // a pair was committed, or one failed
  uint32_t next = 0;              // the next pair to start
  uint32_t committed = 0;         // pairs whose inputs are removed
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  std::array<PairSlot, kSlots> slots;                // pair k in slot k % size
  std::vector<std::optional<SpareRun>> inherited;    // the pass before's spares, for pair k
  std::array<std::optional<SpareRun>, kSlots> kept;  // for pair k in slot k % window
  std::vector<SpareRun> carried;                     // for the next pass
  std::vector<SpareRun> unused;                      // taken by a pair that stopped before

  PairSlot& slot(uint32_t k) { return slots[k % slots.size()]; }
  // The spare pair k writes over, or none. Requires: mutex held, pair k - window committed.
  std::optional<SpareRun> takeSpare(uint32_t k) {
    std::optional<SpareRun> spare;
    if (k < window) {
      if (k < inherited.size()) spare.swap(inherited[k]);
    } else {
      spare.swap(kept[k % window]);
    }
    return spare;
  }
};

// What a worker thread is given: its pass and its number.
struct Worker {
  ParallelPass* pass;
  unsigned w;
};

// Commits the finished pairs at the front, in order. A committed pair's first run is kept as
// a spare while the pairs not yet started, at most one a worker, and the first pairs of the
// next pass will take them. Requires: pass.mutex held.
void commitFinished(ParallelPass& pass) {
  while (pass.committed < pass.next && pass.slot(pass.committed).state == PairState::Done) {
    if (!pass.plan->debug) {
      const uint32_t j = pass.committed;
      const std::optional<SpareRun>& first = pass.slot(j).firstRun;
      const bool forThisPass = first && j + pass.window < pass.pairs;
      const bool forNextPass =
          first && j + pass.window >= pass.pairs && pass.carried.size() < pass.spareAfter;
      retireMergedRuns(pass.shape.group(j), forThisPass || forNextPass);
      if (forThisPass) pass.kept[j % pass.window] = first;
      if (forNextPass) pass.carried.push_back(*first);
    }
    pass.slot(pass.committed) = PairSlot{};
    ++pass.committed;
  }
}

void runWorker(void* worker) {
  ParallelPass& pass = *static_cast<Worker*>(worker)->pass;
  const unsigned w = static_cast<Worker*>(worker)->w;
  const JobPlan& plan = *pass.plan;
  const uint32_t records = plan.recordsInBuffer / pass.workers;
  const size_t part = size_t{records} * plan.recordLength;
  // This worker's context: its parts of A, B and the cache buffer, and its own cache.
  const MergeMemory memory{pass.memory->a.get() + w * part, pass.memory->b.get() + w * part, part};
  OutputCache cache(pass.memory->cache.get() + w * part, records, plan.recordLength, plan.debug);
  for (;;) {
    uint32_t k;
    std::optional<SpareRun> spare;
    {
      std::unique_lock lock(pass.mutex);
      pass.freed.wait(lock, [&] {
        return pass.next >= pass.pairs || pass.next > pass.firstFailed.load() ||
               pass.next < pass.committed + pass.window;
      });
      if (pass.next >= pass.pairs || pass.next > pass.firstFailed.load()) break;
      k = pass.next++;
      if (!pass.plan->debug) spare = pass.takeSpare(k);
    }
    const Cancel cancel{&pass.firstFailed, k};
    PairState outcome = PairState::Done;
    JobEnd end;
    bool outputMade = false;
    std::optional<SpareRun> firstRun;
    try {
      // The workers take their outputs' pages side by side already: one reader each.
      mergePair(plan, *pass.runs, pass.shape.group(k), memory, cache, cancel, outputMade, spare,
                firstRun, 1);
    } catch (const JobEnd& failure) {
      outcome = PairState::Failed;
      end = failure;
    } catch (const PairCancelled&) {
      outcome = PairState::Cancelled;
    }
    std::lock_guard lock(pass.mutex);
    PairSlot& slot = pass.slot(k);
    slot.state = outcome;
    slot.outputMade = outputMade;
    slot.firstRun = firstRun;
    if (spare) pass.unused.push_back(*spare);  // the merge ended before it took it
    if (outcome == PairState::Failed) {
      slot.end = end;
      if (k < pass.firstFailed.load()) pass.firstFailed.store(k);
    }
    commitFinished(pass);
    pass.freed.notify_all();
  }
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

}  // namespace

unsigned workersFor(const JobPlan& plan, const PassShape& shape) {
  // A worker's part of each buffer holds a record for each window of A.
  const uint32_t windowsInA = shape.fanIn / 2 + shape.fanIn % 2;
  uint64_t workers = std::min<uint64_t>(
      {plan.budget.mergeWorkers, shape.merges(), plan.recordsInBuffer / windowsInA, kMaxWorkers});
  // Each worker holds a merge's files open, from the descriptors still free: the standard
  // streams, the directory's lock and whatever the caller left open are in use already.
  const uint64_t files = shape.filesPerMerge();
  workers = std::min<uint64_t>(workers, sysFreeDescriptors(files * workers) / files);
  return workers < 2 ? 1 : static_cast<unsigned>(workers);
}

uint32_t mergeInParallel(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs,
                         const PassShape& shape, unsigned workers, SparePool& pool,
                         size_t spareAfter) {
  // Without the memory for the pass or any thread, the one-worker merge takes all the pairs.
  const std::unique_ptr<PassWithThreads> parallel(new (std::nothrow) PassWithThreads);
  if (parallel == nullptr) return 0;
  ParallelPass& pass = parallel->pass;
  pass.plan = &plan;
  pass.runs = &runs;
  pass.memory = &memory;
  pass.spareAfter = spareAfter;
  for (const SpareRun& spare : pool.spares) pass.inherited.emplace_back(spare);
  pool.spares.clear();
  pass.shape = shape;
  pass.pairs = shape.merges();
  pass.workers = workers;
  pass.window = kWindowPerWorker * workers;
  unsigned started = 0;
  for (; started < workers; ++started) {
    parallel->workers[started] = {&pass, started};
    // No more threads to be had: the ones started take all the pairs between them.
    if (!parallel->threads[started].start(runWorker, &parallel->workers[started])) break;
  }
  if (started == 0) {
    for (const auto& spare : pass.inherited) pool.spares.push_back(*spare);
    return 0;
  }
  for (unsigned w = 0; w < started; ++w) parallel->threads[w].join();
  // The spares for the next pass first: the others go first when the pool is cut down.
  pool.spares = pass.carried;
  for (const auto& spare : pass.inherited) {
    if (spare) pool.spares.push_back(*spare);
  }
  for (const auto& spare : pass.kept) {
    if (spare) pool.spares.push_back(*spare);
  }
  pool.spares.insert(pool.spares.end(), pass.unused.begin(), pass.unused.end());
  if (pass.committed == pass.pairs) return pass.pairs;

  // Pair f failed; every pair before it is committed. Later pairs leave nothing of theirs.
  const uint32_t f = pass.committed;
  for (uint32_t k = f + 1; k < pass.next; ++k) {
    if (pass.slot(k).outputMade) removeRun(shape.g + 1, shape.group(k).output);
  }
  // Every pair before the first failed one ran to its end, so f is that failed pair.
  assert(pass.slot(f).state == PairState::Failed);
  const JobEnd end = pass.slot(f).end;
  if (!lackOfRoom(end)) throw end;
  if (pass.slot(f).outputMade) removeRun(shape.g + 1, shape.group(f).output);
  return f;
}
