#include "app/driver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/pause.h"
#include "dbf/dbf_output.h"
#include "io/checked_ops.h"
#include "io/console.h"
#include "io/platform.h"
#include "io/progress_line.h"
#include "io/termination.h"
#include "sort/chunk_sort.h"
#include "sort/merge.h"
#include "sort/pass_shape.h"
#include "sort/run_formation.h"
#include "sort/work_memory.h"

namespace {

std::string fanInOption(const SortSettings& s) {
  return s.mergeFanIn == 0 ? "/M" : "/M" + std::to_string(s.mergeFanIn);
}

// What is wrong with a wide merge's fan-in, or "": at least 2 runs, a record of the chunk for
// each input's window, and a descriptor free for each of its runs and its output (the input is
// open still; the merge starts after the split has closed it).
std::string fanInFault(const SortSettings& s, const JobSizes& sizes) {
  const uint32_t fanIn = sizes.fanIn;
  const std::string option = fanInOption(s);
  if (fanIn < 2) return option + ": a merge takes at least 2 runs at a time";
  if (!inputWindowsFit(fanIn, s.recordsInBuffer)) {
    return option + ": " + std::to_string(windowsInA(fanIn)) +
           " of its runs share work buffer A, which holds " + std::to_string(s.recordsInBuffer) +
           " records (/B" + std::to_string(s.recordsInBuffer) + ")";
  }
  const uint64_t needed = PassShape::filesOfMerge(fanIn);
  const uint64_t free = sysFreeDescriptors(needed);
  if (free < needed) {
    return option + ": " + std::to_string(needed) + " files needed, " + std::to_string(free) +
           " may still be opened (ulimit -n)";
  }
  return "";
}

// The option that placed the key: the DBF field when one was named, else /C or /L.
std::string keyOption(const SortSettings& s, char letter, uint32_t value) {
  if (s.dbfMode && s.fieldName[0] != '\0') return std::string("/D") + s.fieldName;
  return std::string("/") + letter + std::to_string(value);
}

// The summary's check, or "" when the settings pass: the key must lie inside the record and
// the work buffers' size must fit in 32 bits. Sums and products in 64 bits, so no setting can
// wrap past the test. The text names the argument and the rule it breaks.
std::string settingsFault(const SortSettings& s, const JobSizes& sizes, const char* inputName) {
  if (s.recordLength == 0) return std::string(inputName) + ": the table's records are 0 bytes long";
  if (s.recordsInBuffer == 0) return "/B0: the buffer must hold at least 1 record";
  const std::string recordLength = std::to_string(s.recordLength);
  if (s.keyColumn >= s.recordLength) {
    return keyOption(s, 'C', s.keyColumn) + ": the key starts past the record (record length " +
           recordLength + ")";
  }
  if (s.keyLength > s.recordLength || uint64_t{s.keyColumn} + s.keyLength > s.recordLength) {
    return keyOption(s, 'L', s.keyLength) + ": the key ends past the record (column " +
           std::to_string(s.keyColumn) + " + length " + std::to_string(s.keyLength) +
           " > record length " + recordLength + ")";
  }
  if (sizes.chunkBytes > UINT32_MAX) {
    return "/B" + std::to_string(s.recordsInBuffer) + ": " + std::to_string(sizes.chunkBytes) +
           " bytes a chunk, more than 4294967295 (at most " +
           std::to_string(UINT32_MAX / s.recordLength) + " records of " + recordLength + " bytes)";
  }
  return s.wideMerge ? fanInFault(s, sizes) : "";
}

// The lines on standard error for a job that ends 0 although it did not do all its arguments
// seem to ask: a path taken for an option, file names ignored, bytes of the input after its
// last whole record that the slice would reach, and a /T that asks for more records than the
// input holds from /S on. Requires: the settings check has passed.
std::vector<std::string> remarksOn(const SortSettings& s, const char* inputName,
                                   uint64_t inputBytes, uint64_t dataOffset) {
  std::vector<std::string> remarks;
  if (std::string remark = commandLineRemark(s); !remark.empty()) remarks.push_back(remark);
  const uint64_t body = inputBytes > dataOffset ? inputBytes - dataOffset : 0;
  const uint64_t whole = body / s.recordLength;
  const uint64_t held = whole > s.startRecord ? whole - s.startRecord : 0;
  const uint64_t partial = body % s.recordLength;
  if (!s.dbfMode && partial != 0 && s.totalRecords >= held) {
    remarks.push_back(std::string(inputName) + ": the last " + std::to_string(partial) +
                      " bytes are no whole record of " + std::to_string(s.recordLength) +
                      " and were left out");
  }
  if (s.remarks.totalGiven && held < s.totalRecords) {
    remarks.push_back("/T" + std::to_string(s.totalRecords) + ": " + std::to_string(held) +
                      (held == 1 ? " record" : " records") +
                      " selected, as the input holds no more from record " +
                      std::to_string(s.startRecord) + " on");
  }
  return remarks;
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

  if (const std::string fault = settingsFault(s, sizes, inputName); !fault.empty()) {
    JobEnd end{ErrorCode::InvalidArgument, "", fault, 0, false};
    explainWithPathHint(s, end);
    throw end;
  }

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
    try {
      facts.field = locateDbfField(job.inputName, input, settings.fieldName);
    } catch (JobEnd& end) {
      explainWithPathHint(settings, end);
      throw;
    }
  }
  completeSettings(settings, facts);
  const JobSizes sizes = jobSizesOf(settings);
  printSettings(settings, sizes, job.inputName);
  job.remarks = remarksOn(settings, job.inputName, inputBytes,
                          settings.dbfMode ? job.header.headerLength : 0u);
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

  // On a terminal, a line on standard error that follows the split and each merge pass.
  ProgressLine progress(sysConsoleInstalled());
  progressPhase("split", selectedRecordsHeld(plan) * plan.recordLength, plan.recordLength);
  const RunLengths runs =
      splitIntoRuns(plan, job.inputName, std::move(job.input), memory, chunkSort);
  RunFileName sortedRun;
  mergePasses(plan, memory, runs, sortedRun);
  progress.end();
  if (job.settings.dbfMode) {
    assembleDbfOutput(plan, job.header, sortedRun.text, runs.total(), job.settings.outputName,
                      memory.a.get());
  } else {
    moveIntoPlace(sortedRun.text, job.settings.outputName);
  }
  for (const std::string& remark : job.remarks) remarkOnJob(remark);
  finishRun(ErrorCode::Success);
}
