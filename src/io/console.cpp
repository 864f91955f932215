// The console writer over C library streams of its own (fopencookie); see console.h.
#include "io/console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "io/platform.h"
#include "io/progress_line.h"

namespace {

// How long a console wait lasts before the abort flag is looked at again: the signal may
// have reached another thread, whose handler does not end this wait.
constexpr int kConsoleRecheckMilliseconds = 100;
// How long a console may take nothing, once an abort was asked for, before it is given up.
constexpr int kConsoleGraceMilliseconds = 300;

std::atomic<bool> consoleGivenUp{false};

// Waits until the console `handle` can take a write (or has an error, which the write then
// meets). False when the console is given up.
bool waitForConsole(int handle) {
  while (!consoleGivenUp.load(std::memory_order_relaxed)) {
    const bool aborting = abortRequested();
    pollfd console{handle, POLLOUT, 0};
    const int ready =
        ::poll(&console, 1, aborting ? kConsoleGraceMilliseconds : kConsoleRecheckMilliseconds);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0 && aborting) consoleGivenUp.store(true, std::memory_order_relaxed);
  }
  return false;
}

// The descriptors of the console streams, which their cookies point to.
int consoleHandles[] = {STDOUT_FILENO, STDERR_FILENO};

// The write function of the console streams; the cookie points to the descriptor. It always
// reports the whole text as taken: what it drops is not the C library's to try again.
//
// POLLOUT on a pipe means a free page, so a piece of at most PIPE_BUF bytes then goes in at
// once: the job never waits inside a write, where the restarted call would not notice an
// abort. A pipe of a single page (F_SETPIPE_SZ 4096) reports room only when it is empty, so
// there each line waits until the reader has taken all before it; the bytes are the same.
// Not built: blocking writes with SA_RESTART off, the signal passed on to the writing thread.
// An abort that arrives between the test of the flag and the write is then lost, and the
// write waits for good; a wait in poll looks at the flag again at least every 100 ms.
ssize_t writeConsole(void* cookie, const char* text, size_t count) {
  const int handle = *static_cast<const int*>(cookie);
  // The progress line, if shown, is erased first and stays off until this text is written.
  progressConsoleBegin();
  size_t done = 0;
  while (done < count && waitForConsole(handle)) {
    const size_t piece = count - done < PIPE_BUF ? count - done : PIPE_BUF;
    const ssize_t put = ::write(handle, text + done, piece);
    if (put >= 0) {
      done += static_cast<size_t>(put);
    } else if (errno != EINTR && errno != EAGAIN) {
      break;  // the console went away (EPIPE) or cannot be written: its text is dropped
    }
  }
  progressConsoleDone(count == 0 || text[count - 1] == '\n');
  return static_cast<ssize_t>(count);
}

FILE* openConsoleStream(int& handle) {
  static const cookie_io_functions_t kConsole = {nullptr, writeConsole, nullptr, nullptr};
  FILE* stream = ::fopencookie(&handle, "w", kConsole);
  // Line by line, as a terminal is written, also into a log file or a pipe.
  if (stream != nullptr && std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ) != 0) {
    (void)std::fclose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

namespace {
bool installed = false;  // jobs after the first in one process keep the streams
}  // namespace

bool sysConsoleInstalled() {
  return installed;
}

bool sysInstallConsole() {
  if (installed) return true;
  FILE* out = openConsoleStream(consoleHandles[0]);
  FILE* err = openConsoleStream(consoleHandles[1]);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) (void)std::fclose(out);
    if (err != nullptr) (void)std::fclose(err);
    return false;
  }
  // The C library lets its standard streams be replaced like any other variable.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  stdout = out;
  stderr = err;
  installed = true;
  return true;
}
