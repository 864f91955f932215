// Termination. Every job, also a failed one and the usage text, ends here with the result
// line and the elapsed time; the exit status is the error code.
#include "io/termination.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/platform.h"

namespace {

constexpr std::array<const char*, 13> kMessages = {
    "",
    "Error create file",
    "Error opening file",
    "No free memory",
    "Error reading file",
    "Error writing file (Disk full?)",
    "Can't rename file",
    "Invalid argument",
    "Missing argument /D or /Rn",
    "Incompatible arguments /D and /Rn",
    "Missing input filename",
    "Name of field not found",
    "Aborted by user",
};
static_assert(kMessages.size() == static_cast<size_t>(ErrorCode::Aborted) + 1,
              "one message for each error code");

uint32_t jobStartTime = 0;  // hundredths of a second, monotonic clock

}  // namespace

const char* errorMessage(ErrorCode code) {
  return kMessages[static_cast<size_t>(code)];
}

std::string formatElapsed(uint32_t startTime, uint32_t endTime) {
  const uint32_t elapsed = endTime - startTime;  // wraps like the clock itself
  const uint32_t seconds = elapsed / 100;
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu32 ":%2.2" PRIu32, seconds / 60, seconds % 60);
  return text;
}

void markStartTime() {
  jobStartTime = clockHundredths();
}

namespace {

thread_local bool trapped = false;  // a JobEndTrap lives on this thread

}  // namespace

JobEndTrap::JobEndTrap() {
  trapped = true;
}

JobEndTrap::~JobEndTrap() {
  trapped = false;
}

void reportJobEnd(const JobEnd& end) {
  if (end.reported) failOnFile(end.name, end.code, end.reason.c_str());
  finishRun(end.code);
}

void finishRun(ErrorCode code) {
  if (trapped) throw JobEnd{code, "", "", 0, false};
  // Work buffers A and B, the cache, the chunk index and the DBF header area, as far as they
  // exist; any pointer to them that is left is not used again.
  sysReleaseAllBlocks();
  const uint32_t endTime = clockHundredths();
  std::printf("%s%s\n", code == ErrorCode::Success ? "" : "! ERROR: ", errorMessage(code));
  std::printf("* Elapsed time: %s\n", formatElapsed(jobStartTime, endTime).c_str());
  std::fflush(stdout);
#ifdef ZAT_FUZZING
  throw RunEnded{code};
#else
  std::exit(static_cast<int>(code));
#endif
}

void failOnFile(const std::string& name, ErrorCode code, const char* reason) {
  if (trapped) throw JobEnd{code, name, reason, 0, true};
  std::fputs("\n", stdout);
  std::fflush(stdout);  // keep the lines in the order they were written on a terminal
  if (name.empty()) {
    std::fprintf(stderr, "%s\n", reason);
  } else {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), reason);
  }
  std::fflush(stderr);
  finishRun(code);
}

void failOnFile(const std::string& name, ErrorCode code, int savedErrno) {
  if (trapped) throw JobEnd{code, name, std::strerror(savedErrno), savedErrno, true};
  failOnFile(name, code, std::strerror(savedErrno));
}
