// Merge passes, the second step of the external sort.
//
// Pass g merges the runs of generation g two at a time (~ZATg.1 + ~ZATg.2 -> ~ZAT<g+1>.1, ...)
// and carries an odd last run over by renaming it to the next free index of generation g + 1.
// When one run is left its name is handed back: the driver renames it to `outputName`, or
// the DBF assembly builds the table from it. A job of r runs takes ceil(log2 r) passes. A merge
// has three files open: its two runs and its output. With /Mn (a wide merge) a merge takes up
// to n runs and has n + 1 files open, and r runs take ceil(log_n r) passes (sort/pass_shape.h).
//
// A pass of several pairs may merge up to W of them at once on worker threads (W follows the
// plan's processor budget), each in a W-th part of work buffers A and B and of the cache. The
// files, their bytes and the console lines are those of one pair after the other, also at a
// failure (sort/parallel_pass.h). The merge of one pair is sort/group_merge.h.
//
// Example, three runs: pass 1 merges ~ZAT1.1 and ~ZAT1.2 into ~ZAT2.1 and renames ~ZAT1.3 to
// ~ZAT2.2; pass 2 merges those into ~ZAT3.1, which holds the sorted records.
//
// Merged runs are removed, or kept for a later merge to write its output over and removed by
// the job's end at the latest (sort/run_recycling.h), except in debug mode, where every one
// stays on disk.
#pragma once

#include <cstdint>

#include "io/run_file_name.h"
#include "job/plan.h"
#include "sort/run_lengths.h"
#include "sort/work_memory.h"

// Merges in the plan's order. On return `sortedRun` names the run that holds all the sorted
// records. A run whose length is not the one in `runs` when a merge reads it (another process
// cut it, added to it or put another file in its place) ends the job with code 4 and the run's
// name: "file cut short" when shorter, else "file changed since it was written"; the files stay
// as at any failure of the merge.
// Requires: runs.count() >= 1, the runs ~ZAT1.1 .. ~ZAT1.<runs.count()> written by the split.
void mergePasses(const JobPlan& plan, WorkMemory& memory, const RunLengths& runs,
                 RunFileName& sortedRun);
