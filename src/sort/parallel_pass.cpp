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
#include <span>

#include "io/platform.h"
#include "io/termination.h"
#include "io/threads.h"
#include "sort/group_merge.h"
#include "sort/output_cache.h"
#include "sort/run_recycling.h"

namespace {

// Groups a worker may have in flight ahead of the first unfinished one, at most.
constexpr unsigned kRingPerWorker = 2;

enum class GroupState : uint8_t { Unfinished, Done, Failed, Cancelled };

struct GroupSlot {
  GroupState state = GroupState::Unfinished;
  bool outputMade = false;
  std::optional<SpareRun> firstRun;  // the group's first run, when its commit may keep it
  JobEnd end;
};

// What the workers of one pass share.
//
// Which spare a group's output is written over depends on its number alone, never on the
// order in which the workers get there, so that a job makes the same calls whatever the
// threads do: group k takes the spare in slot k % ring of the pool, which holds for the
// first `ring` groups the spares the pass before left, and for every later group the first
// run of group k - ring, committed before group k may start. One worker has a ring of one:
// each group takes the spare of the one before it.
struct ParallelPass {
  const MergePass* pass = nullptr;
  SparePool* pool = nullptr;
  unsigned workers = 1;
  uint32_t groups = 0;
  uint32_t ring = 0;              // groups started and not yet committed, at most
  std::mutex mutex;               // guards everything below but firstFailed, and the pool's
                                  // keep and carry
  std::condition_variable freed;  // a group was committed, or one failed
  uint32_t next = 0;              // the next group to start
  uint32_t committed = 0;         // groups whose inputs are removed
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  std::span<GroupSlot> slots;  // group k in slot k % ring

  GroupSlot& slot(uint32_t k) { return slots[k % ring]; }
};

// What a worker is given: its pass and its number.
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
    if (!pass.plan.debug) {  // every run stays
      const uint32_t j = parallel.committed;
      const std::optional<SpareRun>& first = parallel.slot(j).firstRun;
      // A later merge takes it: one of this pass, or one of the first of the next.
      const bool forThisPass = first && j + parallel.ring < parallel.groups;
      const bool forNextPass = first && j + parallel.ring >= parallel.groups &&
                               parallel.pool->carried() < pass.sparesAfter;
      retireMergedRuns(pass.shape, j, forThisPass || forNextPass);
      if (forThisPass) parallel.pool->keep(j % parallel.ring, *first);
      if (forNextPass) parallel.pool->carry(*first);
    }
    parallel.slot(parallel.committed) = GroupSlot{};
    ++parallel.committed;
  }
}

