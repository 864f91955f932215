// Small fixtures shared by the end-to-end tests of faults, bad input and scale: the lines a
// failed run ends with, records in their expected order, DBF tables built byte by byte, and
// a way to run as an unprivileged user.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/termination.h"
#include "support/zat_runner.h"

namespace zattest {

// The result line and the normalised elapsed-time line of a run that ended with `code`.
inline std::string resultLines(ErrorCode code) {
  const std::string message = errorMessage(code);
  return (code == ErrorCode::Success ? "" : "! ERROR: ") + message + "\n* Elapsed time: T\n";
}

// What a failed file or memory operation leaves at the end of standard output: the empty line
// of the report, then the result lines.
inline std::string failureTail(ErrorCode code) {
  return "\n" + resultLines(code);
}

// The records of `bytes` (whole records of `length` bytes) sorted ascending by the whole
// record, concatenated: the expected output when the key is the whole record and keys differ.
inline std::string sortedRecords(const std::string& bytes, size_t length) {
  std::vector<std::string> records;
  for (size_t at = 0; at + length <= bytes.size(); at += length) {
    records.push_back(bytes.substr(at, length));
  }
  std::sort(records.begin(), records.end());
  std::string out;
  for (const auto& r : records) out += r;
  return out;
}

struct DbfField {
  std::string name;  // up to 11 bytes, zero-padded in the descriptor
  uint8_t width;
};

inline void putLe(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// The header area of a table: the 32-byte leading header, one descriptor per field and the
// terminator 0x0D. recordBytes is 1 (deletion flag) plus the widths.
inline std::string dbfHeaderArea(const std::vector<DbfField>& fields, uint32_t recordCount) {
  std::string header(32, '\0');
  header[0] = 0x03;  // version; 1, 2, 3: date of the last update
  header[1] = 124;
  header[2] = 5;
  header[3] = 17;
  size_t recordBytes = 1;
  for (const auto& f : fields) recordBytes += f.width;
  putLe(header, 4, recordCount, 4);
  putLe(header, 8, 32 + 32 * fields.size() + 1, 2);
  putLe(header, 10, recordBytes, 2);
  for (const auto& f : fields) {
    std::string unit(32, '\0');
    unit.replace(0, f.name.size(), f.name);
    unit[11] = 'C';
    unit[16] = static_cast<char>(f.width);
    header += unit;
  }
  header += '\r';
  return header;
}

// A whole table: the header area, the records (each 1 + widths bytes, deletion flag first)
// and the end-of-file byte 0x1A that tables written by other programs carry.
inline std::string dbfTable(const std::vector<DbfField>& fields,
                            const std::vector<std::string>& records) {
  std::string table = dbfHeaderArea(fields, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) table += r;
  return table + '\x1a';
}

// Sets `options` to run the program as the user nobody, so that permission bits count.
// Returns false when the tests do not run as root (only root can switch users).
inline bool asNobody(RunOptions& options) {
  if (::geteuid() != 0) return false;
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return false;
  options.uid = user->pw_uid;
  options.gid = user->pw_gid;
  return true;
}

}  // namespace zattest
