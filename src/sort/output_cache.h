// The output cache: the buffered writer through which a merge writes its output run.
//
// Single records are copied into the buffer and written out a cache-full at a time. A block
// that does not fit behind what is held is not copied: the held records are written first,
// then the block goes straight from the caller's memory in one write. Records reach the file
// in exactly the order of the `put` calls. Between calls fill < capacity (a full cache is
// written out at once).
//
// A cache is a value over a borrowed buffer, owned by the merge that writes through it: the
// one-worker merge's cache has the job's whole cache buffer, each worker of a parallel pass a
// part of it of its own, so that the workers share the memory of one cache between them and
// no two of them touch the same bytes.
//
// Example: capacity 4, records of 100 bytes. put(1 record) x 3 holds 3; put(2 records) does
// not fit behind them, so the 3 are written (300 bytes), then the 2 straight from the caller
// (200 bytes); put(1) x 4 fills the cache, which is written at once, and fill is 0 again.
#pragma once

#include <cstdint>

#include "io/run_file_name.h"
#include "sort/record_copy.h"

class OutputCache {
 public:
  // A cache of `capacity` records of `recordSize` bytes in `buffer`, which stays its caller's.
  // With `debug`, every write-out of the held records prints its debug line.
  // Requires: capacity >= 1, recordSize >= 1, capacity x recordSize below 2^32.
  OutputCache(uint8_t* buffer, uint32_t capacity, uint32_t recordSize, bool debug);

  // Starts writing into the open file `handle`, named `name` in a write error. Empty. With
  // `offset`, the records go to the file from that byte on, whatever its position (a piece of
  // a merge that several workers write at once); without, at its position.
  void open(const RunFileName& name, int handle, int64_t offset = -1);
  // Appends n records lying back to back at `records`. The caller may reuse the memory at once.
  void put(const uint8_t* records, uint32_t n);
  // Writes the held records (traced in debug mode) and empties the cache.
  void flush();

  // The merge loop's path, the same as single-record put calls without a call each: up to
  // room() records are copied one after another to end(), then advance(k) counts the k copied
  // and writes the cache out if that filled it.
  uint32_t room() const { return capacity_ - fill_; }
  uint8_t* end() const { return buffer_ + size_t{fill_} * recordSize_; }
  void advance(uint32_t k) {
    fill_ += k;
    if (fill_ == capacity_) flush();
  }

  uint32_t fill() const { return fill_; }
  // Bytes written into the file since open().
  uint64_t written() const { return written_; }

 private:
  void write(const uint8_t* records, size_t bytes);
  void writeStraight(const uint8_t* records, uint32_t n);

  uint8_t* buffer_;       // capacity x recordSize bytes, borrowed
  uint32_t capacity_;     // records that fit
  uint32_t recordSize_;   // recordLength
  bool debug_;            // trace each write-out of the held records
  uint32_t fill_ = 0;     // records held, packed from the start of buffer
  uint64_t written_ = 0;  // bytes written since open()
  int handle_ = -1;       // the output run, borrowed from the merge that opened it
  int64_t offset_ = -1;   // where the writes begin in it, or -1: at its position
  RunFileName name_{};    // names the output run in a write error
};
