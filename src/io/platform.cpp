// POSIX implementation of the system calls of the platform layer.
#include "io/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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

ssize_t sysRead(int handle, void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Read, handle, count)) return -1;
  ssize_t got;
  do {
    got = ::read(handle, buffer, count);
  } while (got < 0 && errno == EINTR && !abortFlag);
  return got;
}

ssize_t sysWrite(int handle, const void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Write, handle, count)) return -1;
  ssize_t put;
  do {
    put = ::write(handle, buffer, count);
  } while (put < 0 && errno == EINTR && !abortFlag);
  return put;
}

ssize_t sysReadAt(int handle, void* buffer, size_t count, uint64_t offset) {
  if (faultFailsTransfer(FaultOp::Read, handle, count)) return -1;
  ssize_t got;
  do {
    got = ::pread(handle, buffer, count, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR && !abortFlag);
  return got;
}

ssize_t sysWriteAt(int handle, const void* buffer, size_t count, uint64_t offset) {
  if (faultFailsTransfer(FaultOp::Write, handle, count)) return -1;
  ssize_t put;
  do {
    put = ::pwrite(handle, buffer, count, static_cast<off_t>(offset));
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
// The hints' calls reach the system directly: no fault of the seam is meant for them, and
// their failures only leave the page cache as the kernel keeps it anyway.

namespace {

// Waits for the writes of bytes [from, to) to reach the disk, then lets their pages go.
void settleRange(int handle, uint64_t from, uint64_t to) {
  if (to <= from) return;
  const auto at = static_cast<off_t>(from);
  const auto length = static_cast<off_t>(to - from);
  (void)::sync_file_range(
      handle, at, length,  // a failure leaves the pages to the flusher
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(handle, at, length, POSIX_FADV_DONTNEED);  // a hint: pages may stay
}

}  // namespace

namespace {

// sysWriteBehind's loop, from byte `origin` of the file: at its position (`positional` false,
// which the writes move), or at that offset (pwrite, the position left alone).
ssize_t writeBehindFrom(int handle, const uint8_t* bytes, size_t count, uint64_t origin,
                        bool positional, size_t piece, uint64_t behind) {
  size_t done = 0;
  while (done < count) {
    const size_t n = count - done < piece ? count - done : piece;
    const uint64_t at = origin + done;
    ssize_t put;
    do {
      put = positional ? ::pwrite(handle, bytes + done, n, static_cast<off_t>(at))
                       : ::write(handle, bytes + done, n);
    } while (put < 0 && errno == EINTR && !abortFlag);
    if (put < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;  // errno is the write's
    done += static_cast<size_t>(put);
    // Started now, so that the disk writes this piece while the next ones are copied.
    (void)::sync_file_range(handle, static_cast<off_t>(at), put,  // a hint, like the flusher's
                            SYNC_FILE_RANGE_WRITE);
    // The end of what is settled moved by at most this piece since the last one was settled,
    // here or at the end of the write before, which settled up to its own end less `behind`.
    const uint64_t end = origin + done;
    if (end > behind) {
      const uint64_t upTo = end - behind;
      const uint64_t reach = 2 * uint64_t{piece};
      settleRange(handle, upTo > reach ? upTo - reach : 0, upTo);
    }
    if (static_cast<size_t>(put) < n) break;  // short: the caller asks again and learns why
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t sysWriteBehind(int handle, const void* buffer, size_t count, size_t piece,
                       uint64_t behind) {
  if (faultFailsTransfer(FaultOp::Write, handle, count)) return -1;
  const off_t start = ::lseek(handle, 0, SEEK_CUR);
  if (start < 0) {
    ssize_t put;
    do {
      put = ::write(handle, buffer, count);
    } while (put < 0 && errno == EINTR && !abortFlag);
    return put;
  }
  return writeBehindFrom(handle, static_cast<const uint8_t*>(buffer), count,
                         static_cast<uint64_t>(start), false, piece, behind);
}

ssize_t sysWriteBehindAt(int handle, const void* buffer, size_t count, uint64_t offset,
                         size_t piece, uint64_t behind) {
  if (faultFailsTransfer(FaultOp::Write, handle, count)) return -1;
  return writeBehindFrom(handle, static_cast<const uint8_t*>(buffer), count, offset, true, piece,
                         behind);
}

void sysLetWritesGo(int handle) {
  // Offset 0 and length 0 mean the whole file.
  (void)::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint, like the flusher's
  (void)::posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);      // a hint: pages may stay
}

int64_t sysFilePosition(int handle) {
  return ::lseek(handle, 0, SEEK_CUR);
}

void sysDropCached(int handle, uint64_t from, uint64_t to) {
  if (to <= from) return;
  // A hint: pages that stay are reclaimed by the kernel in its own time.
  (void)::posix_fadvise(handle, static_cast<off_t>(from), static_cast<off_t>(to - from),
                        POSIX_FADV_DONTNEED);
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

bool sysIsTerminal(int handle) {
  return ::isatty(handle) == 1;
}

void* sysAllocate(size_t bytes) {
  // Work blocks begin on a page boundary at least. A buffer that begins 16 bytes past one,
  // as the C library's large blocks do, makes the kernel copy a chunk into it at a fifth of
  // the speed (bench/README.md, "Figures the code refers to"). Blocks of 2 MiB and more begin
  // on a huge page boundary, so that a system that backs all memory with huge pages can do so
  // here. Huge pages advised for those blocks, and the three buffers in one mapping, were
  // measured and not kept (bench/README.md, "Designs measured and not built").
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
