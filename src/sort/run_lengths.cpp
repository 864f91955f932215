/*
 * Works out the size of a run in any generation without a table of sizes: full chunks for the
 * first-generation runs it covers, less the difference of two running sums of missing records.
 */
#include "sort/run_lengths.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

#include "io/termination.h"

RunLengths::RunLengths(uint32_t recordsInBuffer, uint32_t recordLength, uint32_t fanIn)
    : full_(recordsInBuffer), recordLength_(recordLength), fanIn_(fanIn) {
  assert(fanIn >= 2);
}

void RunLengths::add(uint64_t records) {
  assert(records <= full_);
  ++count_;
  if (records == full_) return;
  try {
    shortRuns_.push_back(count_);
    // A running sum: runs of 10, 10, 5 and 0 records, 10 being full, store 5, then 15.
    lackedBefore_.push_back(lacking() + (full_ - records));
  } catch (const std::bad_alloc&) {
    failOnFile("", ErrorCode::NoMemory, ENOMEM);
  }
}

uint64_t RunLengths::lackingUpTo(uint32_t last) const {
  // The entry before the first short run past `last` holds the sum.
  const auto end = std::upper_bound(shortRuns_.begin(), shortRuns_.end(), last);
  return end == shortRuns_.begin()
             ? 0
             : lackedBefore_[static_cast<size_t>(end - shortRuns_.begin()) - 1];
}

uint64_t RunLengths::bytes(uint32_t g, uint32_t i) const {
  assert(g >= 1 && i >= 1);
  // Runs of generation 1 in one of generation g: fanIn^(g - 1), as far as it matters (below
  // 2^64: span < count_ < 2^32 before each step).
  uint64_t span = 1;
  for (uint32_t k = 1; k < g && span < count_; ++k) span *= fanIn_;
  const uint64_t first = (i - 1) * span + 1;
  // The last group may be incomplete: of 5 runs at fan-in 2, run 3 of generation 2 covers only run
  // 5.
  const uint64_t last = std::min<uint64_t>(uint64_t{i} * span, count_);
  assert(first <= last);
  const uint64_t records =
      (last - first + 1) * full_ -
      (lackingUpTo(static_cast<uint32_t>(last)) - lackingUpTo(static_cast<uint32_t>(first - 1)));
  return records * recordLength_;
}
