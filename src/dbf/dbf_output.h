// DBF output assembly: turns the sorted records that the merge left in `outputName` into a
// DBF table again. The table is built in "~ZAT.0": the input's header area (secured before
// the sort) with the record count at offset 4 set to the number of sorted records, then the
// records, and nothing after them (no end-of-file byte). "~ZAT.0" then replaces `outputName`
// in one rename. After a failed rename the finished table stays in "~ZAT.0".
#pragma once

#include <string>

inline constexpr const char* kDbfWorkName = "~ZAT.0";

void assembleDbfOutput(const std::string& outputName);
