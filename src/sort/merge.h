// Merge passes, the second step of the external sort.
//
// Pass g merges the runs of generation g in groups of up to F runs, the fan-in (~ZATg.1 ..
// ~ZATg.F -> ~ZAT<g+1>.1, ...), and carries a last run that makes no group over by renaming it
// to the next free index of generation g + 1 (sort/pass_shape.h). When one run is left its
// name is handed back: the driver renames it to `outputName`, or the DBF assembly builds the
// table from it. A job of r runs takes ceil(log_F r) passes; a merge has F + 1 files open, its
// runs and its output. F is 2 without /M: pairs of runs, three files open, ceil(log2 r) passes;
// with /Mn (a wide merge) F is n.
//
// Each pass is merged by the pass engine (sort/parallel_pass.h): up to W groups at once on W
// workers (W follows the plan's processor budget), each in a W-th part of work buffers A and
// B and of the cache, or one group after the other with one worker. The files, their bytes
// and the console lines are those of one group after the other, also at a failure. The merge
// of one group is sort/group_merge.h.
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
