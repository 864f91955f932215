// How a job ends: the table of error codes and their messages, `finishRun` and `failOnFile`,
// which end the job on success and failure alike by throwing one `JobEnd`, and
// `reportJobEnd`, which prints it once it has been caught. Nothing here closes or removes a
// file: after a failure every temporary file stays on disk as it is. The job's files and work
// memory are owned by objects on its stack, so the unwinding on the way to `main` closes and
// releases them, before the result line is printed.
//
// This is the bottom layer beside the platform: the checked operations, the sort, the DBF
// assembly and the driver all end the job here, so it depends on nothing of theirs.
//
// Example: a run file that cannot be created. failOnFile("~ZAT1.2", CreateFailed, EACCES)
// throws; the split's file handles and the work buffers are let go on the way up; main
// catches the JobEnd and reportJobEnd prints an empty line, "~ZAT1.2: Permission denied" on
// standard error, "! ERROR: Error create file" and the elapsed time; the status is 1.
#pragma once

#include <cstdint>
#include <string>

enum class ErrorCode : int {
  Success = 0,
  CreateFailed = 1,
  OpenFailed = 2,
  NoMemory = 3,
  ReadFailed = 4,
  WriteFailed = 5,
  RenameFailed = 6,
  InvalidArgument = 7,
  MissingLength = 8,
  IncompatibleArgs = 9,
  MissingInputName = 10,
  FieldNotFound = 11,
  Aborted = 12,
};

// The message printed after "! ERROR: " (nothing for Success).
const char* errorMessage(ErrorCode code);

// Hundredths of a second between two clock readings, as "minutes:seconds" with the
// seconds in two digits and the minutes not reduced modulo 60 (6543 -> "1:05").
std::string formatElapsed(uint32_t startTime, uint32_t endTime);

// Ends the job with `code` as its exit status: throws the JobEnd that `main` reports. Nothing
// is printed until the JobEnd reaches the one place that reports it, after the job's stack
// (its files and memory) is gone.
[[noreturn]] void finishRun(ErrorCode code);

// The same for a refusal of the command line or the settings (codes 7 to 11), with a line on
// standard error that says which argument broke which rule: "zat: " and `why`, written after
// the console lines before it and before the result line. Standard output is as with
// finishRun.
[[noreturn]] void refuseArgument(ErrorCode code, const std::string& why);

// Writes "zat: " and `line` on standard error, after whatever standard output holds: a remark
// on a job that goes on (an argument ignored, input bytes left out).
void remarkOnJob(const std::string& line);

// The same with a report: an empty line on standard output, then "name: reason" (or the
// reason alone when `name` is empty) on standard error, then the result line.
[[noreturn]] void failOnFile(const std::string& name, ErrorCode code, const char* reason);

// The same, with the system's text for `savedErrno` as the reason.
[[noreturn]] void failOnFile(const std::string& name, ErrorCode code, int savedErrno);

// How a job ends: thrown by finishRun and failOnFile, on whichever thread they are called,
// and caught once. On the main thread `main` (or a fuzz harness) catches it and reports it;
// a worker thread of the split or the merge catches it in its loop and hands it to the main
// thread, which decides (in the order one thread would have met them) which ending it rethrows.
struct JobEnd {
  ErrorCode code = ErrorCode::Success;
  std::string name;       // the file named in the report; empty with finishRun
  std::string reason;     // the report's text, or refuseArgument's rule; empty with finishRun
  int error = 0;          // errno of the failed call, when the reason is the system's text
  bool reported = false;  // from failOnFile (a report line), not finishRun
};

// Prints the ending: for a failOnFile its report line (printReportLine), then the result line
// and the time elapsed since `startTime` (clockHundredths, taken by whoever started the job).
// Returns the exit status, the error code.
int reportJobEnd(const JobEnd& end, uint32_t startTime);
// For a failOnFile: an empty line on standard output, then the report line on standard error;
// for a refuseArgument its line on standard error; nothing for a finishRun.
void printReportLine(const JobEnd& end);
