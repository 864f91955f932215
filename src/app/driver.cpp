#include "app/driver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "app/command_line.h"
#include "app/pause.h"
#include "dbf/dbf_header.h"
#include "dbf/dbf_output.h"
#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/termination.h"
#include "job/job_state.h"
#include "job/settings.h"
#include "sort/chunk_sort.h"
#include "sort/compare.h"
#include "sort/merge.h"
#include "sort/output_cache.h"
#include "sort/run_formation.h"

namespace {

// The summary's check; the key must also lie inside the record and the work buffers' size
// must fit in 32 bits. Sums and products in 64 bits, so no setting can wrap past the test.
bool settingsUsable() {
  const SortSettings& s = settings;
  if (s.recordLength == 0 || s.recordsInBuffer == 0) return false;
  if (s.keyColumn >= s.recordLength || s.keyLength > s.recordLength) return false;
  if (uint64_t{s.keyColumn} + s.keyLength > s.recordLength) return false;
  return uint64_t{s.recordLength} * s.recordsInBuffer <= UINT32_MAX;
}

void completeSettings(const DbfHeader& header) {
  if (settings.keyLength == 0) settings.keyLength = settings.recordLength - settings.keyColumn;
  if (settings.totalRecords == 0 && settings.recordLength != 0) {
    if (settings.dbfMode) {
      settings.totalRecords = header.recordCount;
    } else {
      const int64_t length = fileLength(job.inputHandle);
      if (length < 0) failOnFile(job.inputName, ErrorCode::ReadFailed, errno);
      settings.totalRecords = static_cast<uint64_t>(length) / settings.recordLength;
    }
  }
}

}  // namespace

void printSettings() {
  const SortSettings& s = settings;
  const char* marker = s.dbfMode ? "(DBF)" : "     ";
  std::printf("* Input file:   %s%s\n", marker, job.inputName);
  std::printf("* Output file:  %s%s\n", marker, s.outputName.c_str());
  std::printf("* Length of record:  %" PRIu32 "\n", s.recordLength);
  std::printf("* Sort at column:    %" PRIu32 "\n", s.keyColumn);
  std::printf("* Sort length:       %" PRIu32 "\n", s.keyLength);
  std::printf("* Start record:      %" PRIu32 "\n", s.startRecord);
  std::printf("* Total records:     %" PRIu64 "\n", s.totalRecords);
  std::printf("* Records in buffer: %" PRIu32 "\n", s.recordsInBuffer);
  std::printf("* Case:              %s\n", s.ignoreCase != 0 ? "insitive" : "sensitive");
  std::printf("* Sort order:        %s\n", s.direction > 0 ? "ascending" : "descending");
  if (s.dbfMode && s.fieldName[0] != '\0')
    std::printf("* Name of field dbf: \"%s\"\n", s.fieldName);
  if (s.debugMode) std::puts("\n+ DEBUG MODE");

  if (!settingsUsable()) finishRun(ErrorCode::InvalidArgument);

  if (s.pauseBeforeStart) {
    std::puts("  .....press any key.....press any key.....press any key.....press any key....");
    std::fflush(stdout);  // the prompt must be on the screen while we wait
    waitForKey();
  } else {
    std::puts("");
  }
}

void runJob(int argc, char** argv) {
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
  std::puts("       Zatrix  release 2.00");
  std::puts("       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  markStartTime();

  job.inputName = parseCommandLine(argc, argv);

  job.inputHandle = openForUpdate(job.inputName);
  // A FIFO or a device never reaches a proper end; only a regular file is sorted.
  requireRegularFile(job.inputName, job.inputHandle, ErrorCode::OpenFailed);
  protectFromTruncation(job.inputHandle);
  // What the input holds now is what the split must find: should another process cut it
  // while the job runs, the records it held are missing, and the split reports that.
  struct stat inputInfo {};
  if (sysFstat(job.inputHandle, &inputInfo) != 0)
    failOnFile(job.inputName, ErrorCode::ReadFailed, errno);
  job.inputBytes = static_cast<uint64_t>(inputInfo.st_size);

  DbfHeader header;  // DBF mode only
  if (settings.dbfMode) {
    readDbfHeader(job.inputName, job.inputHandle, header);
    job.dataOffset = header.headerLength;
    if (settings.recordLength == 0) settings.recordLength = header.recordBytes;
    locateDbfField(job.inputName, job.inputHandle, settings.fieldName);
  }
  completeSettings(header);
  printSettings();
  // Refused before any work: the final rename must never replace a directory or a device.
  refuseNonRegularTarget(settings.outputName, ErrorCode::RenameFailed);
  // The order of the whole sort, chosen once: the chunk sort and the merge both follow it.
  const KeyOrder order = keyOrderOf(settings);

  job.chunkBytes = settings.recordLength * settings.recordsInBuffer;  // fits: checked above
  job.bufferA = allocateOrFail(job.chunkBytes);
  job.bufferB = allocateOrFail(job.chunkBytes);
  cacheInit();
  prepareChunkSort(order);

  const uint32_t runCount = splitIntoRuns();
  RunFileName sortedRun;
  mergePasses(order, runCount, sortedRun);
  if (settings.dbfMode) {
    assembleDbfOutput(header, sortedRun.text, settings.outputName);
  } else {
    moveIntoPlace(sortedRun.text, settings.outputName);
  }
  finishRun(ErrorCode::Success);
}
