#include "dbf/dbf_output.h"

#include <cerrno>
#include <cstdint>

#include "app/run_state.h"
#include "app/settings.h"
#include "io/checked_ops.h"
#include "io/platform.h"

void assembleDbfOutput(const std::string& outputName) {
  FileHandle sorted(openForUpdate(outputName));
  // Cutting "~ZAT.0" when it is the sorted file (/O~ZAT.0) would lose the records and make
  // the copy read back what it writes.
  protectFromTruncation(sorted.fd());
  FileHandle table(createTruncated(kDbfWorkName));

  DbfHeader& header = run.dbfHeader;
  const int64_t sortedBytes = fileLength(sorted.fd());
  if (sortedBytes < 0) failOnFile(outputName, ErrorCode::ReadFailed, errno);
  const uint64_t count = static_cast<uint64_t>(sortedBytes) / settings.recordLength;
  writeLe32(header.area + kDbfRecordCountOffset, static_cast<uint32_t>(count));
  writeExact(kDbfWorkName, table.fd(), header.area, header.headerLength);
  releaseBlock(header.area);

  for (;;) {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    const size_t bytes = readChunk(outputName, sorted.fd(), run.bufferA);
    if (bytes == 0) break;
    writeExact(kDbfWorkName, table.fd(), run.bufferA, bytes);
  }
  sorted.close();
  table.close();

  refuseNonRegularTarget(outputName, ErrorCode::RenameFailed);
  if (sysRename(kDbfWorkName, outputName.c_str()) != 0) {
    failOnFile(outputName, ErrorCode::RenameFailed, errno);
  }
}
