#include "dbf/dbf_output.h"

#include <cerrno>
#include <cstdint>

#include "io/checked_ops.h"
#include "io/platform.h"

void assembleDbfOutput(const JobPlan& plan, DbfHeader& header, const char* sortedRun,
                       uint64_t sortedBytes, const std::string& outputName, uint8_t* buffer) {
  FileHandle sorted(openRunFile(sortedRun));
  struct stat sortedIdentity {};
  if (sysFstat(sorted.fd(), &sortedIdentity) != 0)
    failOnFile(sortedRun, ErrorCode::OpenFailed, errno);
  // Cutting "~ZAT.0" when it is the sorted file would lose the records and make the copy
  // read back what it writes.
  ProtectedFiles protectedFiles = plan.protectedFiles;
  protectedFiles.add(sorted.fd());
  FileHandle table(createTruncated(kDbfWorkName, protectedFiles));

  const int64_t length = fileLength(sorted.fd());
  if (length < 0) failOnFile(sortedRun, ErrorCode::ReadFailed, errno);
  requireWrittenLength(sortedRun, static_cast<uint64_t>(length), sortedBytes);
  const uint64_t count = sortedBytes / plan.recordLength;
  writeLe32(header.area.get() + kDbfRecordCountOffset, static_cast<uint32_t>(count));
  writeExact(kDbfWorkName, table.fd(), header.area.get(), header.headerLength);
  header.area.reset();

  uint64_t left = sortedBytes;
  for (;;) {
    if (abortRequested()) finishRun(ErrorCode::Aborted);
    const size_t bytes = readWrittenChunk(sortedRun, sorted.fd(), buffer, plan.chunkBytes, left);
    if (bytes == 0) break;
    writeExact(kDbfWorkName, table.fd(), buffer, bytes);
  }
  sorted.close();
  table.close();

  moveIntoPlace(kDbfWorkName, outputName);
  // The run is removed only while its name still holds it: an output named like the run
  // (/O~ZAT1.1 with one run) has just replaced it, and removing the name would lose the table.
  struct stat now {};
  if (sysLstat(sortedRun, &now) == 0 && now.st_dev == sortedIdentity.st_dev &&
      now.st_ino == sortedIdentity.st_ino) {
    (void)sysRemove(sortedRun);  // copied into the table; a leftover only costs disk space
  }
}
