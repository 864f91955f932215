// Threads of the program's own, and the one way it runs work over ranges side by side.
//
// `SysThread` is a thread with a stack of the program's own size. `fanOut(parts, body)` runs
// body(0) .. body(parts - 1): range 0 on the calling thread, each other range on a thread of
// its own, started before range 0 runs, and returns once every range is done, so a body may
// use the caller's locals. A range whose thread cannot be had runs on the calling thread at
// once: a fan-out always does all of its work, at worst on one thread.
//
// A body that returns bool says whether its range ran to its end (a read that found the end
// of its file, or failed, did not). fanOut then returns the first range, in range order, that
// did not, or `parts` when all did: where one thread going through the ranges in order would
// have stopped. The ranges after it ran too, and the caller drops what they did.
//
// Example: a read of 64 MiB by 4 threads (sysReadSpread) is 4 ranges of 16 MiB; range 0 is
// read here, ranges 1 to 3 on 3 threads. The file ends in range 2: fanOut returns 2, and the
// read returns ranges 0 and 1 and what range 2 found; range 3 found nothing.
#pragma once

#include <pthread.h>

#include <cassert>
#include <cstddef>
#include <type_traits>

// Stack of every thread the program starts. The caller's stack limit (ulimit -s) is what a
// new thread gets by default, so a small limit would shrink the workers' stacks with it; this
// size is the program's own. Nothing large lives on any stack (tables belong to the work
// memory), so a worker's deepest path (a merge that fails and reports it) needs a few KiB; the
// rest is room for the sanitizer builds.
constexpr size_t kThreadStackBytes = size_t{1} << 20;

// A thread of the program's own, with a stack of kThreadStackBytes. Joined when its owner lets
// go of it; it never moves, since the thread may refer to it.
class SysThread {
 public:
  SysThread() = default;
  SysThread(const SysThread&) = delete;
  SysThread& operator=(const SysThread&) = delete;
  ~SysThread() { join(); }

  // Runs body(argument) on a new thread. False (errno set) when the system has no thread to
  // give; body is then not run. An exception must not leave body.
  // Requires: not started, or joined since.
  bool start(void (*body)(void*), void* argument);
  bool started() const { return started_; }
  // Waits for the thread to end; nothing when none was started.
  void join();

 private:
  static void* run(void* self);

  void (*body_)(void*) = nullptr;
  void* argument_ = nullptr;
  pthread_t id_{};
  bool started_ = false;
};

// The most ranges one fan-out runs: its threads are kept on the caller's stack. The budget's
// counts of threads for a fan-out stay within it (job/plan.h).
constexpr unsigned kMaxFanOut = 16;

// Runs body(k) for every k in [0, parts), as the header says. Returns `parts`, or, for a body
// that returns bool, the first range whose body returned false.
// Requires: 1 <= parts <= kMaxFanOut; an exception must not leave body.
template <class Body>
unsigned fanOut(unsigned parts, Body&& body) {
  using Result = std::invoke_result_t<Body&, unsigned>;
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, bool>,
                "a range's body returns nothing, or whether it ran to its end");
  assert(parts >= 1 && parts <= kMaxFanOut);
  struct Range {
    std::remove_reference_t<Body>* body;
    unsigned k;
    bool whole;
    static void run(void* range) {
      auto& r = *static_cast<Range*>(range);
      if constexpr (std::is_void_v<Result>) {
        (*r.body)(r.k);
      } else {
        r.whole = (*r.body)(r.k);
      }
    }
  };
  Range ranges[kMaxFanOut];
  SysThread threads[kMaxFanOut];
  for (unsigned k = 0; k < parts; ++k) ranges[k] = {&body, k, true};
  for (unsigned k = 1; k < parts; ++k) {
    if (!threads[k].start(Range::run, &ranges[k])) Range::run(&ranges[k]);
  }
  Range::run(&ranges[0]);
  for (unsigned k = 1; k < parts; ++k) threads[k].join();
  for (unsigned k = 0; k < parts; ++k) {
    if (!ranges[k].whole) return k;
  }
  return parts;
}
