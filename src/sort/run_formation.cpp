#include "sort/run_formation.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "app/run_state.h"
#include "app/settings.h"
#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/run_file_name.h"
#include "sort/chunk_sort.h"

uint32_t splitIntoRuns() {
  std::puts("> Step 1 of 2: Split file...");
  FileHandle input(std::exchange(run.inputHandle, -1));
  const uint64_t dataOffset = settings.dbfMode ? run.dbfHeader.headerLength : 0;
  // 64-bit, so /S reaches the right record in inputs beyond 4 GiB. A start past the end is
  // no error: the first read then returns nothing.
  const uint64_t start = dataOffset + uint64_t{settings.startRecord} * settings.recordLength;
  (void)sysSeek(input.fd(), static_cast<off_t>(start), SEEK_SET);

  const uint32_t recordLength = settings.recordLength;
  uint32_t runCount = 0;
  RunFileName name;
  // One job per directory: two jobs would cut each other's runs, which share their names.
  lockWorkingDirectory(runFileName(name, 1, 1));
  uint64_t n;
  do {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    const size_t bytes = readChunk(run.inputName, input.fd(), run.bufferA);
    n = bytes / recordLength;  // a trailing partial record is dropped
    if (n > settings.totalRecords) n = settings.totalRecords;
    settings.totalRecords -= n;
    const uint8_t* sorted = sortChunk(run.bufferA, static_cast<uint32_t>(n), run.bufferB);
    ++runCount;
    runFileName(name, 1, runCount);
    FileHandle runFile(createTruncated(name.text));
    writeExact(name.text, runFile.fd(), sorted, n * recordLength);
    runFile.close();
    std::printf("> Split on %5" PRIu32 " files.  Records left: %" PRIu64 "\n", runCount,
                settings.totalRecords);
  } while (n != 0 && settings.totalRecords != 0);
  std::puts("");
  input.close();
  return runCount;
}
