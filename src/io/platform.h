// The system calls: the thin layer between zat and the operating system. Every system call
// the program makes goes through the platform layer, which is this file pair and, for what has
// a concept of its own, io/threads.h (threads of the program's own and the fan-out over
// ranges), io/parallel_io.h (a transfer spread over threads) and io/console.h (the console
// writer). Results are the system's: -1 and errno on failure, nothing hidden. The only retries
// are of calls that a signal interrupted (EINTR) while no abort was asked for.
//
// Open, read, write, seek, truncate and rename also pass the fault seam (io/fault_seam.h),
// where the fault-test build can make them fail; the other calls reach the system directly.
//
// Example: sysRead(fd, buffer, 1024000) is one read(2), restarted after a signal that asked for
// no abort; in the fault-test build with ZAT_FAULT=read:3 the job's third read, whichever
// thread makes it, fails with EIO instead, without reaching the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

// Largest count Linux moves in one read or write call; bigger transfers take several calls.
constexpr size_t kMaxTransfer = 0x7ffff000;

int sysOpen(const char* name, int flags, mode_t mode);
ssize_t sysRead(int handle, void* buffer, size_t count);
ssize_t sysWrite(int handle, const void* buffer, size_t count);
// A read or a write at `offset`, the file's position left where it is; the fault seam counts
// them as reads and writes.
ssize_t sysReadAt(int handle, void* buffer, size_t count, uint64_t offset);
ssize_t sysWriteAt(int handle, const void* buffer, size_t count, uint64_t offset);
off_t sysSeek(int handle, off_t offset, int whence);
// Cuts the file (or extends it with zeros) to `length` bytes; the position stays.
int sysTruncate(int handle, off_t length);
int sysClose(int handle);
int sysRemove(const char* name);
int sysRename(const char* from, const char* to);
int sysFstat(int handle, struct stat* info);
int sysStat(const char* name, struct stat* info);
// Like sysStat, but a symbolic link is described itself, not followed.
int sysLstat(const char* name, struct stat* info);
// Clears O_NONBLOCK again on a file that was opened with it.
int sysSetBlocking(int handle);
// The access mode an open descriptor was opened with (O_RDONLY, O_WRONLY or O_RDWR), or -1
// with errno (EBADF when the number is not open).
int sysAccessMode(int handle);
uid_t sysEffectiveUser();

// Opens each of descriptors 0, 1 and 2 that is not open onto /dev/null (0 for reading, 1 and
// 2 for writing), so that no file opened later can take their numbers and receive console
// text. False when /dev/null cannot be opened.
bool sysOpenMissingStandardDescriptors();
// Ends the process at once with `status`, writing nothing (no buffers flushed, no handlers).
[[noreturn]] void sysExitQuietly(int status);

// Opens `directory` and takes an exclusive advisory lock on it without waiting. Returns the
// descriptor that holds the lock (it is held until the descriptor is closed or the process
// ends), or -1 with errno: EWOULDBLOCK when another process holds the lock.
int sysLockDirectory(const char* directory);
// Whether the descriptor is open on a terminal.
bool sysIsTerminal(int handle);

// Hints to the page cache about a file the job reads or writes once (io/page_cache.h). The
// write passes the fault seam as the one write it stands for; the hints themselves, and the
// position they look up, are no part of it. A hint that fails is harmless: the kernel then
// keeps the pages as it would without it, which only costs memory or time.
//
// Writes `count` bytes at the file's position, as sysWrite (one call as the fault seam counts
// it), in pieces of `piece` bytes: each piece is handed to the disk as soon as it is written,
// and what lies more than `behind` bytes before the end of the writes is waited for and let go
// from the page cache, so that this writer has at most behind + piece bytes dirty or in flight
// at a time, also across calls on the same file. Returns what one write would: the bytes
// stored (fewer when a piece came back short), or -1 with errno when the first piece failed.
// Requires: piece >= 1.
ssize_t sysWriteBehind(int handle, const void* buffer, size_t count, size_t piece, uint64_t behind);
// The same at `offset`, the file's position left where it is: the writes of one writer's part
// of a file that several write at once.
ssize_t sysWriteBehindAt(int handle, const void* buffer, size_t count, uint64_t offset,
                         size_t piece, uint64_t behind);
// Starts the disk's writes of what is still dirty in the file, and lets the pages that are
// already on the disk go from the page cache; those still being written stay until the kernel
// reclaims them, clean.
void sysLetWritesGo(int handle);
// The file's position, without the fault seam; -1 when it has none.
int64_t sysFilePosition(int handle);
// Lets the whole pages of bytes [from, to) go from the page cache.
void sysDropCached(int handle, uint64_t from, uint64_t to);

// Memory for the large work blocks; aligned so that transparent huge pages can back it.
void* sysAllocate(size_t bytes);
// Releasing a null block does nothing.
void sysRelease(void* block);

// The whole text of a small file of the system's own (under /proc or /sys), into `text`.
// False when it cannot be opened or read. No part of the fault seam: these files describe
// the process's surroundings and are none of the job's.
bool sysReadSystemFile(const char* name, std::string& text);

// The terminal modes of `handle`; -1 (ENOTTY) when it is not a terminal.
int sysGetTerminalMode(int handle, termios* mode);
int sysSetTerminalMode(int handle, const termios& mode);

// Monotonic clock in hundredths of a second; wraps modulo 2^32 like the counts it feeds.
uint32_t clockHundredths();

// Ctrl-C, SIGTERM and SIGHUP only raise a flag; the job checks it at chunk boundaries and ends
// there through the normal termination, so no handler ever touches files or the console.
// Interrupted calls are restarted; the waits for the console and the pause notice the flag
// themselves (io/console.h, sysWaitForInput). SIGPIPE is ignored: a console that goes away
// makes console writes fail quietly, and the job goes on to its own end. SIGXFSZ is ignored too: a
// write past the file-size limit fails with EFBIG and is reported.
void installAbortHandlers();
bool abortRequested();
// Waits until `handle` has input (or its end) to read. False, at once, when an abort signal
// has arrived before or while waiting; the flag is tested without a gap in which a signal
// could be missed.
bool sysWaitForInput(int handle);

// The processors this process may run on: its affinity mask (`taskset -c 0 zat` gives 1).
unsigned sysProcessorCount();
// How many more files this process may open: the descriptor numbers below its RLIMIT_NOFILE
// that are not in use, counted from the lowest (the numbers that opens hand out) up to
// `wanted` at most. Descriptors inherited from the caller count as in use, wherever they lie.
uint64_t sysFreeDescriptors(uint64_t wanted);
// The number of processors a test asks the job to plan for (ZAT_PROCESSORS, read only by the
// fault-test build), or 0: then the job plans for sysProcessorCount().
unsigned sysTestProcessorCount();

// An open file that is closed when its owner lets go of it (never removed). Closing errors
// are ignored everywhere, so the destructor drops them too.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) (void)sysClose(fd_);  // a failed close changes nothing we could act on
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