// A failure other than a JobEnd ends the process, on any thread, as it always did.
void runWorker(void* worker) noexcept {
  ParallelPass& parallel = *static_cast<Worker*>(worker)->parallel;
  const unsigned w = static_cast<Worker*>(worker)->w;
  const MergePass& pass = *parallel.pass;
  const JobPlan& plan = pass.plan;
  const uint32_t records = plan.recordsInBuffer / parallel.workers;
  const size_t part = size_t{records} * plan.recordLength;
  // This worker's context: its part of each buffer, of the cache buffer, and its own cache.
  MergeMemory memory{mergeBuffers(pass.memory), part};
  for (uint8_t*& buffer : memory.buffers) buffer += w * part;
  OutputCache cache(pass.memory.cache.get() + w * part, records, plan.recordLength, plan.debug);
  // Several workers take their outputs' pages side by side already: one reader each.
  const unsigned pageThreads = parallel.workers == 1 ? plan.budget.ioThreads : 1;
  for (;;) {
    uint32_t k;
    {
      std::unique_lock lock(parallel.mutex);
      parallel.freed.wait(lock, [&] {
        return parallel.next >= parallel.groups || parallel.next > parallel.firstFailed.load() ||
               parallel.next < parallel.committed + parallel.ring;
      });
      if (parallel.next >= parallel.groups || parallel.next > parallel.firstFailed.load()) break;
      k = parallel.next++;
    }
    // With one worker no group before k is unfinished, so the token never fires.
    const Cancel cancel{&parallel.firstFailed, k};
    const MergeContext context{plan, pass.runs, memory, cache, cancel, parallel.pool, pageThreads};
    GroupState outcome = GroupState::Done;
    JobEnd end;
    bool outputMade = false;
    MergeResult result;
    try {
      GroupMerge merge({pass.shape, k, k % parallel.ring}, context);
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

// The slots and threads of a pass of several workers. On the heap: the slots alone are some
// KiB, and the stack is the caller's, of any size.
struct WorkerThreads {
  std::array<GroupSlot, size_t{kMaxMergeWorkers} * kRingPerWorker> slots;
  Worker workers[kMaxMergeWorkers];
  SysThread threads[kMaxMergeWorkers];  // last, so that they are joined before the rest goes
};

// Runs the pass's workers: worker 0 here, the others on threads. Returns false, having merged
// nothing, when no thread could be started for them.
bool runWorkers(ParallelPass& parallel, WorkerThreads& threads) {
  unsigned started = 0;
  for (unsigned w = 1; w < parallel.workers; ++w) {
    threads.workers[w] = {&parallel, w};
    // No more threads to be had: the ones started and this one take all the groups.
    if (!threads.threads[w].start(runWorker, &threads.workers[w])) break;
    ++started;
  }
  if (started > 0) {
    threads.workers[0] = {&parallel, 0};
    runWorker(&threads.workers[0]);
  }
  for (unsigned w = 1; w <= started; ++w) threads.threads[w].join();
  return started > 0;
}

}  // namespace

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

unsigned workersFor(const JobPlan& plan, const PassShape& shape) {
  assert(plan.budget.mergeWorkers <= kMaxMergeWorkers);
  // A worker's part of each buffer holds a record for each window cut from it (group_merge.h).
  const uint64_t wanted = std::min<uint64_t>(
      {plan.budget.mergeWorkers, shape.groups(), plan.recordsInBuffer / windowsInA(shape.fanIn)});
  if (wanted < 2) return 1;
  // Each worker holds the files of one merge open, from the descriptors still free: the
  // standard streams, the directory's lock and whatever the caller left open are in use already.
  const uint64_t files = shape.filesPerMerge();
  const uint64_t workers = std::min<uint64_t>(wanted, sysFreeDescriptors(files * wanted) / files);
  return workers < 2 ? 1 : static_cast<unsigned>(workers);
}

uint32_t mergeGroups(const MergePass& pass, uint32_t first, unsigned workers, SparePool& pool) {
  assert(workers >= 1 && workers <= kMaxMergeWorkers);
  // One spare at a time. After a pass of several workers this also drops the spares they
  // carried beyond the first, which the next pass's first merges could have taken: only time
  // lost.
  if (workers == 1) pool.trimTo(1);
  std::unique_ptr<WorkerThreads> threads;
  GroupSlot single;
  ParallelPass parallel;
  parallel.pass = &pass;
  parallel.pool = &pool;
  parallel.workers = workers;
  parallel.groups = pass.shape.groups();
  parallel.ring = kRingPerWorker * workers;
  parallel.next = first;
  parallel.committed = first;
  if (workers == 1) {
    parallel.ring = 1;
    parallel.slots = std::span(&single, 1);
  } else {
    // Without the memory for the workers, one worker takes the pass.
    threads.reset(new (std::nothrow) WorkerThreads);
    if (threads == nullptr) return first;
    parallel.slots = std::span(threads->slots).first(parallel.ring);
  }
  pool.openSlots(parallel.ring);
  bool ran = true;
  if (workers == 1) {
    Worker only{&parallel, 0};
    runWorker(&only);
  } else {
    ran = runWorkers(parallel, *threads);
  }
  // The spares for the next pass first: the others go first when the pool is cut down.
  pool.endPass();
  if (!ran) return first;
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
  if (workers == 1 || !lackOfRoom(end)) throw end;
  if (parallel.slot(f).outputMade) removeRun(g + 1, PassShape::outputIndex(f));
  return f;
}
