#include "sort/merge.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "job/job_state.h"
#include "job/settings.h"
#include "sort/debug_trace.h"
#include "sort/output_cache.h"

namespace {

// One input run of a merge: its file, the work buffer it is read through a chunk at a time,
// and the records of that chunk not yet written.
struct RunReader {
  RunFileName name;
  FileHandle file;
  uint8_t* buffer = nullptr;  // work buffer A for the first run, B for the second
  uint32_t i = 0;             // first record of the buffer not yet written
  uint32_t n = 0;             // records in the buffer; 0 once the run is used up

  RunReader(uint32_t generation, uint32_t index, uint8_t* workBuffer) : buffer(workBuffer) {
    runFileName(name, generation, index);
    file = FileHandle(openRunFile(name.text));
  }

  // Reads the next chunk of the run into the buffer; n is 0 at the end of the run. Stops the
  // job at this chunk boundary when an abort was asked for.
  void refill() {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    n = static_cast<uint32_t>(readChunk(name.text, file.fd(), buffer, job.chunkBytes) /
                              settings.recordLength);
    i = 0;
  }
};

// Appends the unwritten records of the buffer and then the rest of the run, chunk by chunk,
// without comparisons.
void copyRemainder(RunReader& reader) {
  cachePut(reader.buffer + size_t{reader.i} * settings.recordLength, reader.n - reader.i);
  for (;;) {
    reader.refill();
    if (reader.n == 0) return;
    cachePut(reader.buffer, reader.n);
  }
}

// A big-endian load of 8 key bytes, so that comparing the words compares the bytes in order.
inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// The exact order written out for the merge loop: unsigned bytes, 8 at a time as big-endian
// words, no call. Reads only the n key bytes.
inline int compareBytes(const uint8_t* p, const uint8_t* q, uint32_t n) {
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    const uint64_t x = loadBigEndian64(p);
    const uint64_t y = loadBigEndian64(q);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  return 0;
}

// The first n (<= 8) bytes as a big-endian number.
inline uint64_t loadBigEndian(const uint8_t* p, uint32_t n) {
  if (n == 8) return loadBigEndian64(p);
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = value << 8 | p[i];
  return value;
}

// A key of at most 16 bytes as two big-endian words: comparing (high, low) compares the keys.
struct ShortKey {
  uint32_t highBytes;  // bytes in the high word, 1 to 8
  uint32_t lowBytes;   // the rest, 0 to 8
  bool lessOrEqual(const uint8_t* p, const uint8_t* q) const {
    const uint64_t x = loadBigEndian(p, highBytes);
    const uint64_t y = loadBigEndian(q, highBytes);
    const uint64_t u = loadBigEndian(p + highBytes, lowBytes);
    const uint64_t v = loadBigEndian(q + highBytes, lowBytes);
    // Without a branch: which record goes next is as good as random to the processor
    // (2 million records at /B10240: 0.84 s against 0.87 s with the branching comparison).
    return (x < y) | ((x == y) & (u <= v));
  }
};

// The record-by-record merge while both runs have records. `takeFirst`(p, q) is true when
// the first run's record p goes before the second run's q in the job's order or ties with it:
// on a tie the first run's record goes first, and the first run holds earlier input.
template <class TakeFirst>
void mergeRecords(RunReader& first, RunReader& second, TakeFirst takeFirst) {
  const size_t size = settings.recordLength;
  do {
    if (first.i >= first.n) first.refill();
    if (second.i >= second.n) second.refill();
    uint32_t left1 = first.n - first.i;
    uint32_t left2 = second.n - second.i;
    const uint8_t* p = first.buffer + first.i * size;
    const uint8_t* q = second.buffer + second.i * size;
    while (left1 != 0 && left2 != 0) {
      // Every step takes one record from one side, so this many steps can neither run a
      // side dry nor overfill the cache: the loop needs no other test.
      uint32_t steps = cacheRoom();
      steps = left1 < steps ? left1 : steps;
      steps = left2 < steps ? left2 : steps;
      uint8_t* out = cacheEnd();
      const uint8_t* const p0 = p;
      for (uint32_t k = 0; k < steps; ++k) {
        const bool fromFirst = takeFirst(p, q);
        copyRecord(out, fromFirst ? p : q, size);
        out += size;
        p += fromFirst ? size : 0;
        q += fromFirst ? 0 : size;
      }
      const auto taken1 = static_cast<uint32_t>(static_cast<size_t>(p - p0) / size);
      left1 -= taken1;
      left2 -= steps - taken1;
      cacheAdvance(steps);
    }
    first.i = first.n - left1;
    second.i = second.n - left2;
  } while (first.n != 0 && second.n != 0);
}

// The merge loop for one way of comparing keys: `lessOrEqual`(p, q) on the key bytes of two
// records in ascending order. Descending merges the same way with the two records swapped.
template <class LessOrEqual>
void mergeInOrder(RunReader& first, RunReader& second, const KeyOrder& order,
                  LessOrEqual lessOrEqual) {
  const uint32_t column = order.column;
  if (order.descending) {
    mergeRecords(first, second, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(q + column, p + column);
    });
  } else {
    mergeRecords(first, second, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(p + column, q + column);
    });
  }
}

