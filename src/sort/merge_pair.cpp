#include "sort/merge_pair.h"

#include <cinttypes>
#include <cstdio>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/compare.h"
#include "sort/debug_trace.h"
#include "sort/run_recycling.h"

namespace {

// One input run of a merge: its file, the buffer it is read through a chunk at a time, and
// the records of that chunk not yet written.
struct RunReader {
  RunFileName name;
  FileHandle file;
  uint8_t* buffer = nullptr;  // the merge's buffer A for the first run, B for the second
  uint32_t i = 0;             // first record of the buffer not yet written
  uint32_t n = 0;             // records in the buffer; 0 once the run is used up
  size_t chunkBytes;
  uint32_t recordLength;
  const Cancel& cancel;
  uint64_t written;     // bytes, as the job wrote the run
  uint64_t left;        // of those, not yet read
  bool known = false;   // `info` holds the file as it was opened
  struct stat info {};  // the file as it was opened

  // Opens the run, which must hold the `bytes` the job wrote into it.
  RunReader(uint32_t generation, uint32_t index, uint64_t bytes, uint8_t* workBuffer, size_t chunk,
            uint32_t length, const Cancel& token)
      : buffer(workBuffer),
        chunkBytes(chunk),
        recordLength(length),
        cancel(token),
        written(bytes),
        left(bytes) {
    runFileName(name, generation, index);
    file = FileHandle(openRunFile(name.text));
    // Checked as the job's own regular file by the open. Without its status here the length
    // is checked as it is read, and the run is not recycled.
    known = sysFstat(file.fd(), &info) == 0;
    if (known) requireWrittenLength(name.text, static_cast<uint64_t>(info.st_size), written);
  }

  uint64_t length() const { return written; }

  // Reads the next chunk of the run into the buffer; n is 0 at the end of the run. Stops the
  // job at this chunk boundary when an abort was asked for, and the merge when its token fired.
  void refill() {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    if (cancel.fired()) throw PairCancelled{};
    n = static_cast<uint32_t>(readWrittenChunk(name.text, file.fd(), buffer, chunkBytes, left) /
                              recordLength);
    i = 0;
  }
};

// Appends the unwritten records of the buffer and then the rest of the run, chunk by chunk,
// without comparisons.
void copyRemainder(RunReader& reader, OutputCache& cache) {
  cache.put(reader.buffer + size_t{reader.i} * reader.recordLength, reader.n - reader.i);
  for (;;) {
    reader.refill();
    if (reader.n == 0) return;
    cache.put(reader.buffer, reader.n);
  }
}

// The record-by-record merge while both runs have records. `takeFirst`(p, q) is true when
// the first run's record p goes before the second run's q in the job's order or ties with it:
// on a tie the first run's record goes first, and the first run holds earlier input.
template <class TakeFirst>
void mergeRecords(RunReader& first, RunReader& second, OutputCache& cache, TakeFirst takeFirst) {
  const size_t size = first.recordLength;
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
      uint32_t steps = cache.room();
      steps = left1 < steps ? left1 : steps;
      steps = left2 < steps ? left2 : steps;
      uint8_t* out = cache.end();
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
      cache.advance(steps);
    }
    first.i = first.n - left1;
    second.i = second.n - left2;
  } while (first.n != 0 && second.n != 0);
}

// The merge loop for one way of comparing keys: `lessOrEqual`(p, q) on the key bytes of two
// records in ascending order. Descending merges the same way with the two records swapped.
template <class LessOrEqual>
void mergeInOrder(RunReader& first, RunReader& second, OutputCache& cache, const KeyOrder& order,
                  LessOrEqual lessOrEqual) {
  const uint32_t column = order.column;
  if (order.descending) {
    mergeRecords(first, second, cache, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(q + column, p + column);
    });
  } else {
    mergeRecords(first, second, cache, [=](const uint8_t* p, const uint8_t* q) {
      return lessOrEqual(p + column, q + column);
    });
  }
}

// Runs the merge loop with the comparison of the job's order written out inline.
void mergeRuns(RunReader& first, RunReader& second, OutputCache& cache, const KeyOrder& order) {
  const uint32_t length = order.length;
  if (order.folded) {
    mergeInOrder(first, second, cache, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareFoldedBytes(p, q, length) <= 0;
    });
  } else if (length <= 16) {
    const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
    mergeInOrder(first, second, cache, order,
                 [=](const uint8_t* p, const uint8_t* q) { return key.lessOrEqual(p, q); });
  } else {
    mergeInOrder(first, second, cache, order, [=](const uint8_t* p, const uint8_t* q) {
      return compareBytes(p, q, length) <= 0;
    });
  }
}

}  // namespace

void mergePair(const JobPlan& plan, const RunLengths& runs, uint32_t g, uint32_t i,
               const MergeMemory& memory, OutputCache& cache, const Cancel& cancel,
               bool& outputMade, std::optional<SpareRun>& spare, std::optional<SpareRun>& firstRun,
               unsigned pageThreads) {
  RunReader first(g, i, runs.bytes(g, i), memory.bufferA, memory.chunkBytes, plan.recordLength,
                  cancel);
  RunReader second(g, i + 1, runs.bytes(g, i + 1), memory.bufferB, memory.chunkBytes,
                   plan.recordLength, cancel);
  RunFileName outputName;
  runFileName(outputName, g + 1, (i + 1) / 2);
  const OutputRun output = openOutputRun(outputName, spare, first.length() + second.length(),
                                         pageThreads, plan.protectedFiles);
  const FileHandle outputFile(output.handle);
  outputMade = true;
  firstRun.reset();
  if (first.known && output.newAccess && accessOf(first.info) == output.access) {
    firstRun =
        SpareRun{first.name, first.info.st_dev, first.info.st_ino, first.length(), output.access};
  }
  cache.open(outputName, output.handle);
  if (plan.debug) {
    std::printf("%s %s & %s -> %s\n", debugPrefix, first.name.text, second.name.text,
                outputName.text);
  }

  try {
    mergeRuns(first, second, cache, plan.order);

    if (plan.debug) {
      // No newline: the next output continues this line.
      std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")",
                  debugPrefix, first.i, first.n, second.i, second.n);
    }
    // At most one side still has records; its buffer holds at least one unwritten record.
    for (RunReader* rest : {&first, &second}) {
      if (rest->n == 0) continue;
      if (plan.debug) std::printf(" + %s", rest->name.text);
      copyRemainder(*rest, cache);
    }
    cache.flush();
    trimOutputRun(outputName, output, cache.written());
  } catch (const JobEnd&) {
    cutOutputRunAtFailure(output);
    throw;
  }
}
