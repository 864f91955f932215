// How a job ends: the table of error codes and their messages, `finishRun` (the one way out
// of the process, on success and failure alike) and `failOnFile` (the report of a failed
// file or memory operation). Neither closes or removes a file: after a failure every
// temporary file stays on disk as it is.
//
// This is the bottom layer beside the platform: the checked operations, the sort, the DBF
// assembly and the driver all end the job here, so it depends on nothing of theirs. The work
// memory it releases is whatever the allocator still holds (sysReleaseAllBlocks).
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

// Takes the start time of the job, from which finishRun measures the elapsed time.
void markStartTime();

// Releases the work memory, prints the result line and the elapsed time, and exits with
// `code` as the status. Safe at any stage after the start time has been taken.
[[noreturn]] void finishRun(ErrorCode code);

#ifdef ZAT_FUZZING
// Fuzz builds only: finishRun throws this instead of ending the process, so that one process
// can run job after job. The program itself never catches it.
struct RunEnded {
  ErrorCode code;
};
#endif

// Prints an empty line on standard output, then "name: reason" (or the reason alone when
// `name` is empty) on standard error, then finishes with `code`.
[[noreturn]] void failOnFile(const std::string& name, ErrorCode code, const char* reason);

// The same, with the system's text for `savedErrno` as the reason.
[[noreturn]] void failOnFile(const std::string& name, ErrorCode code, int savedErrno);

// How a job would have ended on a worker thread of the merge, which must not end the process
// itself: the main thread decides, in pair order, which ending it reports (`reportJobEnd`).
struct JobEnd {
  ErrorCode code = ErrorCode::Success;
  std::string name;       // the file named in the report; empty with finishRun
  std::string reason;     // the report's text; empty with finishRun
  int error = 0;          // errno of the failed call, when the reason is the system's text
  bool reported = false;  // from failOnFile (a report line), not finishRun
};

// While a JobEndTrap lives on a thread, finishRun and failOnFile called on that thread print
// nothing and end nothing: they throw the JobEnd instead.
class JobEndTrap {
 public:
  JobEndTrap();
  ~JobEndTrap();
  JobEndTrap(const JobEndTrap&) = delete;
  JobEndTrap& operator=(const JobEndTrap&) = delete;
};

// Ends the job as the trapped call would have: through failOnFile or finishRun.
[[noreturn]] void reportJobEnd(const JobEnd& end);
