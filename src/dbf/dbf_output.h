// DBF output assembly: turns the sorted records of the merge's last run into a DBF table.
// The table is built in "~ZAT.0": the input's header area (secured before the sort) with the
// record count at offset 4 set to the number of sorted records, then the records, and nothing
// after them (no end-of-file byte). "~ZAT.0" then replaces `outputName` in one rename, so an
// older output stays untouched until the table is complete. After a failed rename the
// finished table stays in "~ZAT.0"; after an earlier failure the records stay in the run.
#pragma once

#include <string>

#include "dbf/dbf_header.h"
#include "job/plan.h"

inline constexpr const char* kDbfWorkName = "~ZAT.0";

// Builds the table from `header` (read by readDbfHeader; its area is released here once
// written) and the records of `sortedRun`, copied through `buffer` (the plan's chunkBytes
// long), and puts it in place of `outputName`. The run must hold the `sortedBytes` the merge
// wrote: one that is shorter or longer when it is opened or copied ends the job with code 4,
// as a run of the merge does, with the files the failure of the copy leaves.
void assembleDbfOutput(const JobPlan& plan, DbfHeader& header, const char* sortedRun,
                       uint64_t sortedBytes, const std::string& outputName, uint8_t* buffer);
