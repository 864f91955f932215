#include "sort/output_cache.h"

#include <cinttypes>
#include <cstdio>

#include <cassert>

#include "io/checked_ops.h"
#include "job/settings.h"
#include "sort/debug_trace.h"

constinit thread_local OutputCache outputCache;

void cacheInit() {
  assert(settings.recordsInBuffer > 0 && settings.recordLength > 0 &&
         uint64_t{settings.recordsInBuffer} * settings.recordLength <= UINT32_MAX);
  outputCache.capacity = settings.recordsInBuffer;
  outputCache.fill = 0;
  outputCache.recordSize = settings.recordLength;
  outputCache.buffer = allocateOrFail(size_t{outputCache.capacity} * outputCache.recordSize);
}

void cacheUseSlice(uint8_t* buffer, uint32_t capacity) {
  outputCache.buffer = buffer;
  outputCache.capacity = capacity;
  outputCache.fill = 0;
  outputCache.recordSize = settings.recordLength;
}

namespace {

void writeStraight(const uint8_t* records, uint32_t n) {
  writeExact(outputCache.outputRunName.text, outputCache.outputHandle, records,
             size_t{n} * outputCache.recordSize);
}

}  // namespace

void cachePut(const uint8_t* records, uint32_t n) {
  OutputCache& cache = outputCache;
  if (cache.fill == 0 && n > cache.capacity) {
    writeStraight(records, n);
    return;
  }
  if (cache.fill + uint64_t{n} > cache.capacity) {
    cacheFlush();
    writeStraight(records, n);  // the block is not divided: none of it enters the cache
    return;
  }
  std::memcpy(cache.buffer + size_t{cache.fill} * cache.recordSize, records,
              size_t{n} * cache.recordSize);
  cache.fill += n;
  if (cache.fill == cache.capacity) cacheFlush();
}

void cacheFlush() {
  OutputCache& cache = outputCache;
  if (cache.fill > 0) {
    if (settings.debugMode) {
      std::printf("%s Commit cache (%" PRIu32 " records)\n", debugPrefix, cache.fill);
    }
    writeExact(cache.outputRunName.text, cache.outputHandle, cache.buffer,
               size_t{cache.fill} * cache.recordSize);
  }
  cache.fill = 0;
}
