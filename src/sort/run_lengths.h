// The lengths of the job's runs as the job wrote them, so that a merge can tell a run that
// another process has cut, grown or replaced since (sort/group_merge.h).
//
// The split writes full chunks of `recordsInBuffer` records, and a shorter run only where the
// input's end was met (usually the last run, or the last two with an empty one after them). So
// only the runs of the split that are not full are noted, with how many records they lack;
// every other run's length follows from the chunk. A run of a later generation holds the
// records of a range of the split's runs (PassShape::heldBy, sort/pass_shape.h).
//
// Example: 25 records of 100 bytes at /B10 give runs of 10, 10, 5 and 0 records (the input
// ended inside run 3): runs 3 and 4 are noted as lacking 5 and 10. ~ZAT2.2 holds runs 3 and 4
// of generation 1, 500 bytes; ~ZAT3.1 all four, 2500 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "sort/pass_shape.h"

class RunLengths {
 public:
  // Runs of `recordLength`-byte records, a full one `recordsInBuffer` records long.
  RunLengths(uint32_t recordsInBuffer, uint32_t recordLength);

  // Notes the next run of the split, of `records` records. Code 3 when the note cannot be had.
  // Requires: records <= recordsInBuffer.
  void add(uint64_t records);

  // Runs of generation 1.
  uint32_t count() const { return count_; }
  // Bytes of the run that holds the split's runs `held`. Requires: 1 <= first <= last <= count().
  uint64_t bytes(const SplitRuns& held) const;
  // Bytes of run i of the generation `shape` reads. Requires: i >= 1, the run exists.
  uint64_t bytes(const PassShape& shape, uint32_t i) const {
    return bytes(shape.heldBy(i, count_));
  }
  // Bytes of all runs: those of the run that holds every record.
  uint64_t total() const { return (uint64_t{count_} * full_ - lacking()) * recordLength_; }

 private:
  // Records that the runs of generation 1 from 1 to `last` lack to be full.
  uint64_t lackingUpTo(uint32_t last) const;
  uint64_t lacking() const { return lackedBefore_.empty() ? 0 : lackedBefore_.back(); }

  uint64_t full_;                       // records of a full run
  uint32_t recordLength_;               // bytes of a record
  uint32_t count_ = 0;                  // runs of generation 1
  std::vector<uint32_t> shortRuns_;     // indexes of the runs that are not full, ascending
  std::vector<uint64_t> lackedBefore_;  // records lacked up to and including shortRuns_[k]
};
