// The progress line on a terminal; see progress_line.h.
#include "io/progress_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "io/platform.h"
#include "io/threads.h"

std::atomic<uint64_t> progressDone{0};

namespace {

using Clock = std::chrono::steady_clock;

// Four refreshes a second at most: a line that changes faster cannot be read.
constexpr auto kRefreshInterval = std::chrono::milliseconds(250);
// "\r" to the line's start, then ESC [ K clears to its end.
constexpr char kErase[] = "\r\033[K";

// Guards the fields below and the terminal's last line: the refresh thread draws only while it
// holds it, and the console writer holds it from the erasure to the end of its text.
std::mutex lineMutex;
bool lineOn = false;         // a ProgressLine is showing
bool lineDrawn = false;      // the line is on the terminal now
bool consoleAtStart = true;  // the console's last text ended its line
bool phaseOn = false;
std::string phaseName;
uint64_t phaseTotal = 0;
uint32_t phaseRecordBytes = 1;
Clock::time_point phaseStart;

// The refresh thread waits on this until it is told to stop.
std::mutex stopMutex;
std::condition_variable stopSignal;
bool stopping = false;
SysThread refresher;

// Writes `text` on standard error only when the terminal can take it at once: a terminal held
// by Ctrl-S never holds up the job (the line just misses a refresh, or stays a moment longer).
void writeIfReady(const char* text, size_t length) {
  pollfd terminal{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&terminal, 1, 0) != 1 || (terminal.revents & POLLOUT) == 0) return;
  (void)!::write(STDERR_FILENO, text, length);  // a line lost is redrawn at the next refresh
}

// Requires: lineMutex held.
void eraseLine() {
  if (!lineDrawn) return;
  writeIfReady(kErase, sizeof kErase - 1);
  lineDrawn = false;
}

// "m:ss" of a count of seconds.
std::string minutesOf(uint64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  return text;
}

// A rate with a unit prefix: "850", "12.3 k", "2.1 M".
std::string rateOf(double perSecond) {
  char text[32];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f M", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f k", perSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", perSecond);
  }
  return text;
}

// The line of the running phase. Requires: lineMutex held, phaseOn.
std::string lineText() {
  const uint64_t done = std::min(progressDone.load(std::memory_order_relaxed), phaseTotal);
  const uint64_t records = done / phaseRecordBytes;
  const uint64_t total = phaseTotal / phaseRecordBytes;
  const double seconds = std::chrono::duration<double>(Clock::now() - phaseStart).count();
  const unsigned percent = phaseTotal == 0 ? 100u : static_cast<unsigned>(done * 100 / phaseTotal);
  std::string text = "zat: " + phaseName + " " + std::to_string(percent) + "% (" +
                     std::to_string(records) + " of " + std::to_string(total) + " records)";
  if (done > 0 && seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;  // bytes a second
    text += ", " + rateOf(rate / phaseRecordBytes) + " records/s, " +
            minutesOf(static_cast<uint64_t>(static_cast<double>(phaseTotal - done) / rate)) +
            " left";
  }
  // Cut to the terminal's width: a line that wraps would not be erased whole.
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      text.size() >= size.ws_col) {
    text.resize(size.ws_col - 1u);
  }
  return text;
}

void drawLine() {
  // Never waits: while the console writes a line, this refresh is simply skipped.
  std::unique_lock<std::mutex> lock(lineMutex, std::try_to_lock);
  if (!lock.owns_lock() || !lineOn || !phaseOn || !consoleAtStart) return;
  const std::string text = kErase + lineText();
  writeIfReady(text.data(), text.size());
  lineDrawn = true;
}

void refresh(void*) {
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopSignal.wait_for(lock, kRefreshInterval, [] { return stopping; })) {
    lock.unlock();
    drawLine();
    lock.lock();
  }
}

bool lineWanted(bool consoleInstalled) {
  const char* setting = std::getenv("ZAT_PROGRESS");
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  return consoleInstalled && sysIsTerminal(STDERR_FILENO);
}

}  // namespace

void progressPhase(const std::string& name, uint64_t totalBytes, uint32_t recordBytes) {
  const std::lock_guard<std::mutex> lock(lineMutex);
  if (!lineOn) return;
  phaseOn = true;
  phaseName = name;
  phaseTotal = totalBytes;
  phaseRecordBytes = recordBytes == 0 ? 1 : recordBytes;
  phaseStart = Clock::now();
  progressDone.store(0, std::memory_order_relaxed);
}

ProgressLine::ProgressLine(bool consoleInstalled) {
  if (!lineWanted(consoleInstalled)) return;
  {
    const std::lock_guard<std::mutex> lock(stopMutex);
    stopping = false;
  }
  const std::lock_guard<std::mutex> lock(lineMutex);
  // Without a thread there is no line; the job is the same.
  lineOn = refresher.start(refresh, nullptr);
}

ProgressLine::~ProgressLine() {
  end();
}

void ProgressLine::end() {
  {
    const std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopSignal.notify_all();
  refresher.join();
  const std::lock_guard<std::mutex> lock(lineMutex);
  eraseLine();
  lineOn = false;
  phaseOn = false;
}

void progressConsoleBegin() {
  lineMutex.lock();
  eraseLine();
}

void progressConsoleDone(bool lineEnds) {
  consoleAtStart = lineEnds;
  lineMutex.unlock();
}
