#include "sort/group_merge.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <span>
#include <vector>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/compare.h"
#include "sort/debug_trace.h"
#include "sort/loser_tree.h"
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

// Runs the two-way loop with the comparison of the job's order written out inline.
void mergeRuns(RunReader& first, RunReader& second, OutputCache& cache, const KeyOrder& order) {
  withTakeFirst(order, [&](auto takeFirst) { mergeRecords(first, second, cache, takeFirst); });
}

// The loser tree's loop over the runs of a group of more than two, in the job's order. Each
// run's reader is left as the two-way loop leaves its two: i and n of its buffer, n 0 at its
// end, and at most one run with records left.
void mergeWideRuns(std::deque<RunReader>& readers, OutputCache& cache, const KeyOrder& order) {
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
    window = reader.n == 0 ? InputWindow{}
                           : InputWindow{reader.buffer, reader.buffer + size_t{reader.n} * size};
  };
  withTakeFirst(order, [&](auto takeFirst) {
    (void)mergeWindows(std::span(windows), std::span(nodes), cache, size, takeFirst, refill);
  });
  for (size_t j = 0; j < k; ++j) {
    if (windows[j].next == nullptr) continue;
    readers[j].i =
        static_cast<uint32_t>(static_cast<size_t>(windows[j].next - readers[j].buffer) / size);
  }
}

// The sum of the lengths of the group's runs: the output's.
uint64_t outputLength(const std::deque<RunReader>& inputs) {
  uint64_t bytes = 0;
  for (const RunReader& input : inputs) bytes += input.written;
  return bytes;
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

std::deque<RunReader> openInputs(const MergeTask& task, const MergeContext& context) {
  std::deque<RunReader> inputs;
  const uint32_t count = task.shape.groupSize(task.group);
  for (uint32_t r = 0; r < count; ++r) {
    try {
      inputs.emplace_back(task, context, r);
    } catch (const std::bad_alloc&) {
      failOnFile("", ErrorCode::NoMemory, ENOMEM);
    }
  }
  return inputs;
}

uint8_t* MergeMemory::window(uint32_t r, uint32_t count, uint32_t recordLength,
                             size_t& bytes) const {
  const uint32_t inFirst = windowsInA(count);
  const bool first = r < inFirst;
  const size_t records = chunkBytes / recordLength / (first ? inFirst : count - inFirst);
  bytes = records * recordLength;
  return buffers[first ? 0 : 1] + (first ? r : r - inFirst) * bytes;
}

RunReader::RunReader(const MergeTask& task, const MergeContext& context, uint32_t r)
    : recordLength(context.plan.recordLength), cancel(context.cancel) {
  buffer = context.memory.window(r, task.shape.groupSize(task.group), recordLength, chunkBytes);
  const uint32_t index = task.shape.firstRun(task.group) + r;
  written = context.runs.bytes(task.shape, index);
  left = written;
  runFileName(name, task.shape.generation, index);
  file = FileHandle(openRunFile(name.text));
  // Checked as the job's own regular file by the open. Without its status here the length is
  // checked as it is read, and the run is not recycled.
  known = sysFstat(file.fd(), &info) == 0;
  if (known) requireWrittenLength(name.text, static_cast<uint64_t>(info.st_size), written);
}

void RunReader::selectRange(uint64_t begin, uint64_t end) {
  ranged = true;
  offset = begin;
  left = end - begin;
  toEnd = end == written;
  i = 0;
  n = 0;
}

void RunReader::refill() {
  if (abortRequested()) finishRun(ErrorCode::Aborted);
  if (cancel.fired()) throw MergeCancelled{};
  size_t bytes;
  if (ranged) {
    bytes = readWrittenChunkAt(name.text, file.fd(), buffer, chunkBytes, offset, left, toEnd);
    offset += bytes;
  } else {
    bytes = readWrittenChunk(name.text, file.fd(), buffer, chunkBytes, left);
  }
  n = static_cast<uint32_t>(bytes / recordLength);
  i = 0;
}

GroupMerge::GroupMerge(const MergeTask& task, const MergeContext& context)
    : context_(context),
      inputs_(openInputs(task, context)),
      outputName_(outputNameOf(task)),
      output_(outputName_, spareOf(task, context), outputLength(inputs_), context.pageThreads,
              context.plan.protectedFiles) {
  context_.cache.open(outputName_, output_.fd());
  if (context_.plan.debug) {
    std::printf("%s", debugPrefix);
    for (const RunReader& input : inputs_) {
      std::printf("%s%s", &input == &inputs_.front() ? " " : " & ", input.name.text);
    }
    std::printf(" -> %s\n", outputName_.text);
  }
}

void mergeReaders(std::deque<RunReader>& readers, OutputCache& cache, const JobPlan& plan) {
  if (readers.size() == 2) {
    mergeRuns(readers[0], readers[1], cache, plan.order);
  } else {
    mergeWideRuns(readers, cache, plan.order);
  }
  if (plan.debug) {
    // No newline: the next output continues this line.
    std::printf("%s (", debugPrefix);
    for (size_t r = 0; r < readers.size(); ++r) {
      std::printf("%si%zu=%" PRIu32 ", n%zu=%" PRIu32, r == 0 ? "" : ", ", r + 1, readers[r].i,
                  r + 1, readers[r].n);
    }
    std::printf(")");
  }
  // At most one run still has records; its buffer holds at least one unwritten record.
  for (RunReader& rest : readers) {
    if (rest.n == 0) continue;
    if (plan.debug) std::printf(" + %s", rest.name.text);
    copyRemainder(rest, cache);
  }
}

MergeResult GroupMerge::run() {
  mergeReaders(inputs_, context_.cache, context_.plan);
  context_.cache.flush();
  return finish(context_.cache.written());
}

MergeResult GroupMerge::finish(uint64_t written) {
  output_.finish(outputName_, written);
  const RunReader& first = inputs_[0];
  MergeResult result;
  if (first.known && output_.newAccess() && accessOf(first.info) == output_.access()) {
    result.firstRun =
        SpareRun{first.name, first.info.st_dev, first.info.st_ino, first.written, output_.access()};
  }
  return result;
}
