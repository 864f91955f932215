// The shape of a merge pass, named once: how many runs one merge takes (the fan-in), the
// groups of runs a pass merges, which runs make a group and where its output goes, what is
// carried over, how many runs the next pass starts from, and how many files a merge holds.
//
// Pass g reads the runs of generation g and writes those of generation g + 1. Group k (from
// 0) is runs kFanIn x k + 1 .. kFanIn x (k + 1) and merges into run k + 1 of the next
// generation; a last run that makes no whole group is renamed to the next free index instead.
// With a fan-in of 2 a group is a pair, and only an odd count carries a run over.
//
// Example: 5 runs. Groups 0 and 1 are runs 1-2 and 3-4, into ~ZAT2.1 and ~ZAT2.2; run 5 is
// carried over to ~ZAT2.3; the next pass starts from 3 runs, the one after from 2, then 1.
//
// Run i of generation g holds the records of runs (i - 1) x kFanIn^(g-1) + 1 to
// i x kFanIn^(g-1) of generation 1, those that exist (sort/run_lengths.h).
#pragma once

#include <cstdint>

// Runs one merge takes. The record loop of a merge (sort/merge_pair.cpp) merges two.
inline constexpr uint32_t kFanIn = 2;
// Files a merge holds open at once: its runs and its output.
inline constexpr unsigned kFilesPerMerge = kFanIn + 1;

struct PassShape {
  uint32_t generation;  // g, read by the pass; its outputs are of generation g + 1
  uint32_t runCount;    // runs of generation g

  // Groups the pass merges.
  uint32_t groups() const { return runCount / kFanIn; }
  // The index in generation g of group k's first run; its runs follow it.
  static uint32_t firstRun(uint32_t k) { return kFanIn * k + 1; }
  // The index in generation g + 1 of group k's output.
  static uint32_t outputIndex(uint32_t k) { return k + 1; }
  // Whether the last run makes no group and is carried over, from index runCount to
  // carriedTarget() of generation g + 1.
  bool carries() const { return runCount % kFanIn != 0; }
  uint32_t carriedTarget() const { return groups() + 1; }
  // The pass after this one.
  PassShape next() const { return {generation + 1, groups() + (carries() ? 1 : 0)}; }
};
