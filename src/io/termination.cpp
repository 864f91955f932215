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

void finishRun(ErrorCode code) {
  throw JobEnd{code, "", "", 0, false};
}

void refuseArgument(ErrorCode code, const std::string& why) {
  throw JobEnd{code, "", why, 0, false};
}

void remarkOnJob(const std::string& line) {
  std::fflush(stdout);  // keep the lines in the order they were written on a terminal
  std::fprintf(stderr, "zat: %s\n", line.c_str());
  std::fflush(stderr);
}

void failOnFile(const std::string& name, ErrorCode code, const char* reason) {
  throw JobEnd{code, name, reason, 0, true};
}

void failOnFile(const std::string& name, ErrorCode code, int savedErrno) {
  throw JobEnd{code, name, std::strerror(savedErrno), savedErrno, true};
}

void printReportLine(const JobEnd& end) {
  if (!end.reported) {
    if (!end.reason.empty()) remarkOnJob(end.reason);
    return;
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);  // keep the lines in the order they were written on a terminal
  if (end.name.empty()) {
    std::fprintf(stderr, "%s\n", end.reason.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", end.name.c_str(), end.reason.c_str());
  }
  std::fflush(stderr);
}

int reportJobEnd(const JobEnd& end, uint32_t startTime) {
  printReportLine(end);
  const uint32_t endTime = clockHundredths();
  std::printf("%s%s\n", end.code == ErrorCode::Success ? "" : "! ERROR: ", errorMessage(end.code));
  std::printf("* Elapsed time: %s\n", formatElapsed(startTime, endTime).c_str());
  std::fflush(stdout);
  return static_cast<int>(end.code);
}
