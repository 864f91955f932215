// POSIX implementation of the platform layer.
#include "io/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "io/fault_seam.h"

namespace {

volatile sig_atomic_t abortFlag = 0;

void onAbortSignal(int) {
  abortFlag = 1;
}

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

// Each call below first passes the fault seam, which only the fault-test build can trip.

int sysOpen(const char* name, int flags, mode_t mode) {
  if (faultFails((flags & O_CREAT) != 0 ? FaultOp::Create : FaultOp::Open)) return -1;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR && !abortFlag);
  return fd;
}

ssize_t sysRead(int handle, void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Read, count)) return -1;
  ssize_t got;
  do {
    got = ::read(handle, buffer, count);
  } while (got < 0 && errno == EINTR && !abortFlag);
  return got;
}

ssize_t sysWrite(int handle, const void* buffer, size_t count) {
  if (faultFailsTransfer(FaultOp::Write, count)) return -1;
  ssize_t put;
  do {
    put = ::write(handle, buffer, count);
  } while (put < 0 && errno == EINTR && !abortFlag);
  return put;
}

off_t sysSeek(int handle, off_t offset, int whence) {
  return ::lseek(handle, offset, whence);
}
int sysTruncate(int handle) {
  return ::ftruncate(handle, 0);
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

void* sysAllocate(size_t bytes) {
  const size_t alignment = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // Huge pages cut the kernel's page-fault and TLB work on the large copy buffers; a
  // kernel that refuses the advice just keeps small pages.
  if (alignment == kHugePage) (void)::madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void sysRelease(void* block) {
  std::free(block);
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
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns so the flag is seen
  (void)::sigaction(SIGINT, &action, nullptr);
  (void)::sigaction(SIGTERM, &action, nullptr);
}

bool abortRequested() {
  return abortFlag != 0;
}
