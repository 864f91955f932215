// Checked file and memory operations: each one either succeeds or ends the run through
// `failOnFile` with its fixed code, so no caller tests them for failure.
//
//   allocateOrFail  code 3, reported without a name
//   createTruncated code 1      openForUpdate code 2
//   readExact       code 4      readChunk     code 4 (system error only; end of file is not one)
//   writeExact      code 5      a short write without an error reads "No space left on device"
//
// Files are opened for reading and writing, bytes pass unchanged. A file registered with
// `protectFromTruncation` (the input, the sorted file being copied) is never cut by
// `createTruncated`: that would destroy the data the run is working from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/termination.h"

// REQUIRES: bytes > 0, or the run ends with code 3.
uint8_t* allocateOrFail(size_t bytes);
// Releases a block from allocateOrFail and nulls the pointer; a null block is left alone.
void releaseBlock(uint8_t*& block);

int createTruncated(const std::string& name);
int openForUpdate(const std::string& name);

// One request of exactly n bytes at the current position; anything less ends the run.
size_t readExact(const std::string& name, int handle, void* buffer, size_t n);
// Reads up to run.chunkBytes bytes. Returns the count, which is short only at the end of the
// file; a chunk beyond the platform's largest transfer takes as many requests as it needs.
size_t readChunk(const std::string& name, int handle, void* buffer);
// Writes exactly n bytes (n = 0 writes nothing and succeeds).
size_t writeExact(const std::string& name, int handle, const void* buffer, size_t n);
// The file's size without moving its position; -1 when it cannot be found.
int64_t fileLength(int handle);

// Ends the run with `code` when the open file is not a regular file.
void requireRegularFile(const std::string& name, int handle, ErrorCode code);
// Ends the run with `code` when `name` exists and is not a regular file.
void refuseNonRegularTarget(const std::string& name, ErrorCode code);

// Renames `from` to `outputName`, replacing an older regular file in one step (so a failure
// leaves it as it was). Refuses to replace a directory, device or FIFO. Code 6 on failure,
// reported with `outputName`.
void moveIntoPlace(const char* from, const std::string& outputName);

void protectFromTruncation(int handle);
#ifdef ZAT_FUZZING
// Fuzz builds only, which run job after job in one process: forget the last job's files.
void forgetProtectedFiles();
#endif
// Ends the run with `code` when `name` is one of the protected files (by device and inode),
// which a rename onto it would destroy.
void refuseProtectedTarget(const std::string& name, ErrorCode code);
