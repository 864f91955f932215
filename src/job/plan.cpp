#include "job/plan.h"

#include <algorithm>

#include <cassert>

#include "io/platform.h"

namespace {

// The split's writer and the chunk sort's parts are threads of the split; the merge's workers
// are threads of a pass; the I/O threads are those of one large read or page readying. Each
// is worth having from a second processor on. The chunk sort fills, sorts and gathers a large
// chunk with at most kMaxChunkSortParts threads (see the benchmark's notes on a large chunk).
//
// More merge workers than this only compete for the memory bus (bench/README.md, "zat with
// more processors").
constexpr unsigned kMaxChosenWorkers = 8;
// A worker's part of a chunk of less than this reads and writes in pieces too small to pay
// for the thread.
constexpr uint64_t kMinWorkerChunk = uint64_t{64} * 1024;

}  // namespace

KeyOrder keyOrderOf(const SortSettings& s) {
  assert(s.keyLength >= 1 && uint64_t{s.keyColumn} + s.keyLength <= s.recordLength);
  return {s.keyColumn, s.keyLength, s.ignoreCase != 0, s.direction <= 0};
}

uint32_t mergeFanInOf(const SortSettings& s) {
  if (!s.wideMerge) return kDefaultFanIn;
  if (s.mergeFanIn != 0) return s.mergeFanIn;
  const uint64_t chunkBytes = uint64_t{s.recordLength} * s.recordsInBuffer;
  const uint64_t windows = std::min<uint64_t>(chunkBytes / kMinChosenWindow, s.recordsInBuffer);
  const uint64_t byMemory =
      std::clamp<uint64_t>(mostRunsWithWindowsInA(windows), 2, kMaxChosenFanIn);
  // A merge of k runs holds k + 1 files open: no more runs than the descriptors the process
  // may still open allow, less the output's, counted as the settings check counts them.
  const uint64_t free = sysFreeDescriptors(byMemory + 1);
  return static_cast<uint32_t>(std::max<uint64_t>(2, std::min(byMemory, free > 0 ? free - 1 : 0)));
}

JobSizes jobSizesOf(const SortSettings& s) {
  return {uint64_t{s.recordLength} * s.recordsInBuffer, mergeFanInOf(s)};
}

bool inputWindowsFit(uint32_t fanIn, uint32_t recordsInBuffer) {
  assert(fanIn >= 2);
  return windowsInA(fanIn) <= recordsInBuffer;
}

ProcessorBudget chooseProcessorBudget(unsigned processors, bool debug, uint64_t chunkBytes) {
  if (debug || processors < 2) return {};
  const uint64_t chosen =
      std::min<uint64_t>({processors, kMaxChosenWorkers, chunkBytes / kMinWorkerChunk});
  const unsigned workers = chosen < 2 ? 1u : static_cast<unsigned>(chosen);
  // The I/O threads are as many as the merge workers, the count their readers were measured
  // with (bench/README.md); whether a read or an output is large enough to spread over them
  // is for the spread read and the page readying to say.
  return {.splitWriter = true,
          .chunkSortParts = std::min(processors, kMaxChunkSortParts),
          .mergeWorkers = workers,
          .ioThreads = workers};
}

ProcessorBudget testProcessorBudget(unsigned processors, bool debug) {
  if (debug || processors < 2) return {};
  return {.splitWriter = true,
          .chunkSortParts = std::min(processors, kMaxChunkSortParts),
          .mergeWorkers = std::min(processors, kMaxMergeWorkers),
          .ioThreads = std::min(processors, kMaxIoThreads)};
}

JobPlan planJob(const SortSettings& settings, const JobSizes& sizes, uint64_t dataOffset,
                uint64_t inputBytes, const ProcessorBudget& budget,
                const ProtectedFiles& protectedFiles) {
  JobPlan plan;
  plan.recordLength = settings.recordLength;
  plan.order = keyOrderOf(settings);
  plan.recordsInBuffer = settings.recordsInBuffer;
  plan.chunkBytes = static_cast<uint32_t>(sizes.chunkBytes);  // fits: checked before
  plan.startRecord = settings.startRecord;
  plan.totalRecords = settings.totalRecords;
  plan.dataOffset = dataOffset;
  plan.inputBytes = inputBytes;
  plan.debug = settings.debugMode;
  plan.fanIn = sizes.fanIn;
  plan.budget = budget;
  plan.protectedFiles = protectedFiles;
  return plan;
}

uint64_t selectedRecordsHeld(const JobPlan& plan) {
  const uint64_t first = plan.dataOffset + uint64_t{plan.startRecord} * plan.recordLength;
  const uint64_t whole =
      plan.inputBytes > first ? (plan.inputBytes - first) / plan.recordLength : 0;
  return std::min(whole, plan.totalRecords);
}
