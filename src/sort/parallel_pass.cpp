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
#include "io/threads.h"
#include "sort/group_merge.h"
#include "sort/output_cache.h"
#include "sort/run_recycling.h"

namespace {

constexpr unsigned kMaxWorkers = kMaxMergeWorkers;
constexpr unsigned kWindowPerWorker = 2;

enum class GroupState : uint8_t { Unfinished, Done, Failed, Cancelled };

struct GroupSlot {
  GroupState state = GroupState::Unfinished;
  bool outputMade = false;
  std::optional<SpareRun> firstRun;  // the group's first run, when its commit may keep it
  JobEnd end;
};

constexpr size_t kSlots = size_t{kMaxWorkers} * kWindowPerWorker;

// What the workers of one pass share.
//
// Which spare a group's output is written over depends on its number alone, never on the
// order in which the workers get there, so that a job makes the same calls whatever the
// threads do: group k takes the spare in slot k % window of the pool, which holds for the
// first `window` groups the spares the pass before left, and for every later group the first
// run of group k - window, committed before group k may start.
struct ParallelPass {
  const MergePass* pass = nullptr;
  SparePool* pool = nullptr;
  uint32_t groups = 0;
  uint32_t window = 0;
  std::mutex mutex;               // guards everything below but firstFailed, and the pool's
                                  // keep and carry
  std::condition_variable freed;  // a group was committed, or one failed
  uint32_t next = 0;              // the next group to start
  uint32_t committed = 0;         // groups whose inputs are removed
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  std::array<GroupSlot, kSlots> slots;  // group k in slot k % size

  GroupSlot& slot(uint32_t k) { return slots[k % slots.size()]; }
};

// What a worker thread is given: its pass and its number.
struct Worker {
  ParallelPass* parallel;
  unsigned w;
};

// Commits the finished groups at the front, in order. A committed group's first run is kept
// as a spare while the groups not yet started, at most one a worker, and the first groups of
// the next pass will take them. Requires: parallel.mutex held.
void commitFinished(ParallelPass& parallel) {
  const MergePass& pass = *parallel.pass;
  while (parallel.committed < parallel.next &&
         parallel.slot(parallel.committed).state == GroupState::Done) {
    if (!pass.plan.debug) {
      const uint32_t j = parallel.committed;
      const std::optional<SpareRun>& first = parallel.slot(j).firstRun;
      const bool forThisPass = first && j + parallel.window < parallel.groups;
      const bool forNextPass = first && j + parallel.window >= parallel.groups &&
                               parallel.pool->carried() < pass.sparesAfter;
      retireMergedRuns(pass.shape, j, forThisPass || forNextPass);
      if (forThisPass) parallel.pool->keep(j % parallel.window, *first);
      if (forNextPass) parallel.pool->carry(*first);
    }
    parallel.slot(parallel.committed) = GroupSlot{};
    ++parallel.committed;
  }
}

void runWorker(void* worker) {
  ParallelPass& parallel = *static_cast<Worker*>(worker)->parallel;
  const unsigned w = static_cast<Worker*>(worker)->w;
  const MergePass& pass = *parallel.pass;
  const JobPlan& plan = pass.plan;
  const uint32_t records = plan.recordsInBuffer / pass.workers;
  const size_t part = size_t{records} * plan.recordLength;
  // This worker's context: its part of each window, of the cache buffer, and its own cache.
  MergeMemory memory{mergeBuffers(pass.memory), part};
  for (uint8_t*& buffer : memory.buffers) buffer += w * part;
  OutputCache cache(pass.memory.cache.get() + w * part, records, plan.recordLength, plan.debug);
  for (;;) {
    uint32_t k;
    {
      std::unique_lock lock(parallel.mutex);
      parallel.freed.wait(lock, [&] {
        return parallel.next >= parallel.groups || parallel.next > parallel.firstFailed.load() ||
               parallel.next < parallel.committed + parallel.window;
      });
      if (parallel.next >= parallel.groups || parallel.next > parallel.firstFailed.load()) break;
      k = parallel.next++;
    }
    const Cancel cancel{&parallel.firstFailed, k};
    // The workers take their outputs' pages side by side already: one reader each.
    const MergeContext context{plan, pass.runs, memory, cache, cancel, parallel.pool, 1};
    GroupState outcome = GroupState::Done;
    JobEnd end;
    bool outputMade = false;
    MergeResult result;
    try {
      GroupMerge merge({pass.shape, k, k % parallel.window}, context);
      outputMade = true;
      result = merge.run();
    } catch (const JobEnd& failure) {
      outcome = GroupState::Failed;
      end = failure;
    } catch (const MergeCancelled&) {
      outcome = GroupState::Cancelled;
    }
    std::lock_guard lock(parallel.mutex);
    GroupSlot& slot = parallel.slot(k);
    slot.state = outcome;
    slot.outputMade = outputMade;
    slot.firstRun = result.firstRun;
    if (outcome == GroupState::Failed) {
      slot.end = end;
      if (k < parallel.firstFailed.load()) parallel.firstFailed.store(k);
    }
    commitFinished(parallel);
    parallel.freed.notify_all();
  }
}

// A failure that the same groups may not meet one at a time: a disk full of blocks or of
// inodes, or a file-size limit, met by a write or by a create, which the partial outputs of
// several groups may have caused; or the descriptors of several groups' files, more than the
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
  ParallelPass parallel;
  Worker workers[kMaxWorkers];
  SysThread threads[kMaxWorkers];  // last, so that they are joined before the rest goes
};

}  // namespace

