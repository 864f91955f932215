#include "sort/merge_pair.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/compare.h"
#include "sort/debug_trace.h"
#include "sort/loser_tree.h"
#include "sort/run_recycling.h"

namespace {

// One input run of a merge: its file, the buffer it is read through a chunk at a time, and
// the records of that chunk not yet written.
struct RunReader {
  RunFileName name;
  FileHandle file;
  uint8_t* buffer = nullptr;  // the run's window of the merge's buffer A or B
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

// The loser tree's loop over the runs of a group of more than two, with the job's order; each
// run's reader is left as the two-way loop leaves it: i and n of its buffer, n 0 at its end.
void mergeWideRuns(std::vector<RunReader>& readers, OutputCache& cache, const KeyOrder& order) {
  const size_t k = readers.size();
  std::vector<InputWindow> windows;
  std::vector<uint32_t> nodes;
  try {
    windows.resize(k);
    nodes.resize(k);
  } catch (const std::bad_alloc&) {
    failOnFile("", ErrorCode::NoMemory, ENOMEM);
  }
  const size_t size = readers[0].recordLength;
  const auto refill = [&](size_t j, InputWindow& window) {
    RunReader& reader = readers[j];
    reader.refill();
    window =
        reader.n == 0 ? InputWindow{} : InputWindow{reader.buffer, reader.buffer + reader.n * size};
  };
  withTakeFirst(order, [&](auto takeFirst) {
    (void)mergeWindows(std::span(windows), std::span(nodes), cache, size, takeFirst, refill);
  });
  for (size_t j = 0; j < k; ++j) {
    if (windows[j].next != nullptr) {
      readers[j].i =
          static_cast<uint32_t>(static_cast<size_t>(windows[j].next - readers[j].buffer) / size);
    }
  }
}

// The window of run j (from 0) of a group of `count` runs: one of ceil(count / 2) equal parts
// of buffer A, or of the floor(count / 2) of B.
uint8_t* windowOf(const MergeMemory& memory, uint32_t recordLength, uint32_t j, uint32_t count,
                  size_t& windowBytes) {
  const uint32_t inA = count / 2 + count % 2;
  const size_t records = memory.chunkBytes / recordLength;
  const uint32_t part = j < inA ? j : j - inA;
  windowBytes = records / (j < inA ? inA : count - inA) * recordLength;
  return (j < inA ? memory.bufferA : memory.bufferB) + part * windowBytes;
}

}  // namespace

void mergePair(const JobPlan& plan, const RunLengths& runs, const MergeGroup& group,
               const MergeMemory& memory, OutputCache& cache, const Cancel& cancel,
               bool& outputMade, std::optional<SpareRun>& spare, std::optional<SpareRun>& firstRun,
               unsigned pageThreads) {
  std::vector<RunReader> readers;
  try {
    readers.reserve(group.count);
  } catch (const std::bad_alloc&) {
    failOnFile("", ErrorCode::NoMemory, ENOMEM);
  }
  uint64_t outputLength = 0;
  for (uint32_t j = 0; j < group.count; ++j) {
    size_t windowBytes = 0;
    uint8_t* window = windowOf(memory, plan.recordLength, j, group.count, windowBytes);
    const uint32_t index = group.first + j;
    readers.emplace_back(group.g, index, runs.bytes(group.g, index), window, windowBytes,
                         plan.recordLength, cancel);
    outputLength += readers.back().length();
  }
  RunReader& first = readers.front();
  RunFileName outputName;
  runFileName(outputName, group.g + 1, group.output);
  const OutputRun output = openOutputRun(outputName, spare, outputLength, pageThreads);
  const FileHandle outputFile(output.handle);
  outputMade = true;
  firstRun.reset();
  if (first.known && output.newAccess && accessOf(first.info) == output.access) {
    firstRun =
        SpareRun{first.name, first.info.st_dev, first.info.st_ino, first.length(), output.access};
  }
  cache.open(outputName, output.handle);
  if (plan.debug) {
    std::printf("%s", debugPrefix);
    for (const RunReader& reader : readers) {
      std::printf("%s%s", &reader == &first ? " " : " & ", reader.name.text);
    }
    std::printf(" -> %s\n", outputName.text);
  }

  try {
    if (group.count == 2) {
      mergeRuns(readers[0], readers[1], cache, plan.order);
    } else {
      mergeWideRuns(readers, cache, plan.order);
    }

    if (plan.debug) {
      // No newline: the next output continues this line.
      std::printf("%s (", debugPrefix);
      for (uint32_t j = 0; j < group.count; ++j) {
        std::printf("%si%" PRIu32 "=%" PRIu32 ", n%" PRIu32 "=%" PRIu32, j == 0 ? "" : ", ", j + 1,
                    readers[j].i, j + 1, readers[j].n);
      }
      std::printf(")");
    }
    // At most one run still has records; its buffer holds at least one unwritten record.
    for (RunReader& rest : readers) {
      if (rest.n == 0) continue;
      if (plan.debug) std::printf(" + %s", rest.name.text);
      copyRemainder(rest, cache);
    }
    cache.flush();
    trimOutputRun(outputName, output, cache.written());
  } catch (const JobEnd&) {
    cutOutputRunAtFailure(output);
    throw;
  }
}
