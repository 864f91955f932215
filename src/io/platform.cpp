// POSIX implementation of the platform layer.
#include "io/platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/fault_seam.h"

namespace {

// Written by the signal handler, read by the main thread and the merge's workers.
std::atomic<bool> abortFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onAbortSignal(int) {
  abortFlag.store(true, std::memory_order_relaxed);
}

constexpr int kAbortSignals[] = {SIGINT, SIGTERM, SIGHUP};

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

// Open, read, write, seek, truncate and rename first pass the fault seam, which only the
// fault-test build can trip.

int sysOpen(const char* name, int flags, mode_t mode) {
  if (faultFails((flags & O_CREAT) != 0 ? FaultOp::Create : FaultOp::Open)) return -1;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR && !abortFlag);
  if (fd >= 0) faultNoteOpen(name, fd);
  return fd;
}

namespace {

ssize_t readOnce(int handle, void* buffer, size_t count) {
  ssize_t got;
  do {
    got = ::read(handle, buffer, count);
  } while (got < 0 && errno == EINTR && !abortFlag);
  return got;
}

}  // namespace

ssize_t sysRead(int handle, void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Read, handle, count)) return -1;
  return readOnce(handle, buffer, count);
}

namespace {

// A range of a spread read: read whole unless the file ends in it or a read fails.
struct ReadRange {
  int handle;
  uint8_t* buffer;
  size_t count;
  off_t at;
  size_t got;  // out
  int error;   // out: errno of a failed read, else 0
};

void readRange(void* argument) {
  auto& range = *static_cast<ReadRange*>(argument);
  while (range.got < range.count) {
    const ssize_t n = ::pread(range.handle, range.buffer + range.got, range.count - range.got,
                              range.at + static_cast<off_t>(range.got));
    if (n < 0 && errno == EINTR && !abortFlag) continue;
    if (n < 0) range.error = errno;
    if (n <= 0) return;
    range.got += static_cast<size_t>(n);
  }
}

}  // namespace

ssize_t sysReadSpread(int handle, void* buffer, size_t count, unsigned threads) {
  constexpr size_t kLeastSpread = size_t{32} << 20;
  constexpr unsigned kMaxRanges = 16;
  if (faultFailsTransfer(FaultOp::Read, handle, count)) return -1;
  threads = std::min(threads, kMaxRanges);
  const off_t start = threads > 1 && count >= kLeastSpread ? ::lseek(handle, 0, SEEK_CUR) : -1;
  if (start < 0) return readOnce(handle, buffer, count);
  // Ranges of whole 2 MiB pieces, so that no page of the buffer is made by two threads.
  constexpr size_t kPiece = size_t{2} << 20;
  const size_t pieces = (count + kPiece - 1) / kPiece;
  ReadRange ranges[kMaxRanges];
  SysThread readers[kMaxRanges];
  size_t from = 0;
  for (unsigned k = 0; k < threads; ++k) {
    const size_t to =
        k + 1 == threads ? count : std::min(count, pieces * (k + 1) / threads * kPiece);
    ranges[k] = {.handle = handle,
                 .buffer = static_cast<uint8_t*>(buffer) + from,
                 .count = to - from,
                 .at = start + static_cast<off_t>(from),
                 .got = 0,
                 .error = 0};
    from = to;
  }
  // The first range is read here; a range whose thread cannot be had is read here too.
  for (unsigned k = 1; k < threads; ++k) {
    if (!readers[k].start(readRange, &ranges[k])) readRange(&ranges[k]);
  }
  readRange(&ranges[0]);
  for (unsigned k = 1; k < threads; ++k) readers[k].join();
  // Only the first range that came back short can have failed: the bytes up to it are read,
  // and the ranges after it are dropped, as a read that ended there would not have reached them.
  size_t got = 0;
  for (unsigned k = 0; k < threads; ++k) {
    if (ranges[k].error != 0) {
      errno = ranges[k].error;
      return -1;
    }
    got += ranges[k].got;
    if (ranges[k].got < ranges[k].count) break;
  }
  (void)::lseek(handle, start + static_cast<off_t>(got), SEEK_SET);
  return static_cast<ssize_t>(got);
}

ssize_t sysWrite(int handle, const void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Write, handle, count)) return -1;
  ssize_t put;
  do {
    put = ::write(handle, buffer, count);
  } while (put < 0 && errno == EINTR && !abortFlag);
  return put;
}

