#include "dbf/dbf_header.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <cassert>

#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/termination.h"

namespace {

uint8_t foldAscii(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 0x20) : c;
}

// The most field names a refusal lists; a longer list ends in "...".
constexpr unsigned kListedFieldNames = 24;

// A descriptor's name as text: up to its first zero byte, other bytes outside printable
// ASCII shown as "?" (a list without a terminator runs on into the records).
std::string fieldNameText(const uint8_t* descriptorName) {
  std::string text;
  for (uint32_t i = 0; i < kDbfFieldNameWidth && descriptorName[i] != 0; ++i) {
    const uint8_t c = descriptorName[i];
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

}  // namespace

void readDbfHeader(const std::string& inputName, int handle, DbfHeader& header) {
  assert(sysSeek(handle, 0, SEEK_CUR) == 0);
  std::printf("> Read dbf-header for %s...\n", inputName.c_str());
  readExact(inputName, handle, header.bytes, kDbfHeaderSize);
  header.recordCount = readLe32(header.bytes + kDbfRecordCountOffset);
  header.headerLength = readLe16(header.bytes + kDbfHeaderLengthOffset);
  header.recordBytes = readLe16(header.bytes + kDbfRecordBytesOffset);
  // The header area must hold the leading header, or the new count would land outside it.
  if (header.headerLength < kDbfHeaderSize) {
    failOnFile(inputName, ErrorCode::ReadFailed, "invalid DBF header");
  }
  header.area = allocateOrFail(header.headerLength);
  std::copy(header.bytes, header.bytes + kDbfHeaderSize, header.area.get());
  readExact(inputName, handle, header.area.get() + kDbfHeaderSize,
            header.headerLength - kDbfHeaderSize);
}

bool dbfFieldNameMatches(const char* fieldName, const uint8_t* descriptorName) {
  for (uint32_t i = 0; i < kDbfFieldNameWidth; ++i) {
    const auto wanted = static_cast<uint8_t>(fieldName[i]);
    if (foldAscii(wanted) != foldAscii(descriptorName[i])) return false;
    if (wanted == 0) return true;
  }
  return false;  // fieldName holds at most 10 characters, so this is not reached
}

DbfField locateDbfField(const std::string& inputName, int handle, const char* fieldName) {
  if (fieldName[0] == '\0') return {};
  std::puts("> Prepare name of field...");
  (void)sysSeek(handle, kDbfHeaderSize, SEEK_SET);
  // The list is not bounded by headerLength: a list without a terminator runs on into the
  // records until a unit below 0x20, a match, or the end of the file.
  uint64_t column = 1;  // byte 0 of a record is the deletion flag
  uint8_t descriptor[kDbfDescriptorSize];
  std::string names;  // the fields passed, for the refusal's line
  for (unsigned passed = 0;; ++passed) {
    readExact(inputName, handle, descriptor, kDbfDescriptorSize);
    if (descriptor[0] < kDbfListEndBelow) {
      refuseArgument(ErrorCode::FieldNotFound,
                     std::string(fieldName) + ": no such field; " +
                         (passed == 0 ? std::string("the table has none") : "fields: " + names));
    }
    if (passed < kListedFieldNames) {
      names += (passed == 0 ? "" : ", ") + fieldNameText(descriptor);
    } else if (passed == kListedFieldNames) {
      names += ", ...";
    }
    if (dbfFieldNameMatches(fieldName, descriptor)) {
      return {true, column > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(column),
              descriptor[kDbfFieldLengthOffset]};
    }
    column += descriptor[kDbfFieldLengthOffset];
  }
}
