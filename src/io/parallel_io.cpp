// Parallel I/O over POSIX pread; see parallel_io.h.
#include "io/parallel_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/fault_seam.h"
#include "io/platform.h"
#include "io/threads.h"

namespace {

// A read below this is one read: the threads would cost more than they save.
constexpr size_t kLeastSpread = size_t{32} << 20;
// A spread read's ranges are whole pieces of this size, so that no page of the buffer (a huge
// page, where the system gives those) is made by two threads.
constexpr size_t kSpreadPiece = size_t{2} << 20;
// What a reader of pages reads at a time, and drops.
constexpr size_t kPagePiece = size_t{64} << 10;

// A range of a spread read: read whole unless the file ends in it or a read fails.
struct ReadRange {
  int handle;
  uint8_t* buffer;
  size_t count;
  off_t at;
  size_t got;  // out
  int error;   // out: errno of a failed read, else 0
};

// Reads the range; true when it was read whole.
bool readRange(ReadRange& range) {
  while (range.got < range.count) {
    const ssize_t n = ::pread(range.handle, range.buffer + range.got, range.count - range.got,
                              range.at + static_cast<off_t>(range.got));
    if (n < 0 && errno == EINTR && !abortRequested()) continue;
    if (n < 0) range.error = errno;
    if (n <= 0) return false;
    range.got += static_cast<size_t>(n);
  }
  return true;
}

struct PageRange {
  int handle;
  uint64_t begin;
  uint64_t end;
  uint8_t* piece;  // kPagePiece bytes of the reader's own
};

// Reads the range piece by piece and drops what it read: it is the pages that are wanted. A
// read that fails ends the range: what is left the writes take, only more slowly.
void readPages(const PageRange& range) {
  for (uint64_t at = range.begin; at < range.end; at += kPagePiece) {
    const size_t n = range.end - at < kPagePiece ? static_cast<size_t>(range.end - at) : kPagePiece;
    if (::pread(range.handle, range.piece, n, static_cast<off_t>(at)) <= 0) return;
  }
}

}  // namespace

ssize_t sysReadSpread(int handle, void* buffer, size_t count, unsigned threads) {
  threads = std::min(threads, kMaxFanOut);
  const off_t start = threads > 1 && count >= kLeastSpread ? ::lseek(handle, 0, SEEK_CUR) : -1;
  if (start < 0) return sysRead(handle, buffer, count);
  // The one read this stands for, as the seam sees it (and may shorten).
  if (faultFailsTransfer(FaultOp::Read, handle, count)) return -1;
  const size_t pieces = (count + kSpreadPiece - 1) / kSpreadPiece;
  ReadRange ranges[kMaxFanOut];
  size_t from = 0;
  for (unsigned k = 0; k < threads; ++k) {
    const size_t to =
        k + 1 == threads ? count : std::min(count, pieces * (k + 1) / threads * kSpreadPiece);
    ranges[k] = {.handle = handle,
                 .buffer = static_cast<uint8_t*>(buffer) + from,
                 .count = to - from,
                 .at = start + static_cast<off_t>(from),
                 .got = 0,
                 .error = 0};
    from = to;
  }
  const unsigned stopped = fanOut(threads, [&](unsigned k) { return readRange(ranges[k]); });
  // The first range that came back short decides, as a read that ended there would have: a
  // failure is reported, an end of the file returns the bytes up to it, and the ranges after
  // it are dropped.
  if (stopped < threads && ranges[stopped].error != 0) {
    errno = ranges[stopped].error;
    return -1;
  }
  size_t got = 0;
  for (unsigned k = 0; k < threads && k <= stopped; ++k) got += ranges[k].got;
  (void)::lseek(handle, start + static_cast<off_t>(got), SEEK_SET);
  return static_cast<ssize_t>(got);
}

bool sysPreparePages(int handle, uint64_t from, uint64_t to, unsigned threads) {
  // A tmpfs makes and clears the pages in the reservation itself, on one thread: slower than
  // writing them straight (bench/README.md, "Figures the code refers to").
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
  threads = std::clamp(threads, 1u, kMaxFanOut);
  // The readers' pieces are off their stacks: the calling thread reads a range too, and its
  // stack is the caller's, of any size. Without them the writes take the pages.
  void* const pieces = sysAllocate(threads * kPagePiece);
  if (pieces == nullptr) return true;
  PageRange ranges[kMaxFanOut];
  for (unsigned k = 0; k < threads; ++k) {
    ranges[k] = {handle, from + (to - from) * k / threads, from + (to - from) * (k + 1) / threads,
                 static_cast<uint8_t*>(pieces) + k * kPagePiece};
  }
  fanOut(threads, [&](unsigned k) { readPages(ranges[k]); });
  sysRelease(pieces);
  return true;
}
