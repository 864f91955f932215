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

// The sum of the lengths of the group's runs: the output's.
uint64_t outputLength(const std::array<RunReader, kFanIn>& inputs) {
  uint64_t bytes = 0;
  for (const RunReader& input : inputs) bytes += input.written;
  return bytes;
}

// The runs of the task's group, opened in their order.
template <size_t... r>
std::array<RunReader, kFanIn> openInputs(const MergeTask& task, const MergeContext& context,
                                         std::index_sequence<r...>) {
  return {RunReader(task, context, r)...};
}

// The spare the task's output may be written over, taken from the pool.
std::optional<SpareRun> spareOf(const MergeTask& task, const MergeContext& context) {
  if (context.pool == nullptr) return std::nullopt;
  return context.pool->take(task.spareSlot);
}

RunFileName outputNameOf(const MergeTask& task) {
  RunFileName name;
  runFileName(name, task.shape.generation + 1, PassShape::outputIndex(task.group));
  return name;
}

}  // namespace

RunReader::RunReader(const MergeTask& task, const MergeContext& context, uint32_t r)
    : buffer(context.memory.windows[r]),
      chunkBytes(context.memory.chunkBytes),
      recordLength(context.plan.recordLength),
      cancel(context.cancel) {
  const uint32_t g = task.shape.generation;
  const uint32_t index = PassShape::firstRun(task.group) + r;
  written = context.runs.bytes(g, index);
  left = written;
  runFileName(name, g, index);
  file = FileHandle(openRunFile(name.text));
  // Checked as the job's own regular file by the open. Without its status here the length is
  // checked as it is read, and the run is not recycled.
  known = sysFstat(file.fd(), &info) == 0;
  if (known) requireWrittenLength(name.text, static_cast<uint64_t>(info.st_size), written);
}

void RunReader::refill() {
  if (abortRequested()) finishRun(ErrorCode::Aborted);
  if (cancel.fired()) throw PairCancelled{};
  n = static_cast<uint32_t>(readWrittenChunk(name.text, file.fd(), buffer, chunkBytes, left) /
                            recordLength);
  i = 0;
}

PairMerge::PairMerge(const MergeTask& task, const MergeContext& context)
    : context_(context),
      inputs_(openInputs(task, context, std::make_index_sequence<kFanIn>{})),
      outputName_(outputNameOf(task)),
      output_(outputName_, spareOf(task, context), outputLength(inputs_), context.pageThreads,
              context.plan.protectedFiles) {
  context_.cache.open(outputName_, output_.fd());
  if (context_.plan.debug) {
    std::printf("%s %s & %s -> %s\n", debugPrefix, inputs_[0].name.text, inputs_[1].name.text,
                outputName_.text);
  }
}

MergeResult PairMerge::run() {
  // The record loop merges two runs; a wider fan-in needs another.
  static_assert(kFanIn == 2);
  RunReader& first = inputs_[0];
  RunReader& second = inputs_[1];
  const JobPlan& plan = context_.plan;
  mergeRuns(first, second, context_.cache, plan.order);
  if (plan.debug) {
    // No newline: the next output continues this line.
    std::printf("%s (i1=%" PRIu32 ", n1=%" PRIu32 ", i2=%" PRIu32 ", n2=%" PRIu32 ")", debugPrefix,
                first.i, first.n, second.i, second.n);
  }
  // At most one side still has records; its buffer holds at least one unwritten record.
  for (RunReader& rest : inputs_) {
    if (rest.n == 0) continue;
    if (plan.debug) std::printf(" + %s", rest.name.text);
    copyRemainder(rest, context_.cache);
  }
  context_.cache.flush();
  output_.finish(outputName_, context_.cache.written());
  MergeResult result;
  if (first.known && output_.newAccess() && accessOf(first.info) == output_.access()) {
    result.firstRun =
        SpareRun{first.name, first.info.st_dev, first.info.st_ino, first.written, output_.access()};
  }
  return result;
}

MergeResult mergePair(const MergeTask& task, const MergeContext& context) {
  return PairMerge(task, context).run();
}
