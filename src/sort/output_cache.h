// The output cache: the one buffered writer through which every merge writes its output run.
//
// Single records are copied into `buffer` and written out a cache-full at a time. A block that
// does not fit behind what is held is not copied: the held records are written first, then the
// block goes straight from the caller's memory in one write. Records reach the file in exactly
// the order of the `cachePut` calls. Between calls fill < capacity (a full cache is written out
// at once). The buffer is allocated by `cacheInit` and released only by `finishRun`.
//
// Each thread has a cache of its own: the main thread's is the one `cacheInit` allocates; a
// worker of the merge uses a part of that buffer as its cache (`cacheUseSlice`), so that the
// workers of a pass share the memory of one cache between them.
#pragma once

#include <cstdint>
#include <cstring>

#include "io/run_file_name.h"
#include "sort/record_copy.h"

struct OutputCache {
  uint8_t* buffer = nullptr;    // capacity x recordSize bytes
  uint32_t capacity = 0;        // records that fit: recordsInBuffer
  uint32_t fill = 0;            // records held, packed from the start of buffer
  uint32_t recordSize = 0;      // recordLength
  int outputHandle = -1;        // current output run, borrowed from the merge that opened it
  RunFileName outputRunName{};  // names the output run in a write error
};

// constinit: set up without a dynamic initialiser, so every thread reaches it directly.
extern constinit thread_local OutputCache outputCache;

// Requires: the settings check has passed (capacity x recordSize below 2^32, both > 0).
void cacheInit();
// Makes this thread's cache the `capacity` records at `buffer` (a part of the main thread's
// cache buffer, which stays its owner), empty.
void cacheUseSlice(uint8_t* buffer, uint32_t capacity);
// Appends n records lying back to back at `records`. The caller may reuse the memory at once.
void cachePut(const uint8_t* records, uint32_t n);
// Writes the held records (traced in debug mode) and empties the cache.
void cacheFlush();

// The merge loop's path, the same as single-record cachePut calls without a call each:
// up to cacheRoom() records are copied one after another to cacheEnd(), then
// cacheAdvance(k) counts the k copied and writes the cache out if that filled it.
inline uint32_t cacheRoom() {
  return outputCache.capacity - outputCache.fill;
}
inline uint8_t* cacheEnd() {
  return outputCache.buffer + size_t{outputCache.fill} * outputCache.recordSize;
}
inline void cacheAdvance(uint32_t k) {
  outputCache.fill += k;
  if (outputCache.fill == outputCache.capacity) cacheFlush();
}
