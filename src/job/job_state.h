// The job's state: what one sort job holds from start to end besides its settings, shared by
// the driver, the two sort phases and the DBF assembly.
//
// The driver fills it in this order: the input's name and handle, its length, `dataOffset` (in
// DBF mode, after the header is read), `chunkBytes` (after the settings check), then the two work
// buffers. The buffers are allocated once per job and released only by `finishRun`; the split
// closes the input handle and sets it to -1. The chunk sort allocates its index and its count
// tables here too.
#pragma once

#include <cstdint>

struct JobState {
  const char* inputName = "";
  int inputHandle = -1;
  uint64_t inputBytes = 0;        // the input's length before the summary: the records it held
  uint64_t dataOffset = 0;        // byte offset of record 0: the header length of a DBF table
  uint32_t chunkBytes = 0;        // recordLength x recordsInBuffer, below 2^32 by the check
  uint8_t* bufferA = nullptr;     // chunk being sorted; first run of a merge; DBF copy
  uint8_t* bufferB = nullptr;     // sorted gather target; second run of a merge
  uint8_t* chunkIndex = nullptr;  // index of the chunk sort, for records of 64 bytes and more
  uint8_t* sortTables = nullptr;  // the chunk sort's bucket counts, kept off the stack
};

extern JobState job;
