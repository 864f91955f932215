// The progress line: one line on standard error, kept up to date while a job splits its input
// and merges its runs, when standard error is a terminal.
//
// Order of calls: the driver makes one `ProgressLine` for the job; each phase begins with
// progressPhase (the split, then each merge pass), and the sort bumps the count of the phase
// with progressAdvance where a chunk has been read or an output buffer written. A thread of
// the line's own draws it four times a second at most, from the count and the time the phase
// has run: the part done, the rate and the time left. The hot loops pay one relaxed atomic
// addition per chunk or buffer, nothing else.
//
// The console writer (io/console.h) erases the line before it writes a console line and keeps
// the line from being drawn until that line is whole, so the console reads as it would without
// it; the line comes back at the next refresh. The line is off when standard error is no
// terminal, when ZAT_PROGRESS is "0", and when the console writer could not be installed: then
// nothing at all is written for it.
//
// Example: 10 million records of 100 bytes on a terminal. During the split the line reads
//   zat: split 41% (4100000 of 10000000 records), 2.1 M records/s, 0:02 left
// and during the first pass "zat: merge of 977 runs 12% (...)". It is erased before each
// "> Split on" line and for good when the merge is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The bytes the running phase has done: bumped by the sort, read by the refresh thread.
extern std::atomic<uint64_t> progressDone;

// Counts `bytes` more done in the running phase. Safe on any thread; costs one relaxed add.
inline void progressAdvance(uint64_t bytes) {
  progressDone.fetch_add(bytes, std::memory_order_relaxed);
}

// Begins a phase named `name` of `totalBytes`, counted from 0; the line shows records of
// `recordBytes` each. Nothing when no ProgressLine is showing.
void progressPhase(const std::string& name, uint64_t totalBytes, uint32_t recordBytes);

// The line of one job: on from construction (when standard error is a terminal, ZAT_PROGRESS
// is not "0" and `consoleInstalled`, the console writer that erases it, sysConsoleInstalled)
// until it is let go, which erases it.
class ProgressLine {
 public:
  explicit ProgressLine(bool consoleInstalled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Erases the line and stops its thread; nothing is drawn after.
  void end();
};

// For the console writer: erases the line if it is shown and holds it off until the matching
// progressConsoleDone. `lineEnds` says whether the text written ended its line.
void progressConsoleBegin();
void progressConsoleDone(bool lineEnds);
