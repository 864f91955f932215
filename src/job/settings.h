// A job's settings, as the command line gives them and the driver completes them.
//
// The command-line parser fills one `SortSettings` value; the driver completes it from the
// input (record length and field of a DBF table, default key length and record count) before
// the summary, and builds the job's plan from it (job/plan.h). Nothing below the driver reads
// the settings: the sort and the DBF assembly work from the plan. The value 0 in
// `recordLength`, `keyLength` and `totalRecords` means "not given" until the driver fills in
// the defaults.
#pragma once

#include <cstdint>
#include <string>

// What the command line held beyond the settings, for the lines the job writes on standard
// error about arguments it read otherwise than their writer may have meant.
struct CommandLineRemarks {
  // The first option argument (other than /O, whose file name may hold any "/") with a "/"
  // after its first byte: most likely a path that begins with "/", taken for an option.
  const char* pathAsOption = nullptr;
  const char* ignoredName = nullptr;  // the file name nearest after the input's: not read
  unsigned ignoredNames = 0;          // file names after the input's
  bool totalGiven = false;            // /T with a number above 0
};

struct SortSettings {
  std::string outputName = "ZAT.OUT";  // /O: the rest of the argument, possibly empty
  bool debugMode = false;              // /+: trace on the console, merged runs kept
  int32_t direction = +1;              // /V negates: > 0 ascending, otherwise descending
  bool dbfMode = false;                // /D: the input is a DBF table
  uint32_t ignoreCase = 0;             // /I complements: 0 or all bits set
  bool pauseBeforeStart = true;        // /P clears: wait for a key after the summary
  uint32_t recordsInBuffer = 10240;    // /B: records per chunk and cache capacity
  uint32_t recordLength = 0;           // /R, or recordBytes of the DBF header
  uint32_t keyColumn = 0;              // /C, or the field lookup
  uint32_t keyLength = 0;              // /L; 0 = rest of the record from keyColumn
  uint32_t startRecord = 0;            // /S: first record to sort, counted from 0
  // /T, or the record count of the input. Counts of a record file come from its 64-bit
  // length, so this is wider than the option's 32-bit value.
  uint64_t totalRecords = 0;
  char fieldName[11] = {};  // /Dname: at most 10 characters, always terminated
  // /Mn: merge up to n runs at a time instead of two; n = 0 (or /M alone) lets the job choose
  // from its work memory (job/plan.h). Without /M the merge is the two-way one.
  bool wideMerge = false;
  uint32_t mergeFanIn = 0;
  CommandLineRemarks remarks;
};
