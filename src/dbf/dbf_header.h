// DBF header and field lookup.
//
// A DBF table is a header area followed by fixed-length records. The header area starts with
// a 32-byte leading header and 32-byte field descriptors from offset 32, ended by a unit whose
// first byte is below 0x20 (0x0D in a well-formed table). Each record is a deletion-flag byte
// and the field values back to back in descriptor order.
//
//   leading header   offset  width  field
//                    4       4      recordCount   (unsigned, little-endian)
//                    8       2      headerLength  (file offset of record 0)
//                    10      2      recordBytes   (deletion flag included)
//   field descriptor 0       11     name, zero-padded
//                    16      1      length of the value in each record
//
// The whole header area is read once, before the sort, and kept: the output table is built
// from this copy, so it is right even when the output replaces the input table.
#pragma once

#include <cstdint>
#include <string>

#include "io/checked_ops.h"

constexpr uint32_t kDbfHeaderSize = 32;
constexpr uint32_t kDbfDescriptorSize = 32;
constexpr uint32_t kDbfRecordCountOffset = 4;
constexpr uint32_t kDbfHeaderLengthOffset = 8;
constexpr uint32_t kDbfRecordBytesOffset = 10;
constexpr uint32_t kDbfFieldNameWidth = 11;
constexpr uint32_t kDbfFieldLengthOffset = 16;
constexpr uint8_t kDbfListEndBelow = 0x20;

struct DbfHeader {
  uint8_t bytes[kDbfHeaderSize] = {};  // the leading header as read
  uint32_t recordCount = 0;
  uint16_t headerLength = 0;
  uint16_t recordBytes = 0;
  Block area;  // headerLength bytes from the start of the file
};

// The key field a lookup found: its first byte in a record and its length.
struct DbfField {
  bool named = false;   // a field name was given (and so found)
  uint32_t column = 0;  // keyColumn: byte 0 of a record is the deletion flag
  uint32_t length = 0;  // the value's length in each record
};

inline uint16_t readLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void writeLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Prints "> Read dbf-header for NAME...", reads the leading header and then the whole header
// area. A file shorter than either, or a header length below 32, ends the job with code 4.
// Requires: `handle` positioned at byte 0.
void readDbfHeader(const std::string& inputName, int handle, DbfHeader& header);

// With a non-empty `fieldName`, finds the first descriptor of that name (ASCII letters
// matched in either case) and returns where its value lies in a record; with an empty one,
// returns a field that is not `named`. Code 11 when no field matches, code 4 when the
// descriptor list runs into the end of the file. A column beyond 32 bits lies past any record
// and is returned as UINT32_MAX, which the settings check refuses.
DbfField locateDbfField(const std::string& inputName, int handle, const char* fieldName);

// The name rule of the lookup, exposed for tests: equal up to and including a zero byte, with
// 'A'..'Z' counting as 'a'..'z' on both sides and every other byte unchanged. `descriptorName`
// is the 11-byte name field; a name filling all 11 bytes never matches.
bool dbfFieldNameMatches(const char* fieldName, const uint8_t* descriptorName);
