// The job driver: one sort job from start to end, in a fixed order.
//
//   startJob: standard descriptors, signal handlers, console, banner, start time;
//   runJob: command line, open the input (a regular file), [DBF: header area, field],
//   completed settings (record length, key length, record count), summary + check + pause,
//   output target check, the plan (key order, processor budget, layout, protected files),
//   work buffers A and B, cache, chunk sort (its index), split into runs, merge passes,
//   [DBF: rebuild the table], finish with code 0.
//
// Every failure ends the job on the spot through finishRun or failOnFile, whose JobEnd unwinds
// the job's stack (closing its files, releasing its memory) up to `main`, which reports it with
// the time elapsed since the start time that startJob handed it. Nothing returns an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf/dbf_header.h"
#include "io/platform.h"
#include "job/plan.h"
#include "job/settings.h"

// Readies the process for a job (no standard descriptor left closed, the abort handlers, the
// console writer) and prints the banner. Returns the job's start time (clockHundredths), from
// which its end measures the elapsed time. Ends the process at once, writing nothing, when
// /dev/null cannot be had for a closed standard descriptor.
uint32_t startJob();

// Runs the job; always ends by throwing its JobEnd (code 0 on success). `plan`, when given,
// receives the job's plan once it is built, for a harness that checks the result.
// Requires: startJob has run in this process.
[[noreturn]] void runJob(int argc, char** argv, JobPlan* plan = nullptr);

// A job as far as its plan: the settings read and completed, the input open (a regular file,
// among the plan's protected files), a DBF table's header, and the plan.
struct PreparedJob {
  SortSettings settings;
  const char* inputName = "";
  FileHandle input;
  DbfHeader header;  // DBF mode only
  JobPlan plan;
  // Lines for standard error once the job has ended 0 (remarkOnJob): arguments it read
  // otherwise than their writer may have meant, input bytes it left out.
  std::vector<std::string> remarks;
};

// How the input is opened: for update, as zat opens it, or for reading only, for a caller that
// only reads it (a file or mount without write permission is then accepted).
enum class InputAccess { ForUpdate, ReadOnly };

// The driver's steps from the command line to the plan, in its order: command line, input,
// [DBF: header, field], completed settings, summary + check + pause (none with `mayPause`
// false, as for /P), output target check, plan. Every refusal ends the job with zat's code.
void prepareJob(int argc, char** argv, bool mayPause, InputAccess access, PreparedJob& job);

// What the driver has read of the input when it completes the settings.
struct InputFacts {
  const char* name = "";
  int handle = -1;                    // the open input, for its length
  const DbfHeader* header = nullptr;  // DBF mode: the table's header
  DbfField field;                     // DBF mode: the key field, when one was named
};

// Fills in what the command line left open: a DBF table's record length and key field, the
// key length (the rest of the record from the column) and the record count (the table's
// count, or the whole records of the file). Code 4 when the input's length cannot be had.
void completeSettings(SortSettings& settings, const InputFacts& input);

// Prints the settings summary (the fan-in from `sizes`, jobSizesOf), refuses unusable settings
// with code 7 after the whole summary (with a line on standard error that names the argument and
// the rule it breaks), then pauses (or prints an empty line with /P). Returns only when the
// settings pass.
void printSettings(const SortSettings& settings, const JobSizes& sizes, const char* inputName);
