/*
 * Stores only the short runs, each with a running total of missing records, so the size of any
 * range of runs takes two binary searches instead of a sum over its runs.
 */
#include "sort/run_lengths.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

#include "io/termination.h"

RunLengths::RunLengths(uint32_t recordsInBuffer, uint32_t recordLength)
    : full_(recordsInBuffer), recordLength_(recordLength) {}

void RunLengths::add(uint64_t records) {
  assert(records <= full_);
  ++count_;
  if (records == full_) return;
  try {
    shortRuns_.push_back(count_);
    // lacking() still gives the total before this run: with 10 to a full run, runs of 5 and 0
    // store 5, then 15.
    lackedBefore_.push_back(lacking() + (full_ - records));
  } catch (const std::bad_alloc&) {
    failOnFile("", ErrorCode::NoMemory, ENOMEM);
  }
}

uint64_t RunLengths::lackingUpTo(uint32_t last) const {
  // Finds the first short run after `last`; the entry before it holds the total wanted.
  const auto end = std::upper_bound(shortRuns_.begin(), shortRuns_.end(), last);
  return end == shortRuns_.begin()
             ? 0
             : lackedBefore_[static_cast<size_t>(end - shortRuns_.begin()) - 1];
}

uint64_t RunLengths::bytes(const SplitRuns& held) const {
  assert(held.first >= 1 && held.first <= held.last && held.last <= count_);
  // Runs 3 to 4 of 10, 10, 5, 0: 2 * 10 - (15 - 0) = 5 records.
  const uint64_t records =
      (held.last - held.first + 1) * full_ - (lackingUpTo(static_cast<uint32_t>(held.last)) -
                                              lackingUpTo(static_cast<uint32_t>(held.first - 1)));
  return records * recordLength_;
}
