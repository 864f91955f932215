// The job's plan: what the sort and the DBF assembly need to know of one job, built once by
// the driver after the settings check and passed down read-only.
//
// Three values, each chosen in one place:
//   KeyOrder         the order of the whole sort (the chunk sort and the merge compare by it);
//   ProcessorBudget  how many threads each phase may use, from the processors the job may run
//                    on (its affinity mask) and debug mode;
//   JobPlan          the two above, the layout of the job's records (record length, chunk,
//                    the selected slice, where record 0 lies in the input and how long the
//                    input was when the job measured it) and the files no temporary file of
//                    the job may cut or replace (the input).
//
// Example: 25,000 records of 100 bytes with /B10240 on 15 processors: recordLength 100,
// recordsInBuffer 10240, chunkBytes 1,024,000, startRecord 0, totalRecords 25000,
// dataOffset 0, inputBytes 2,500,000; budget: the split's writer on, 8 parts for a chunk
// sort, 8 merge workers at most, as a chunk of 1,024,000 bytes gives each of 8 at least 64
// KiB, and as many I/O threads.
#pragma once

#include <cstdint>

#include "io/protected_files.h"
#include "io/threads.h"
#include "job/settings.h"

// Runs a merge takes at once without /M: a pair.
constexpr uint32_t kDefaultFanIn = 2;

struct KeyOrder {
  uint32_t column = 0;      // keyColumn
  uint32_t length = 0;      // keyLength
  bool folded = false;      // ignoreCase: bytes compared through the case-fold table
  bool descending = false;  // direction <= 0
};

// The most threads of each kind a budget gives, each defined here only; the arrays that hold
// such threads are sized by them, and no count of threads is clamped to them again. A budget
// chosen for the machine takes at most 8 merge workers (job/plan.cpp); a test may ask for as
// many as it plans processors (ZAT_PROCESSORS).
constexpr unsigned kMaxChunkSortParts = 8;  // the chunk sort's tables have a row for each
constexpr unsigned kMaxMergeWorkers = 64;
constexpr unsigned kMaxIoThreads = 16;
static_assert(kMaxChunkSortParts <= kMaxFanOut && kMaxIoThreads <= kMaxFanOut,
              "the chunk sort and the I/O fan out over ranges (io/threads.h)");

// Threads each phase may use. One processor, or debug mode (whose trace is that of one
// thread, line after line), gives false and 1 everywhere.
struct ProcessorBudget {
  bool splitWriter = false;     // the split writes each run on a thread while it reads on
  unsigned chunkSortParts = 1;  // threads that fill, sort and gather a large chunk
  unsigned mergeWorkers = 1;    // most groups a merge pass merges at once; a pass takes fewer
                                // when it has fewer groups, or the open-file limit says so
  unsigned ioThreads = 1;       // threads that read a large chunk (io/parallel_io.h) and that
                                // ready a large output's pages, where one merge writes it
};

struct JobPlan {
  uint32_t recordLength = 0;       // bytes per record, DBF deletion flag included
  KeyOrder order;                  // the key and its order
  uint32_t recordsInBuffer = 0;    // records per chunk, and the output cache's capacity
  uint32_t chunkBytes = 0;         // recordLength x recordsInBuffer, below 2^32 by the check
  uint32_t startRecord = 0;        // first selected record
  uint64_t totalRecords = 0;       // records selected from startRecord on (fewer may exist)
  uint64_t dataOffset = 0;         // byte offset of record 0: the header length of a DBF table
  uint64_t inputBytes = 0;         // the input's length before the summary: the records it held
  bool debug = false;              // trace on the console, merged runs kept
  uint32_t fanIn = kDefaultFanIn;  // runs a merge takes at once: a pair, or more with /M
  ProcessorBudget budget;
  ProtectedFiles protectedFiles;  // the input, which no temporary file may cut or replace
};

// What the settings check, the summary and the plan all take from the completed settings,
// worked out once, in 64 bits where settings can overflow.
struct JobSizes {
  uint64_t chunkBytes = 0;  // recordLength x recordsInBuffer; the check refuses more than 2^32 - 1
  uint32_t fanIn = 0;       // mergeFanInOf
};
JobSizes jobSizesOf(const SortSettings& s);

// The order of the settings. Requires: the settings check has passed.
KeyOrder keyOrderOf(const SortSettings& s);

// The budget of a job on `processors` processors (at least 1) whose chunks hold `chunkBytes`.
ProcessorBudget chooseProcessorBudget(unsigned processors, bool debug, uint64_t chunkBytes);
// The budget a test asks for: `processors` taken as they are, for chunks of any size, so that
// a small test job has as many merge workers as a large one on that many processors.
ProcessorBudget testProcessorBudget(unsigned processors, bool debug);

// The memory a merge reads its runs through: a merge of k runs reads the first ceil(k / 2)
// through equal windows of work buffer A and the others through equal windows of B (each
// worker of a pass through its part of A and B), and writes through the whole cache.
// windowsInA(k) is ceil(k / 2), and at most 2w runs have w windows in A.
constexpr uint32_t windowsInA(uint32_t runs) {
  return runs / 2 + runs % 2;
}
constexpr uint64_t mostRunsWithWindowsInA(uint64_t windows) {
  return 2 * windows;
}

// The runs a merge takes at once: kDefaultFanIn without /M, n with /Mn, and with /M or /M0 the
// most (at most kMaxChosenFanIn) whose input windows each get kMinChosenWindow bytes and whose
// files (the runs and the output) the process may still open, at least 2.
// Example: /M with a chunk of 1,024,000 bytes: 31 windows of 32 KiB fit in A, so 62 runs.
constexpr uint32_t kMaxChosenFanIn = 64;
constexpr uint64_t kMinChosenWindow = uint64_t{32} * 1024;
uint32_t mergeFanInOf(const SortSettings& s);
// Whether each of `fanIn` inputs gets at least one record of a chunk of `recordsInBuffer`.
// Requires: fanIn >= 2.
bool inputWindowsFit(uint32_t fanIn, uint32_t recordsInBuffer);

// The plan of the completed, checked `settings`, whose sizes are `sizes` (jobSizesOf).
// Requires: the settings check has passed.
JobPlan planJob(const SortSettings& settings, const JobSizes& sizes, uint64_t dataOffset,
                uint64_t inputBytes, const ProcessorBudget& budget,
                const ProtectedFiles& protectedFiles);

// The selected records the input held when the job measured it: at most totalRecords whole
// records from record startRecord on (fewer where the input ends first, none past its end).
uint64_t selectedRecordsHeld(const JobPlan& plan);