// Runs the merge loop with the comparison of the job's order written out inline.
void mergeRuns(RunReader& first, RunReader& second, const KeyOrder& order) {
  const uint32_t length = order.length;
  if (order.folded) {
    mergeInOrder(first, second, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareFoldedBytes(p, q, length) <= 0;
    });
  } else if (length <= 16) {
    const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
    mergeInOrder(first, second, order,
                 [=](const uint8_t* p, const uint8_t* q) { return key.lessOrEqual(p, q); });
  } else {
    mergeInOrder(first, second, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareBytes(p, q, length) <= 0;
    });
  }
}

void mergePair(const KeyOrder& order, uint32_t g, uint32_t i) {
  RunReader first(g, i, job.bufferA);
  RunReader second(g, i + 1, job.bufferB);
  runFileName(outputCache.outputRunName, g + 1, (i + 1) / 2);
  FileHandle output(createTruncated(outputCache.outputRunName.text));
  outputCache.outputHandle = output.fd();
  outputCache.fill = 0;
  if (settings.debugMode) {
    std::printf("%s %s & %s -> %s\n", debugPrefix, first.name.text, second.name.text,
                outputCache.outputRunName.text);
  }

  mergeRuns(first, second, order);

  if (settings.debugMode) {
    // No newline: the next output continues this line.
    std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")", debugPrefix,
                first.i, first.n, second.i, second.n);
  }
  // At most one side still has records; its buffer holds at least one unwritten record.
  for (RunReader* rest : {&first, &second}) {
    if (rest->n == 0) continue;
    if (settings.debugMode) std::printf(" + %s", rest->name.text);
    copyRemainder(*rest);
  }
  cacheFlush();
  first.file.close();
  second.file.close();
  output.close();
  outputCache.outputHandle = -1;
  if (!settings.debugMode) {
    (void)sysRemove(first.name.text);  // a run that cannot be removed only costs disk space
    (void)sysRemove(second.name.text);
  }
}

// Moves the odd last run of a pass into the next generation. It is never renamed onto the
// input, which an input named like a run file would otherwise lose.
void carryOver(uint32_t g, uint32_t runCount) {
  RunFileName source;
  RunFileName target;
  runFileName(source, g, runCount);
  runFileName(target, g + 1, (runCount + 1) / 2);
  refuseProtectedTarget(target.text, ErrorCode::RenameFailed);
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (settings.debugMode)
    std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

}  // namespace

void mergePasses(const KeyOrder& order, uint32_t runCount, RunFileName& sortedRun) {
  assert(runCount >= 1);
  std::puts("> Step 2 of 2: Join files...");
  uint32_t g = 1;
  while (runCount > 1) {
    std::printf("> Files left %" PRIu32 "...\n", runCount);
    for (uint32_t i = 1; i + 1 <= runCount; i += 2) mergePair(order, g, i);
    if (runCount % 2 != 0) carryOver(g, runCount);
    runCount = runCount / 2 + runCount % 2;
    ++g;
  }
  std::puts("");
  runFileName(sortedRun, g, 1);
}