off_t sysSeek(int handle, off_t offset, int whence) {
  if (faultFails(FaultOp::Seek)) return -1;
  return ::lseek(handle, offset, whence);
}
int sysTruncate(int handle, off_t length) {
  if (faultFails(FaultOp::Truncate)) return -1;
  return ::ftruncate(handle, length);
}
int sysClose(int handle) {
  return ::close(handle);
}
int sysRemove(const char* name) {
  return ::unlink(name);
}
int sysRename(const char* from, const char* to) {
  if (faultFails(FaultOp::Rename)) return -1;
  return std::rename(from, to);
}
int sysFstat(int handle, struct stat* info) {
  return ::fstat(handle, info);
}
int sysStat(const char* name, struct stat* info) {
  return ::stat(name, info);
}
int sysLstat(const char* name, struct stat* info) {
  return ::lstat(name, info);
}
int sysSetBlocking(int handle) {
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
}
int sysAccessMode(int handle) {
  const int flags = ::fcntl(handle, F_GETFL);
  return flags < 0 ? -1 : flags & O_ACCMODE;
}
uid_t sysEffectiveUser() {
  return ::geteuid();
}

bool sysOpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: these are the standard streams. The lower descriptors are open by
    // now, so the new one takes exactly this number.
    const int opened =
        faultFails(FaultOp::Open) ? -1 : ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) (void)::close(opened);
      return false;
    }
  }
  return true;
}

void sysExitQuietly(int status) {
  ::_exit(status);
}

