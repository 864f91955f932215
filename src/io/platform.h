// The thin layer between zat and the operating system. Every system call the program makes
// goes through these functions, so this file is the one place where the platform is reached.
// Results are the system's: -1 and errno on failure, nothing hidden. The only retries are of
// calls that a signal interrupted (EINTR) while no abort was asked for.
//
// Open, read, write, seek, truncate and rename also pass the fault seam (io/fault_seam.h),
// where the fault-test build can make them fail; the other calls reach the system directly.
#pragma once

#include <pthread.h>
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
// One read of `count` bytes at the file's position, as sysRead, the bytes copied by up to
// `threads` threads at once, each a range of its own: copying a large read into memory the job
// has not touched yet costs most in making that memory's pages, which threads do side by side.
// Returns what one read would: the bytes up to the first range that came back short (the end
// of the file), or -1 with errno when a range before that failed; the position moves past what
// it returns. A read below 32 MiB, or of a file that has no position, is one read.
ssize_t sysReadSpread(int handle, void* buffer, size_t count, unsigned threads);
ssize_t sysWrite(int handle, const void* buffer, size_t count);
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
// Sends standard output and standard error, line by line, through a writer that never waits
// on a console the job could not leave: each piece (at most PIPE_BUF bytes, which a pipe takes
// whole) is written once the console can take it. Without an abort it waits as long as the
// console needs, so no line is ever cut. Once an abort has been asked for, a console that takes
// nothing for a while is given up: the text it held and all later console text are dropped,
// and every line before stays whole. Text for a console that went away is dropped quietly.
// False when the streams cannot be made; the console then stays as the C library has it.
bool sysInstallConsole();
// Whether the descriptor is open on a terminal.
bool sysIsTerminal(int handle);

// Memory for the large work blocks; aligned so that transparent huge pages can back it.
void* sysAllocate(size_t bytes);
// Releasing a null block does nothing.
void sysRelease(void* block);

// Reserves the blocks of bytes [from, to) of the file `handle`, which is `from` bytes long, so
// that it becomes `to` bytes long, and has `threads` threads read that range at once, so that
// the page cache holds its pages before the job writes them: a page new to the cache costs
// its writer far more than one the cache holds, and the writes into one file take their
// pages one after the other, while reads take them side by side. False, with errno and the
// file cut back to `from` bytes, when the blocks cannot be reserved (no room, a file-size
// limit, a file system that cannot reserve, or a tmpfs, whose reservation makes the pages
// itself, which is slower than the writes). The reads are no part of the fault seam: one
// that fails leaves pages for the write to take, which is only slower.
bool sysPreparePages(int handle, uint64_t from, uint64_t to, unsigned threads);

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
// themselves (sysInstallConsole, sysWaitForInput). SIGPIPE is ignored: a console that goes away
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

// Stack of every thread the program starts. The caller's stack limit (ulimit -s) is what a
// new thread gets by default, so a small limit would shrink the workers' stacks with it; this
// size is the program's own. Nothing large lives on any stack (tables belong to the work
// memory), so a worker's deepest path (a merge that fails and reports it) needs a few KiB; the
// rest is room for the sanitizer builds.
constexpr size_t kThreadStackBytes = size_t{1} << 20;

// A thread of the program's own, with a stack of kThreadStackBytes. Joined when its owner lets
// go of it; it never moves, since the thread may refer to it.
class SysThread {
 public:
  SysThread() = default;
  SysThread(const SysThread&) = delete;
  SysThread& operator=(const SysThread&) = delete;
  ~SysThread() { join(); }

  // Runs body(argument) on a new thread. False (errno set) when the system has no thread to
  // give; body is then not run. An exception must not leave body.
  // Requires: not started, or joined since.
  bool start(void (*body)(void*), void* argument);
  bool started() const { return started_; }
  // Waits for the thread to end; nothing when none was started.
  void join();

 private:
  static void* run(void* self);

  void (*body_)(void*) = nullptr;
  void* argument_ = nullptr;
  pthread_t id_{};
  bool started_ = false;
};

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
