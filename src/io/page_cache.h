// The page cache and the files a job reads or writes once: the input, which the split reads
// once, the runs, each written once and read once, and the output.
//
// Where the job's data fits in the memory the kernel gives it, the page cache is left alone:
// a run read back soon after it was written comes from memory, and nothing here costs a call.
// Where it does not fit, every page the job reads or writes would pass through a full cache and
// be reclaimed again, in the group's own reclaim when a memory control group bounds it; that
// reclaim, not the disk, then sets the pace. So such a job streams its files instead
// ("streamed"):
// - a write goes out in pieces (sysWriteBehind): each piece is handed to the disk at once and
//   the one before it is waited for and let go, so a writer has at most two pieces dirty or in
//   flight; a run, once finished, is waited for and let go as a whole (settleWritten);
// - a read asks for its bytes first (sysReadAhead, so that the disk gets the whole window at
//   once rather than the kernel's read-ahead a little at a time), and, where the memory left
//   holds them, for the next window of the same file too; what it has read is let go.
//
// Which regime a job is in is decided once, before the job's threads start, from the kernel's
// figures: the job's data counts twice (a pass reads one generation while it writes the next)
// against what is left, beside the job's own memory need, of the smaller of the control
// group's limit (io/memory_limit.h) and the system's MemAvailable (/proc/meminfo).
//
// Example: 30 million records of 100 bytes (3 GB) in a group of 1 GiB at /B1000000 (a need of
// 332 MB): 6 GB against 741 MB, streamed, with the next windows read ahead (2 chunks, 200 MB,
// fit in the 741 MB); the same job with 23 GB available and no limit: cached.
//
// Every hint is only a hint: its failure leaves the pages to the kernel, and changes no code,
// no console line, no byte of any file. The write is one write as the fault seam counts it,
// however many pieces it takes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class CacheRegime { Cached, Streamed };

// Most bytes the job's writers have dirty or in flight at a time when it streams: each writer
// has two pieces, so a piece is this divided by twice the writers, within the bounds below.
constexpr uint64_t kWriteBehindBytes = uint64_t{8} << 20;
constexpr size_t kLeastWritePiece = size_t{256} << 10;
constexpr size_t kMostWritePiece = size_t{4} << 20;

struct CachePlan {
  CacheRegime regime = CacheRegime::Cached;
  size_t writePiece = 0;        // when streamed: the piece of a write handed to the disk at once
  bool readNextWindow = false;  // when streamed: each read also asks for the next window
};

// The bytes of MemAvailable in the text of /proc/meminfo ("MemAvailable:   24035132 kB"), or
// UINT64_MAX when it has no such line.
uint64_t parseMemAvailable(const std::string& meminfo);

// The regime of a job whose selected data is `dataBytes`, whose own memory is `need`, whose
// merge reads through windows of `windowBytes` in all and has up to `writers` writers at once,
// where the group allows `limit` bytes and the system has `available`.
CachePlan cachePlanFor(uint64_t dataBytes, uint64_t need, uint64_t windowBytes, unsigned writers,
                       uint64_t limit, uint64_t available);

// Decides the job's regime from the kernel's figures (cachePlanFor). Called once, before any
// thread of the job starts; until then, and without the call, the job is cached.
void chooseCacheRegime(uint64_t dataBytes, uint64_t need, uint64_t windowBytes, unsigned writers);
const CachePlan& cachePlan();

// One write of `count` bytes at the file's position, as sysWrite; in pieces when streamed.
ssize_t writeOnce(int handle, const void* buffer, size_t count);
// Once a file's writes are over: when streamed, waits until they are on the disk and lets the
// pages go.
void settleWritten(int handle);

// The hints around one read of a file read once. Before the read: `count` bytes are to be read
// at the file's position; after it: `got` of them came.
class ReadOnce {
 public:
  ReadOnce(int handle, size_t count);
  void done(size_t got) const;

 private:
  int handle_;
  int64_t at_ = -1;  // the file's position before the read; -1 when cached, or none
};
