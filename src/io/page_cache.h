// The page cache and the files a job reads or writes once: the input, which the split reads
// once, the runs, each written once and read once, and the output.
//
// Where the job's data fits in the memory the kernel gives it, the page cache is left alone:
// a run read back soon after it was written comes from memory, and nothing here costs a call.
// Where it does not fit, every page the job reads or writes would pass through a full cache and
// be reclaimed again, in the group's own reclaim when a memory control group bounds it; that
// reclaim, not the disk, then sets the pace, and the dirty pages of the runs being written,
// which the group is charged with too, can take the job past its limit. So such a job streams
// its files instead ("streamed"):
// - a write goes out in pieces (sysWriteBehind): each piece is handed to the disk at once, and
//   what lies further back than the writer's share of the write-behind is waited for and let
//   go, so the dirty pages stay bounded and the disk has the writes while the job goes on; a
//   finished file's last pieces are handed to the disk and let go once written (letWritesGo);
// - what a read has brought in is let go once a step of kDropStep is read past, so a merge
//   holds at most that much of each run in the cache. Reading ahead is left to the kernel,
//   whose read-ahead the device sets (bench/README.md, "Data larger than memory").
//
// Which regime a job is in is decided once, before the job's threads start, from the kernel's
// figures: the job's data counts twice (a pass reads one generation while it writes the next)
// against what is left, beside the job's own memory need, of the smaller of the control
// group's limit (io/memory_limit.h) and the system's MemAvailable (/proc/meminfo).
//
// Example: 30 million records of 100 bytes (3 GB) in a group of 1 GiB at /B1000000 (a need of
// 332 MB): 6 GB against the 741 MB left, streamed, with a quarter of those, 185 MB, for the
// write-behind: on 8 processors (8 writers) 23 MB a writer, in pieces of 4 MiB. The same job
// with 23 GB available and no limit: cached.
//
// Every hint is only a hint: its failure leaves the pages to the kernel, and changes no code,
// no console line, no byte of any file. A write is one write as the fault seam counts it,
// however many pieces it takes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class CacheRegime { Cached, Streamed };

// The bytes the job's writers together may have dirty or in flight when it streams: a quarter
// of the memory left beside the job's need, within these bounds. The least is what the margin
// of the job's need (sort/work_memory.h) leaves; more lets the disk take the writes while the
// merge goes on, instead of the merge waiting for each piece.
constexpr uint64_t kLeastWriteBehind = uint64_t{8} << 20;
constexpr uint64_t kMostWriteBehind = uint64_t{256} << 20;
// A writer's piece: half its share, within these bounds.
constexpr size_t kLeastWritePiece = size_t{256} << 10;
constexpr size_t kMostWritePiece = size_t{4} << 20;
// A read lets go of what it has read past in steps of this many bytes (a step of 4 KiB pages),
// or at once when it read at least that much: a call for each small window of a wide merge
// would cost more than the pages.
constexpr uint64_t kDropStep = uint64_t{256} << 10;

struct CachePlan {
  CacheRegime regime = CacheRegime::Cached;
  size_t writePiece = 0;     // when streamed: the piece of a write handed to the disk at once
  uint64_t writeBehind = 0;  // when streamed: a writer's bytes in flight besides its piece
};

// The bytes of MemAvailable in the text of /proc/meminfo ("MemAvailable:   24035132 kB"), or
// UINT64_MAX when it has no such line.
uint64_t parseMemAvailable(const std::string& meminfo);

// The regime of a job whose selected data is `dataBytes`, whose own memory is `need` and which
// has up to `writers` writers at once, where the group allows `limit` bytes and the system
// has `available`.
CachePlan cachePlanFor(uint64_t dataBytes, uint64_t need, unsigned writers, uint64_t limit,
                       uint64_t available);

// Decides the job's regime from the kernel's figures (cachePlanFor). Called once, before any
// thread of the job starts; until then, and without the call, the job is cached.
void chooseCacheRegime(uint64_t dataBytes, uint64_t need, unsigned writers);
const CachePlan& cachePlan();

// One write of `count` bytes at the file's position, as sysWrite; in pieces when streamed.
ssize_t writeOnce(int handle, const void* buffer, size_t count);
// The same at `offset`, as sysWriteAt.
ssize_t writeOnceAt(int handle, const void* buffer, size_t count, uint64_t offset);
// Once a file's writes are over: when streamed, hands the rest to the disk and lets go what is
// written.
void letWritesGo(int handle);

// The hint around one read of a file read once: made before the read, told after it how many
// bytes came.
class ReadOnce {
 public:
  explicit ReadOnce(int handle);
  // The same for a read at `offset` (sysReadAt), which moves no position.
  ReadOnce(int handle, uint64_t offset);
  void done(size_t got) const;

 private:
  int handle_;
  int64_t at_ = -1;  // the file's position before the read; -1 when cached, or none
};