int sysLockDirectory(const char* directory) {
  const int handle = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return -1;
  int locked;
  do {
    locked = ::flock(handle, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int savedErrno = errno;
    (void)::close(handle);
    errno = savedErrno;
    return -1;
  }
  return handle;
}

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
    const bool aborting = abortFlag.load(std::memory_order_relaxed);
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

bool sysInstallConsole() {
  static bool installed = false;  // jobs after the first in one process keep the streams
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

bool sysIsTerminal(int handle) {
  return ::isatty(handle) == 1;
}

void* sysAllocate(size_t bytes) {
  // Work blocks begin on a page boundary at least. A buffer that begins 16 bytes past one,
  // as the C library's large blocks do, makes the kernel copy a chunk into it at a fifth of
  // the speed (measured: 2.7 GB/s against 14.6 GB/s per read of 1 MB; 1.55 s against 1.00 s
  // for 2 million records at /B10240). Blocks of 2 MiB and more begin on a huge page
  // boundary, so that a system that backs all memory with huge pages can do so here.
  // Tried: advising huge pages (MADV_HUGEPAGE) for those blocks. 2 million records at
  // /B1000000 in runs of 8: 0.29 s against 0.50 s when zat follows zat, whose freed memory it
  // reuses at once; but a huge page comes from a large free block, which a virtual machine
  // may have handed back to its host, and touching it again is slow: 0.83 s against 0.75 s
  // when zat follows GNU sort, 0.82 s against 0.58 s after 4 idle seconds. Not advised.
  // Tried: A, B and the cache in one 2 MiB-aligned mapping with huge pages at /B10240, so
  // that the 1 MB buffers get a huge page too: 1.00 s against 1.01 s, so separate blocks.
  const size_t alignment = bytes >= kHugePage ? kHugePage : kPage;
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return block;
}

void sysRelease(void* block) {
  std::free(block);  // a null block is no block
}

int sysGetTerminalMode(int handle, termios* mode) {
  return ::tcgetattr(handle, mode);
}

int sysSetTerminalMode(int handle, const termios& mode) {
  return ::tcsetattr(handle, TCSANOW, &mode);
}

void* SysThread::run(void* self) {
  auto* thread = static_cast<SysThread*>(self);
  thread->body_(thread->argument_);
  return nullptr;
}

namespace {

struct PageReader {
  int handle;
  uint64_t begin;
  uint64_t end;
};

// Reads the range piece by piece and drops what it read: it is the pages that are wanted. A
// read that fails ends the range: what is left the writes take, only more slowly.
void readPages(void* argument) {
  const auto& range = *static_cast<const PageReader*>(argument);
  constexpr size_t kPiece = size_t{64} << 10;
  uint8_t piece[kPiece];
  for (uint64_t at = range.begin; at < range.end; at += kPiece) {
    const size_t n = range.end - at < kPiece ? static_cast<size_t>(range.end - at) : kPiece;
    if (::pread(range.handle, piece, n, static_cast<off_t>(at)) <= 0) return;
  }
}

}  // namespace

bool sysPreparePages(int handle, uint64_t from, uint64_t to, unsigned threads) {
  // A tmpfs makes and clears the pages in the reservation itself, on one thread: 1 GB took
  // 0.69-0.74 s so against 0.51-0.52 s written straight.
  struct statfs system {};
  if (::fstatfs(handle, &system) != 0 || system.f_type == TMPFS_MAGIC) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (::fallocate(handle, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
    const int error = errno;
    // Blocks reserved before the failure go again; should the cut fail, the writes meet a
    // fuller disk, which they report. (A variable: the library marks the result as not to be
    // dropped, which a cast to void does not quiet.)
    const int cut = ::ftruncate(handle, static_cast<off_t>(from));
    (void)cut;
    errno = error;
    return false;
  }
  constexpr unsigned kMaxReaders = 16;
  threads = threads < 1 ? 1 : threads > kMaxReaders ? kMaxReaders : threads;
  PageReader ranges[kMaxReaders];
  SysThread readers[kMaxReaders];
  for (unsigned k = 0; k < threads; ++k) {
    ranges[k] = {handle, from + (to - from) * k / threads, from + (to - from) * (k + 1) / threads};
  }
  // Each on a thread of the program's own, whose stack has room for the piece; a range whose
  // thread cannot be had is left to the writes.
  for (unsigned k = 0; k < threads; ++k) (void)readers[k].start(readPages, &ranges[k]);
  for (unsigned k = 0; k < threads; ++k) readers[k].join();
  return true;
}

bool SysThread::start(void (*body)(void*), void* argument) {
  body_ = body;
  argument_ = argument;
  pthread_attr_t attributes;
  int failed = ::pthread_attr_init(&attributes);
  if (failed == 0) {
    failed = ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    if (failed == 0) failed = ::pthread_create(&id_, &attributes, run, this);
    (void)::pthread_attr_destroy(&attributes);  // cannot fail on an initialised object
  }
  started_ = failed == 0;
  if (!started_) errno = failed;
  return started_;
}

void SysThread::join() {
  if (!started_) return;
  (void)::pthread_join(id_, nullptr);  // a started, unjoined thread: cannot fail
  started_ = false;
}

uint32_t clockHundredths() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t hundredths =
      static_cast<uint64_t>(now.tv_sec) * 100u + static_cast<uint64_t>(now.tv_nsec) / 10000000u;
  return static_cast<uint32_t>(hundredths);  // the elapsed difference is taken modulo 2^32
}

void installAbortHandlers() {
  struct sigaction action {};
  action.sa_handler = onAbortSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: without it a console write blocked on a full pipe fails with EINTR and the C
  // library drops the text it held. The one wait that must end on a signal, the pause, uses
  // sysWaitForInput, which a signal always interrupts.
  action.sa_flags = SA_RESTART;
  for (const int signal : kAbortSignals) (void)::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  // A write beyond the file-size limit (RLIMIT_FSIZE) then fails with EFBIG, which is reported
  // like any failed write, instead of killing the process without a word.
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool sysWaitForInput(int handle) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (const int signal : kAbortSignals) sigaddset(&blocked, signal);
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous);
  // The abort signals are blocked between the test of the flag and the wait, and ppoll
  // unblocks them only while it waits, so one that arrives in between interrupts the wait.
  pollfd input{handle, POLLIN, 0};
  while (!abortFlag) {
    if (::ppoll(&input, 1, nullptr, &previous) >= 0 || errno != EINTR) break;
  }
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return !abortFlag;
}

bool abortRequested() {
  return abortFlag.load(std::memory_order_relaxed);
}

bool sysReadSystemFile(const char* name, std::string& text) {
  text.clear();
  const int handle = ::open(name, O_RDONLY | O_CLOEXEC);
  if (handle < 0) return false;
  char piece[4096];
  ssize_t got = 0;
  while ((got = ::read(handle, piece, sizeof piece)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(piece, static_cast<size_t>(got));
  }
  (void)::close(handle);  // read only: nothing to lose
  return got == 0;
}

unsigned sysProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned count = 1;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    count = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return count < 1 ? 1 : count;
}

uint64_t sysFreeDescriptors(uint64_t wanted) {
  rlimit limit{};
  uint64_t bound = INT_MAX;  // a descriptor is an int
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < bound) bound = limit.rlim_cur;
  // A few calls past the open descriptors: the loop ends once `wanted` free numbers are found.
  uint64_t free = 0;
  for (uint64_t fd = 0; fd < bound && free < wanted; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF) ++free;
  }
  return free;
}

unsigned sysTestProcessorCount() {
  return faultProcessorCount(0);
}
