#include "sort/merge.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/debug_trace.h"
#include "app/run_state.h"
#include "app/settings.h"
#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/compare.h"
#include "sort/output_cache.h"

namespace {

uint32_t recordsIn(size_t bytes) {
  return static_cast<uint32_t>(bytes / settings.recordLength);
}

// Appends records i..n-1 of `buffer` and then the rest of the run, chunk by chunk, without
// comparisons.
void copyRemainder(const char* name, int handle, uint8_t* buffer, uint32_t i, uint32_t n) {
  const size_t size = settings.recordLength;
  cachePut(buffer + i * size, n - i);
  for (;;) {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    const uint32_t k = recordsIn(readChunk(name, handle, buffer));
    if (k == 0) return;
    cachePut(buffer, k);
  }
}

struct Cursor {
  uint32_t i = 0;  // first record of the buffer not yet written
  uint32_t n = 0;  // records in the buffer
};

inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return __builtin_bswap64(value);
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

inline int compareFoldedInline(const uint8_t* p, const uint8_t* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const int difference = caseFoldTable[p[i]] - caseFoldTable[q[i]];
    if (difference != 0) return difference;
  }
  return 0;
}

// The record-by-record merge while both runs have records. `takeFirst`(p, q) is true when
// the comparator gives <= 0 for the first run's record p against the second run's q: on a
// tie the first run's record goes first.
template <class TakeFirst>
void mergeRecords(const char* name1, int run1, const char* name2, int run2, Cursor& c1, Cursor& c2,
                  TakeFirst takeFirst) {
  const size_t size = settings.recordLength;
  uint8_t* const a = run.bufferA;
  uint8_t* const b = run.bufferB;
  do {
    if (c1.i >= c1.n) {
      if (abortRequested()) finishRun(ErrorCode::Aborted);
      c1.n = recordsIn(readChunk(name1, run1, a));
      c1.i = 0;
    }
    if (c2.i >= c2.n) {
      if (abortRequested()) finishRun(ErrorCode::Aborted);
      c2.n = recordsIn(readChunk(name2, run2, b));
      c2.i = 0;
    }
    uint32_t left1 = c1.n - c1.i;
    uint32_t left2 = c2.n - c2.i;
    const uint8_t* p = a + c1.i * size;
    const uint8_t* q = b + c2.i * size;
    while (left1 != 0 && left2 != 0) {
      // Every step takes one record from one side, so this many steps can neither run a
      // side dry nor overfill the cache: the loop needs no other test.
      uint32_t steps = cacheRoom();
      steps = left1 < steps ? left1 : steps;
      steps = left2 < steps ? left2 : steps;
      uint8_t* out = cacheEnd();
      const uint8_t* const p0 = p;
      for (uint32_t k = 0; k < steps; ++k) {
        const bool first = takeFirst(p, q);
        copyRecord(out, first ? p : q, size);
        out += size;
        p += first ? size : 0;
        q += first ? 0 : size;
      }
      const auto taken1 = static_cast<uint32_t>(static_cast<size_t>(p - p0) / size);
      left1 -= taken1;
      left2 -= steps - taken1;
      cacheAdvance(steps);
    }
    c1.i = c1.n - left1;
    c2.i = c2.n - left2;
  } while (c1.n != 0 && c2.n != 0);
}

// Runs the merge loop with the selected comparator written out inline.
void mergeRuns(const char* name1, int run1, const char* name2, int run2, Cursor& c1, Cursor& c2) {
  const uint32_t column = settings.keyColumn;
  const uint32_t length = settings.keyLength;
  const bool ascending = settings.direction > 0;
  if (run.comparator == compareExact && length <= 16) {
    const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
    if (ascending) {
      mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
        return key.lessOrEqual(p + column, q + column);
      });
    } else {
      mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
        return key.lessOrEqual(q + column, p + column);
      });
    }
  } else if (run.comparator == compareExact && ascending) {
    mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
      return compareBytes(p + column, q + column, length) <= 0;
    });
  } else if (run.comparator == compareExact) {
    mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
      return compareBytes(q + column, p + column, length) <= 0;
    });
  } else if (run.comparator == compareFolded && ascending) {
    mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
      return compareFoldedInline(p + column, q + column, length) <= 0;
    });
  } else if (run.comparator == compareFolded) {
    mergeRecords(name1, run1, name2, run2, c1, c2, [=](const uint8_t* p, const uint8_t* q) {
      return compareFoldedInline(q + column, p + column, length) <= 0;
    });
  } else {
    const Comparator compare = run.comparator;
    mergeRecords(name1, run1, name2, run2, c1, c2,
                 [=](const uint8_t* p, const uint8_t* q) { return compare(p, q) <= 0; });
  }
}

void mergePair(uint32_t g, uint32_t i) {
  RunFileName name1;
  RunFileName name2;
  runFileName(name1, g, i);
  runFileName(name2, g, i + 1);
  FileHandle run1(openRunFile(name1.text));
  FileHandle run2(openRunFile(name2.text));
  runFileName(outputCache.outputRunName, g + 1, (i + 1) / 2);
  FileHandle output(createTruncated(outputCache.outputRunName.text));
  outputCache.outputHandle = output.fd();
  outputCache.fill = 0;
  if (settings.debugMode) {
    std::printf("%s %s & %s -> %s\n", debugPrefix, name1.text, name2.text,
                outputCache.outputRunName.text);
  }

  Cursor c1;
  Cursor c2;
  mergeRuns(name1.text, run1.fd(), name2.text, run2.fd(), c1, c2);

  if (settings.debugMode) {
    // No newline: the next output continues this line.
    std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")", debugPrefix,
                c1.i, c1.n, c2.i, c2.n);
  }
  // At most one side still has records; its buffer holds at least one unwritten record.
  if (c1.n != 0) {
    if (settings.debugMode) std::printf(" + %s", name1.text);
    copyRemainder(name1.text, run1.fd(), run.bufferA, c1.i, c1.n);
  }
  if (c2.n != 0) {
    if (settings.debugMode) std::printf(" + %s", name2.text);
    copyRemainder(name2.text, run2.fd(), run.bufferB, c2.i, c2.n);
  }
  cacheFlush();
  run1.close();
  run2.close();
  output.close();
  outputCache.outputHandle = -1;
  if (!settings.debugMode) {
    (void)sysRemove(name1.text);  // a run that cannot be removed only costs disk space
    (void)sysRemove(name2.text);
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

void mergePasses(uint32_t runCount, RunFileName& sortedRun) {
  std::puts("> Step 2 of 2: Join files...");
  uint32_t g = 1;
  while (runCount > 1) {
    std::printf("> Files left %" PRIu32 "...\n", runCount);
    for (uint32_t i = 1; i + 1 <= runCount; i += 2) mergePair(g, i);
    if (runCount % 2 != 0) carryOver(g, runCount);
    runCount = runCount / 2 + runCount % 2;
    ++g;
  }
  std::puts("");
  runFileName(sortedRun, g, 1);
}
