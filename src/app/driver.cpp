#include "app/driver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "app/command_line.h"
#include "app/pause.h"
#include "dbf/dbf_output.h"
#include "io/checked_ops.h"
#include "io/console.h"
#include "io/platform.h"
#include "io/termination.h"
#include "sort/chunk_sort.h"
#include "sort/merge.h"
#include "sort/pass_shape.h"
#include "sort/run_formation.h"
#include "sort/work_memory.h"

namespace {

// A wide merge's fan-in: at least 2 runs, a record of the chunk for each input's window, and
// a descriptor free for each of its runs and its output (the input is open still; the merge
// starts after the split has closed it).
bool fanInUsable(uint32_t fanIn, uint32_t recordsInBuffer) {
  if (fanIn < 2 || !inputWindowsFit(fanIn, recordsInBuffer)) return false;
  const uint64_t files = PassShape::filesOfMerge(fanIn);
  return sysFreeDescriptors(files) >= files;
}

// The summary's check; the key must also lie inside the record and the work buffers' size
// must fit in 32 bits. Sums and products in 64 bits, so no setting can wrap past the test.
bool settingsUsable(const SortSettings& s, const JobSizes& sizes) {
  if (s.recordLength == 0 || s.recordsInBuffer == 0) return false;
  if (s.keyColumn >= s.recordLength || s.keyLength > s.recordLength) return false;
  if (uint64_t{s.keyColumn} + s.keyLength > s.recordLength) return false;
  if (sizes.chunkBytes > UINT32_MAX) return false;
  return !s.wideMerge || fanInUsable(sizes.fanIn, s.recordsInBuffer);
}

// The threads the job may use: planned for the processors of its affinity mask, or for the
// count a test asks for.
ProcessorBudget budgetOf(const SortSettings& s, const JobSizes& sizes) {
  if (const unsigned asked = sysTestProcessorCount()) {
    return testProcessorBudget(asked, s.debugMode);
  }
  return chooseProcessorBudget(sysProcessorCount(), s.debugMode, sizes.chunkBytes);
}

}  // namespace

void completeSettings(SortSettings& settings, const InputFacts& input) {
  if (input.header != nullptr && settings.recordLength == 0) {
    settings.recordLength = input.header->recordBytes;
  }
  if (input.field.named) {
    if (settings.recordLength == 0) settings.recordLength = input.field.length;
    settings.keyColumn = input.field.column;
  }
  if (settings.keyLength == 0) settings.keyLength = settings.recordLength - settings.keyColumn;
  if (settings.totalRecords == 0 && settings.recordLength != 0) {
    if (input.header != nullptr) {
      settings.totalRecords = input.header->recordCount;
    } else {
      const int64_t length = fileLength(input.handle);
      if (length < 0) failOnFile(input.name, ErrorCode::ReadFailed, errno);
      settings.totalRecords = static_cast<uint64_t>(length) / settings.recordLength;
    }
  }
}

void printSettings(const SortSettings& s, const JobSizes& sizes, const char* inputName) {
  const char* marker = s.dbfMode ? "(DBF)" : "     ";
  std::printf("* Input file:   %s%s\n", marker, inputName);
  std::printf("* Output file:  %s%s\n", marker, s.outputName.c_str());
  std::printf("* Length of record:  %" PRIu32 "\n", s.recordLength);
  std::printf("* Sort at column:    %" PRIu32 "\n", s.keyColumn);
  std::printf("* Sort length:       %" PRIu32 "\n", s.keyLength);
  std::printf("* Start record:      %" PRIu32 "\n", s.startRecord);
  std::printf("* Total records:     %" PRIu64 "\n", s.totalRecords);
  std::printf("* Records in buffer: %" PRIu32 "\n", s.recordsInBuffer);
  std::printf("* Case:              %s\n", s.ignoreCase != 0 ? "insitive" : "sensitive");
  std::printf("* Sort order:        %s\n", s.direction > 0 ? "ascending" : "descending");
  if (s.wideMerge) std::printf("* Merge fan-in:      %" PRIu32 "\n", sizes.fanIn);
  if (s.dbfMode && s.fieldName[0] != '\0')
    std::printf("* Name of field dbf: \"%s\"\n", s.fieldName);
  if (s.debugMode) std::puts("\n+ DEBUG MODE");

  if (!settingsUsable(s, sizes)) finishRun(ErrorCode::InvalidArgument);

  if (s.pauseBeforeStart) {
    std::puts("  .....press any key.....press any key.....press any key.....press any key....");
    std::fflush(stdout);  // the prompt must be on the screen while we wait
    waitForKey();
  } else {
    std::puts("");
  }
}

