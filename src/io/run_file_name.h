// Names of the temporary run files: "~ZAT<generation>.<index>" in the current directory,
// both counters in unsigned decimal without leading zeros (generation 3, index 10 gives
// "~ZAT3.10"). The buffer is sized for the largest 32-bit counters, so no name can overrun it.
#pragma once

#include <cstdint>

struct RunFileName {
  // "~ZAT" + 10 digits + "." + 10 digits + terminator.
  char text[4 + 10 + 1 + 10 + 1];
};

// Writes the name into `buffer` and returns its text.
const char* runFileName(RunFileName& buffer, uint32_t generation, uint32_t index);
