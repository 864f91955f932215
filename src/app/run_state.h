// The driver's run state: what one job holds from start to end besides the settings.
// The work buffers are allocated once after the settings check and released only by
// `finishRun`; the input handle is closed by the split.
#pragma once

#include <cstdint>

#include "dbf/dbf_header.h"
#include "sort/compare.h"

struct RunState {
  const char* inputName = "";
  int inputHandle = -1;
  Comparator comparator = nullptr;
  uint32_t chunkBytes = 0;     // recordLength x recordsInBuffer, below 2^32 by the check
  uint32_t startTime = 0;      // hundredths of a second, monotonic clock
  uint8_t* bufferA = nullptr;  // chunk being sorted; first run of a merge; DBF copy
  uint8_t* bufferB = nullptr;  // sorted gather target; second run of a merge
  DbfHeader dbfHeader;         // DBF mode only
};

extern RunState run;
