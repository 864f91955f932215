/*
 * Formats run names in the caller's storage and keeps no state.
 */
#include "io/run_file_name.h"

#include <cinttypes>
#include <cstdio>

const char* runFileName(RunFileName& buffer, uint32_t generation, uint32_t index) {
  std::snprintf(buffer.text, sizeof buffer.text, "~ZAT%" PRIu32 ".%" PRIu32, generation, index);
  // Dangles once `buffer` is gone; reuse overwrites it.
  return buffer.text;
}
