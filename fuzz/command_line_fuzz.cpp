// Fuzz target: the command line and the settings check.
//
// Input: 10 bytes that stand for what the input file would supply (recordBytes of a DBF
// header, 2 bytes, and the file's length, 8 bytes, little-endian), then the arguments,
// separated by zero bytes. The settings are completed by the driver's own completion, then the
// summary and its check run. Whatever the arguments, the job must end with a code of the table
// or pass the check with usable settings: a key inside the record, buffers below 2^32 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/driver.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zatfuzz::quietStandardInput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  uint64_t fileLength = 0;
  for (int i = 9; i >= 2; --i) fileLength = fileLength << 8 | data[i];
  const uint16_t recordBytes = static_cast<uint16_t>(data[0] | data[1] << 8);

  std::vector<std::string> args = {"zat"};
  std::string current;
  for (size_t i = 10; i < size && args.size() < 32; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 10) args.push_back(current);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The input the facts stand for: a table with that header, or a file of that length.
  DbfHeader header;
  header.recordBytes = recordBytes;
  header.recordCount = static_cast<uint32_t>(fileLength);
  const int file = ::memfd_create("input", 0);
  if (file < 0) return 0;
  if (::ftruncate(file, static_cast<off_t>(fileLength & INT64_MAX)) != 0) {
    ::close(file);
    return 0;
  }

  zatfuzz::JobScope scope;
  try {
    SortSettings s;
    const char* name = parseCommandLine(static_cast<int>(args.size()), argv.data(), s);
    completeSettings(s, {name, file, s.dbfMode ? &header : nullptr, {}});
    printSettings(s, jobSizesOf(s), name);
    // Accepted: what the comparisons and the buffers rely on must hold.
    if (s.recordLength == 0 || s.recordsInBuffer == 0 || s.keyLength == 0 ||
        uint64_t{s.keyColumn} + s.keyLength > s.recordLength ||
        uint64_t{s.recordLength} * s.recordsInBuffer > UINT32_MAX) {
      std::abort();
    }
  } catch (const JobEnd& end) {
    if (static_cast<int>(end.code) < 0 || static_cast<int>(end.code) > 12) std::abort();
  }
  ::close(file);
  return 0;
}
