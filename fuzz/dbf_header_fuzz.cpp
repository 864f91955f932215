// Fuzz target: the DBF header and the field lookup.
//
// Input: one byte n, then a field name of n % 11 bytes (a zero byte ends it early), then the
// table file. The header is read and the field looked up as the driver does, then the
// settings are completed by the driver's own completion and checked. Every table must end with a
// code of the table or give settings that pass the check; the header area kept must be the file's
// first bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/driver.h"
#include "dbf/dbf_header.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zatfuzz::quietStandardInput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nameLength = data[0] % 11u;
  if (size < 1 + nameLength) return 0;
  std::string option = "/D" + std::string(reinterpret_cast<const char*>(data + 1), nameLength);
  const uint8_t* file = data + 1 + nameLength;
  const size_t fileSize = size - 1 - nameLength;

  const int fd = ::memfd_create("table.dbf", 0);
  if (fd < 0) return 0;
  if (::write(fd, file, fileSize) != static_cast<ssize_t>(fileSize) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }

  zatfuzz::JobScope scope;
  try {
    char name[] = "table.dbf";
    char zat[] = "zat";
    char* argv[] = {zat, option.data(), name, nullptr};
    SortSettings s;
    const char* inputName = parseCommandLine(3, argv, s);
    DbfHeader header;
    readDbfHeader(inputName, fd, header);
    if (header.headerLength < kDbfHeaderSize || header.headerLength > fileSize ||
        std::memcmp(header.area.get(), file, header.headerLength) != 0) {
      std::abort();
    }
    const DbfField field = locateDbfField(inputName, fd, s.fieldName);
    completeSettings(s, {inputName, fd, &header, field});
    s.pauseBeforeStart = false;
    printSettings(s, jobSizesOf(s), inputName);
    if (s.recordLength == 0 || uint64_t{s.keyColumn} + s.keyLength > s.recordLength) std::abort();
  } catch (const JobEnd& end) {
    if (static_cast<int>(end.code) < 0 || static_cast<int>(end.code) > 12) std::abort();
  }
  ::close(fd);
  return 0;
}
