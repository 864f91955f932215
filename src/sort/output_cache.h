// The output cache: the one buffered writer through which every merge writes its output run.
//
// Single records are copied into `buffer` and written out a cache-full at a time. A block that
// does not fit behind what is held is not copied: the held records are written first, then the
// block goes straight from the caller's memory in one write. Records reach the file in exactly
// the order of the `cachePut` calls. Between calls fill < capacity (a full cache is written out
// at once). The buffer is allocated by `cacheInit` and released only by `finishRun`.
#pragma once

#include <cstdint>
#include <cstring>

#include "io/run_file_name.h"

struct OutputCache {
  uint8_t* buffer = nullptr;    // capacity x recordSize bytes
  uint32_t capacity = 0;        // records that fit: recordsInBuffer
  uint32_t fill = 0;            // records held, packed from the start of buffer
  uint32_t recordSize = 0;      // recordLength
  int outputHandle = -1;        // current output run, borrowed from the merge that opened it
  RunFileName outputRunName{};  // names the output run in a write error
};

extern OutputCache outputCache;

// Requires: the settings check has passed (capacity x recordSize below 2^32, both > 0).
void cacheInit();
// Appends n records lying back to back at `records`. The caller may reuse the memory at once.
void cachePut(const uint8_t* records, uint32_t n);
// Writes the held records (traced in debug mode) and empties the cache.
void cacheFlush();

// One record: the merge loop's path, the same as cachePut(record, 1) without the call.
inline void cachePutOne(const uint8_t* record) {
  OutputCache& cache = outputCache;
  std::memcpy(cache.buffer + size_t{cache.fill} * cache.recordSize, record, cache.recordSize);
  if (++cache.fill == cache.capacity) cacheFlush();
}
