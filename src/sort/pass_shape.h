// The shape of a merge pass: which runs each merge of the pass takes, where its output goes,
// and what is carried over, for a fan-in of k runs a merge (2, or more with /M).
//
// Pass g over r runs: merge j (from 0) takes runs kj + 1 .. min(k(j + 1), r) of generation g
// into run j + 1 of generation g + 1. A last group of one run is not merged: it is carried
// over by a rename to the next index of generation g + 1. The pass leaves ceil(r / k) runs,
// and run i of generation g holds runs (i - 1) k^(g-1) + 1 .. i k^(g-1) of generation 1 (those
// that exist), whether it was merged or carried over.
//
// Example, k = 3, 7 runs: ~ZAT1.1-3 -> ~ZAT2.1, ~ZAT1.4-6 -> ~ZAT2.2, ~ZAT1.7 renamed to
// ~ZAT2.3; then ~ZAT2.1-3 -> ~ZAT3.1. With k = 2 these are the pairs of the two-way merge.
#pragma once

#include <cstdint>

// One merge of a pass: runs first .. first + count - 1 of generation g into run `output` of
// generation g + 1.
struct MergeGroup {
  uint32_t g = 0;
  uint32_t first = 0;   // the first run, counted from 1
  uint32_t count = 0;   // runs merged, 2 .. fanIn
  uint32_t output = 0;  // the output's index in generation g + 1
};

struct PassShape {
  uint32_t g;         // the generation the pass reads
  uint32_t runCount;  // runs of generation g
  uint32_t fanIn;     // runs a merge takes at most, >= 2

  // Merges of the pass: the groups of at least two runs.
  uint32_t merges() const { return runCount / fanIn + (runCount % fanIn >= 2 ? 1 : 0); }
  // Whether the last run goes over by a rename.
  bool carriesLast() const { return runCount % fanIn == 1; }
  // Runs the pass leaves.
  uint32_t nextRunCount() const { return runCount / fanIn + (runCount % fanIn != 0 ? 1 : 0); }
  // Merge j of the pass, from 0. Requires: j < merges().
  MergeGroup group(uint32_t j) const {
    const uint32_t first = j * fanIn + 1;
    const uint32_t left = runCount - first + 1;
    return {g, first, left < fanIn ? left : fanIn, j + 1};
  }
  // Files a merge holds open at most: its runs and its output.
  uint32_t filesPerMerge() const { return (runCount < fanIn ? runCount : fanIn) + 1; }
};
