// Copying single records in the hot loops (the merge, the gather after the chunk sort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies one record of n bytes without a library call: the merge and the gather copy every
// record singly, and for records of up to a few hundred bytes a call costs as much as the
// copy.
inline void copyRecord(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 256) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);  // the last 16 bytes, overlapping
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}