unsigned workersFor(const JobPlan& plan, const PassShape& shape) {
  // A worker's part of each buffer holds a record for each window cut from it (group_merge.h).
  const uint32_t windowsInA = shape.fanIn / 2 + shape.fanIn % 2;
  const uint64_t wanted = std::min<uint64_t>(
      {plan.budget.mergeWorkers, shape.groups(), plan.recordsInBuffer / windowsInA, kMaxWorkers});
  if (wanted < 2) return 1;
  // Each worker holds the files of one merge open, from the descriptors still free: the
  // standard streams, the directory's lock and whatever the caller left open are in use already.
  const uint64_t files = shape.filesPerMerge();
  const uint64_t workers = std::min<uint64_t>(wanted, sysFreeDescriptors(files * wanted) / files);
  return workers < 2 ? 1 : static_cast<unsigned>(workers);
}

uint32_t mergeInParallel(const MergePass& pass, SparePool& pool) {
  // Without the memory for the pass or any thread, the one-worker merge takes all the groups.
  const std::unique_ptr<PassWithThreads> threads(new (std::nothrow) PassWithThreads);
  if (threads == nullptr) return 0;
  ParallelPass& parallel = threads->parallel;
  parallel.pass = &pass;
  parallel.pool = &pool;
  parallel.groups = pass.shape.groups();
  parallel.window = kWindowPerWorker * pass.workers;
  pool.openSlots(parallel.window);
  unsigned started = 0;
  for (; started < pass.workers; ++started) {
    threads->workers[started] = {&parallel, started};
    // No more threads to be had: the ones started take all the groups between them.
    if (!threads->threads[started].start(runWorker, &threads->workers[started])) break;
  }
  for (unsigned w = 0; w < started; ++w) threads->threads[w].join();
  // The spares for the next pass first: the others go first when the pool is cut down.
  pool.endPass();
  if (started == 0) return 0;
  if (parallel.committed == parallel.groups) return parallel.groups;

  // Group f failed; every group before it is committed. Later groups leave nothing of theirs.
  const uint32_t f = parallel.committed;
  const uint32_t g = pass.shape.generation;
  for (uint32_t k = f + 1; k < parallel.next; ++k) {
    if (parallel.slot(k).outputMade) removeRun(g + 1, PassShape::outputIndex(k));
  }
  // Every group before the first failed one ran to its end, so f is that failed group.
  assert(parallel.slot(f).state == GroupState::Failed);
  const JobEnd end = parallel.slot(f).end;
  if (!lackOfRoom(end)) throw end;
  if (parallel.slot(f).outputMade) removeRun(g + 1, PassShape::outputIndex(f));
  return f;
}
