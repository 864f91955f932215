/*
 * Gathers records in a borrowed buffer and writes them out when it fills, or sends a block that
 * does not fit straight from the caller's memory. Both routes end in one write step, whose byte
 * count places the next positioned write. Nothing here writes a partly filled buffer at the end,
 * so the caller must flush last.
 */
#include "sort/output_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <cassert>

#include "io/checked_ops.h"
#include "io/progress_line.h"
#include "sort/debug_trace.h"

OutputCache::OutputCache(uint8_t* buffer, uint32_t capacity, uint32_t recordSize, bool debug)
    : buffer_(buffer), capacity_(capacity), recordSize_(recordSize), debug_(debug) {
  assert(buffer != nullptr && capacity > 0 && recordSize > 0 &&
         uint64_t{capacity} * recordSize <= UINT32_MAX);
}

// Records still held are dropped, not written, so flush before reopening.
void OutputCache::open(const RunFileName& name, int handle, int64_t offset) {
  name_ = name;
  handle_ = handle;
  offset_ = offset;
  fill_ = 0;
  written_ = 0;
}

void OutputCache::write(const uint8_t* records, size_t bytes) {
  if (offset_ < 0) {
    writeExact(name_.text, handle_, records, bytes);
  } else {
    // With offset 1000 and 300 bytes already written, this block lands at byte 1300.
    writeExactAt(name_.text, handle_, records, bytes, static_cast<uint64_t>(offset_) + written_);
  }
  written_ += bytes;
  progressAdvance(bytes);
}

void OutputCache::writeStraight(const uint8_t* records, uint32_t n) {
  write(records, size_t{n} * recordSize_);
}

void OutputCache::put(const uint8_t* records, uint32_t n) {
  if (fill_ == 0 && n > capacity_) {
    writeStraight(records, n);
    return;
  }
  // Widened so that the sum cannot wrap. An exact fit, 3 held plus 1 at capacity 4, is still
  // copied, then flushed below.
  if (fill_ + uint64_t{n} > capacity_) {
    flush();
    writeStraight(records, n);  // the block is not divided: none of it enters the cache
    return;
  }
  std::memcpy(buffer_ + size_t{fill_} * recordSize_, records, size_t{n} * recordSize_);
  fill_ += n;
  if (fill_ == capacity_) flush();
}

void OutputCache::flush() {
  if (fill_ > 0) {
    if (debug_) std::printf("%s Commit cache (%" PRIu32 " records)\n", debugPrefix, fill_);
    write(buffer_, size_t{fill_} * recordSize_);
  }
  fill_ = 0;
}
