// The thin layer between zat and the operating system. Every system call the program makes
// goes through these functions, so this file is the one place where the platform is reached
// (and the seam where tests can make a call fail). Results are the system's: -1 and errno on
// failure, no retries, nothing hidden.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

// Largest count Linux moves in one read or write call; bigger transfers take several calls.
constexpr size_t kMaxTransfer = 0x7ffff000;

int sysOpen(const char* name, int flags, mode_t mode);
ssize_t sysRead(int handle, void* buffer, size_t count);
ssize_t sysWrite(int handle, const void* buffer, size_t count);
off_t sysSeek(int handle, off_t offset, int whence);
int sysTruncate(int handle);
int sysClose(int handle);
int sysRemove(const char* name);
int sysRename(const char* from, const char* to);
int sysFstat(int handle, struct stat* info);
int sysStat(const char* name, struct stat* info);
// Whether the descriptor is open on a terminal.
bool sysIsTerminal(int handle);

// Memory for the large work blocks; aligned so that transparent huge pages can back it.
void* sysAllocate(size_t bytes);
void sysRelease(void* block);

// Monotonic clock in hundredths of a second; wraps modulo 2^32 like the counts it feeds.
uint32_t clockHundredths();

// Ctrl-C and SIGTERM only raise a flag; the run checks it at chunk boundaries and ends
// there through the normal termination, so no handler ever touches files or the console.
void installAbortHandlers();
bool abortRequested();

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