void prepareJob(int argc, char** argv, bool mayPause, InputAccess access, PreparedJob& job) {
  SortSettings& settings = job.settings;
  job.inputName = parseCommandLine(argc, argv, settings);
  if (!mayPause) settings.pauseBeforeStart = false;

  job.input = FileHandle(access == InputAccess::ReadOnly ? openForReading(job.inputName)
                                                         : openForUpdate(job.inputName));
  const int input = job.input.fd();
  // A FIFO or a device never reaches a proper end; only a regular file is sorted.
  requireRegularFile(job.inputName, input, ErrorCode::OpenFailed);
  // No temporary file of the job may cut or replace the input.
  ProtectedFiles protectedFiles;
  protectedFiles.add(input);
  // What the input holds now is what the split must find: should another process cut it
  // while the job runs, the records it held are missing, and the split reports that.
  struct stat inputInfo {};
  if (sysFstat(input, &inputInfo) != 0) failOnFile(job.inputName, ErrorCode::ReadFailed, errno);
  const auto inputBytes = static_cast<uint64_t>(inputInfo.st_size);

  InputFacts facts{job.inputName, input, nullptr, {}};
  if (settings.dbfMode) {
    readDbfHeader(job.inputName, input, job.header);
    facts.header = &job.header;
    facts.field = locateDbfField(job.inputName, input, settings.fieldName);
  }
  completeSettings(settings, facts);
  const JobSizes sizes = jobSizesOf(settings);
  printSettings(settings, sizes, job.inputName);
  // Refused before any work: the final rename must never replace a directory or a device.
  refuseNonRegularTarget(settings.outputName, ErrorCode::RenameFailed);
  // The plan of the whole sort, chosen once: the key order the chunk sort and the merge both
  // follow, the threads each phase may use, the layout of the records, and the input as the
  // file no temporary file may cut or replace.
  job.plan = planJob(settings, sizes, settings.dbfMode ? job.header.headerLength : 0, inputBytes,
                     budgetOf(settings, sizes), protectedFiles);
}

uint32_t startJob() {
  // Started with a standard descriptor closed (daemons, some job runners), the input would
  // take its number and receive the console text. Without /dev/null nothing is safe to write.
  if (!sysOpenMissingStandardDescriptors()) sysExitQuietly(static_cast<int>(ErrorCode::OpenFailed));
  installAbortHandlers();
  // A log file or a pipe gets each console line as soon as it is complete, as a terminal
  // does, so that a job's progress can be followed while it runs; and a console that nobody
  // reads cannot hold up an abort. The bytes are the same; only the moment they are written
  // changes. Set before the first output; should it fail, the output keeps its usual
  // buffering, late but still whole.
  if (!sysInstallConsole() && !sysIsTerminal(fileno(stdout)))
    (void)std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::printf("       Zatrix  release %s\n", kZatRelease);
  std::puts("       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  return clockHundredths();
}

void runJob(int argc, char** argv, JobPlan* planOut) {
  PreparedJob job;
  prepareJob(argc, argv, true, InputAccess::ForUpdate, job);
  const JobPlan& plan = job.plan;
  if (planOut != nullptr) *planOut = plan;

  WorkMemory memory = allocateWorkMemory(plan);
  const ChunkSort chunkSort = prepareChunkSort(plan);

  const RunLengths runs =
      splitIntoRuns(plan, job.inputName, std::move(job.input), memory, chunkSort);
  RunFileName sortedRun;
  mergePasses(plan, memory, runs, sortedRun);
  if (job.settings.dbfMode) {
    assembleDbfOutput(plan, job.header, sortedRun.text, runs.total(), job.settings.outputName,
                      memory.a.get());
  } else {
    moveIntoPlace(sortedRun.text, job.settings.outputName);
  }
  finishRun(ErrorCode::Success);
}
