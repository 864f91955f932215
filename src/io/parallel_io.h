// Parallel I/O: the two ways the job has several threads move one large transfer's bytes, each
// a range of its own (io/threads.h, fanOut), with the thresholds below which one thread does.
//
// The spread read copies a large chunk into memory the job has not touched yet, which costs
// most in making that memory's pages; threads make them side by side. Readying pages does the
// same for a new output's pages in the page cache before one writer writes over them. Both are
// part of the platform layer: they call the system themselves, and the spread read passes the
// fault seam once, as the one read it stands for.
//
// Example: the split of 10 million records of 100 bytes in one chunk on 8 processors reads the
// 1 GB chunk as 8 ranges of 59 or 60 pieces of 2 MiB side by side (one read, as the fault seam
// counts it), and readies the run's 1 GB of new pages by 8 readers of 125 MB each before its
// one write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One read of `count` bytes at the file's position, as sysRead, the bytes copied by up to
// `threads` threads at once (at most kMaxFanOut), each a range of its own. Returns what one
// read would: the bytes up to the first range that came back short (the end of the file), or
// -1 with errno when that range failed; the position moves past what it returns. A read below
// 32 MiB, or of a file that has no position, is one read.
ssize_t sysReadSpread(int handle, void* buffer, size_t count, unsigned threads);

// Reserves the blocks of bytes [from, to) of the file `handle`, which is `from` bytes long, so
// that it becomes `to` bytes long, and has `threads` threads (at most kMaxFanOut) read that
// range at once, so that the page cache holds its pages before the job writes them: a page new
// to the cache costs its writer far more than one the cache holds, and the writes into one
// file take their pages one after the other, while reads take them side by side. False, with
// errno and the file cut back to `from` bytes, when the blocks cannot be reserved (no room, a
// file-size limit, a file system that cannot reserve, or a tmpfs, whose reservation makes the
// pages itself, which is slower than the writes). The reads are no part of the fault seam: one
// that fails leaves pages for the write to take, which is only slower.
bool sysPreparePages(int handle, uint64_t from, uint64_t to, unsigned threads);
