// Fuzz target: the command line and the settings check.
//
// Input: 10 bytes that stand for what the input file would supply (recordBytes of a DBF
// header, 2 bytes, and the file's length, 8 bytes, little-endian), then the arguments,
// separated by zero bytes. The derived settings are completed as the driver does, then the
// summary and its check run. Whatever the arguments, the job must end with a code of the table
// or pass the check with usable settings: a key inside the record, buffers below 2^32 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

  zatfuzz::JobScope scope;
  try {
    job.inputName = parseCommandLine(static_cast<int>(args.size()), argv.data());
    SortSettings& s = settings;
    if (s.dbfMode && s.recordLength == 0) s.recordLength = recordBytes;
    if (s.keyLength == 0) s.keyLength = s.recordLength - s.keyColumn;
    if (s.totalRecords == 0 && s.recordLength != 0) s.totalRecords = fileLength / s.recordLength;
    printSettings();
    // Accepted: what the comparators and the buffers rely on must hold.
    if (s.recordLength == 0 || s.recordsInBuffer == 0 || s.keyLength == 0 ||
        uint64_t{s.keyColumn} + s.keyLength > s.recordLength ||
        uint64_t{s.recordLength} * s.recordsInBuffer > UINT32_MAX) {
      std::abort();
    }
  } catch (const RunEnded& end) {
    if (static_cast<int>(end.code) < 0 || static_cast<int>(end.code) > 12) std::abort();
  }
  return 0;
}
