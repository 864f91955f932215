// The shape of a merge pass, named once: how many runs one merge takes (the fan-in), the
// groups of runs a pass merges, which runs make a group and where its output goes, what is
// carried over, how many runs the next pass starts from, and how many files a merge holds.
//
// Pass g reads the runs of generation g and writes those of generation g + 1. With a fan-in of
// F, group k (from 0) is runs F x k + 1 .. F x (k + 1) (the last group as far as there are
// runs) and merges into run k + 1 of the next generation; a last run alone is renamed to the
// next free index instead. With a fan-in of 2 (the default) a group is a pair, and only an odd
// count carries a run over.
//
// Example: 5 runs. Groups 0 and 1 are runs 1-2 and 3-4, into ~ZAT2.1 and ~ZAT2.2; run 5 is
// carried over to ~ZAT2.3; the next pass starts from 3 runs, the one after from 2, then 1.
// With /M3, 8 runs: groups 1-3, 4-6 and 7-8 into ~ZAT2.1 to ~ZAT2.3, nothing carried; then
// one group of 3.
//
// Run i of generation g holds the records of runs (i - 1) x F^(g-1) + 1 to i x F^(g-1) of
// generation 1, those that exist, whether it was merged or carried over (sort/run_lengths.h).
// Example: at /M3 ~ZAT3.2 holds runs 10 to 18 of the split, or 10 to 12 when the split made 12.
#pragma once

#include <cstdint>

// Runs `first` to `last` of generation 1, those one run of a later generation holds.
struct SplitRuns {
  uint64_t first;
  uint64_t last;
};

struct PassShape {
  uint32_t generation;  // g, read by the pass; its outputs are of generation g + 1
  uint32_t runCount;    // runs of generation g
  uint32_t fanIn;       // runs one merge takes at most: kDefaultFanIn, or more with /M
                        // (job/plan.h)

  // Groups the pass merges: the whole groups, and a last one of at least two runs.
  uint32_t groups() const { return runCount / fanIn + (runCount % fanIn >= 2 ? 1 : 0); }
  // The index in generation g of group k's first run; its runs follow it.
  uint32_t firstRun(uint32_t k) const { return fanIn * k + 1; }
  // The runs of group k: fanIn, or fewer in the last group.
  uint32_t groupSize(uint32_t k) const {
    const uint32_t left = runCount - fanIn * k;
    return left < fanIn ? left : fanIn;
  }
  // The index in generation g + 1 of group k's output.
  static uint32_t outputIndex(uint32_t k) { return k + 1; }
  // Whether the last run makes no group and is carried over, from index runCount to
  // carriedTarget() of generation g + 1.
  bool carries() const { return runCount % fanIn == 1; }
  uint32_t carriedTarget() const { return groups() + 1; }
  // The pass after this one.
  PassShape next() const { return {generation + 1, groups() + (carries() ? 1 : 0), fanIn}; }
  // Files a merge of the pass holds open at once at most: its runs and its output.
  uint64_t filesPerMerge() const { return filesOfMerge(runCount < fanIn ? runCount : fanIn); }
  // Files a merge of `runs` runs holds open: the runs and the output.
  static uint64_t filesOfMerge(uint64_t runs) { return runs + 1; }

  // The runs of generation 1 that run i of generation g holds, of the `splitRuns` the split
  // made. Requires: i >= 1, the run exists.
  SplitRuns heldBy(uint32_t i, uint32_t splitRuns) const {
    // F^(g - 1) as far as it matters: below 2^64, since span < splitRuns < 2^32 before each step.
    uint64_t span = 1;
    for (uint32_t k = 1; k < generation && span < splitRuns; ++k) span *= fanIn;
    const uint64_t last = uint64_t{i} * span;
    return {(i - 1) * span + 1, last < splitRuns ? last : splitRuns};
  }
};
