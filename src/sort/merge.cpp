#include "sort/merge.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "app/debug_trace.h"
#include "app/run_state.h"
#include "app/settings.h"
#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/output_cache.h"

namespace {

uint32_t recordsIn(size_t bytes) { return static_cast<uint32_t>(bytes / settings.recordLength); }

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

// The record-by-record merge while both runs have records. `compare` is the comparator or
// the inlined exact comparison; a result <= 0 takes the first run's record (the tie rule).
template <class Compare>
void mergeRecords(const char* name1, int run1, const char* name2, int run2, Cursor& c1,
                  Cursor& c2, Compare compare) {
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
    const uint8_t* p = a + c1.i * size;
    const uint8_t* q = b + c2.i * size;
    while (c1.i < c1.n && c2.i < c2.n) {
      if (compare(p, q) <= 0) {
        cachePutOne(p);
        ++c1.i;
        p += size;
      } else {
        cachePutOne(q);
        ++c2.i;
        q += size;
      }
    }
  } while (c1.n != 0 && c2.n != 0);
}

void mergePair(uint32_t g, uint32_t i) {
  RunFileName name1;
  RunFileName name2;
  runFileName(name1, g, i);
  runFileName(name2, g, i + 1);
  FileHandle run1(openForUpdate(name1.text));
  FileHandle run2(openForUpdate(name2.text));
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
  if (run.comparator == compareExact) {
    const uint32_t column = settings.keyColumn;
    const uint32_t length = settings.keyLength;
    const int32_t direction = settings.direction;
    mergeRecords(name1.text, run1.fd(), name2.text, run2.fd(), c1, c2,
                 [=](const uint8_t* p, const uint8_t* q) {
                   return compareExactKeys(p, q, column, length, direction);
                 });
  } else {
    mergeRecords(name1.text, run1.fd(), name2.text, run2.fd(), c1, c2, run.comparator);
  }

  if (settings.debugMode) {
    // No newline: the next output continues this line.
    std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")",
                debugPrefix, c1.i, c1.n, c2.i, c2.n);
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
  if (isProtectedFile(target.text)) {
    failOnFile(target.text, ErrorCode::RenameFailed, "would overwrite a file this run reads");
  }
  (void)sysRemove(target.text);  // a leftover of an earlier job; usually there is none
  if (sysRename(source.text, target.text) != 0) {
    failOnFile(source.text, ErrorCode::RenameFailed, errno);
  }
  if (settings.debugMode) std::printf("%s Rename %s --> %s\n", debugPrefix, source.text, target.text);
}

}  // namespace

void mergePasses(uint32_t runCount) {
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
  // One rename replaces an older output atomically; if it fails, that file stays as it was
  // and the sorted records stay in the last run. Never replace a directory or a device.
  refuseNonRegularTarget(settings.outputName, ErrorCode::RenameFailed);
  RunFileName last;
  runFileName(last, g, 1);
  // With /O naming the input, the input goes with this rename. In DBF mode the run goes on,
  // and a new file (~ZAT.0) may then be given the input's old inode.
  releaseProtection(settings.outputName);
  if (sysRename(last.text, settings.outputName.c_str()) != 0) {
    failOnFile(settings.outputName, ErrorCode::RenameFailed, errno);
  }
}
