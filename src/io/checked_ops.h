// Checked file and memory operations: each one either succeeds or ends the job through
// `failOnFile` with its fixed code, so no caller tests them for failure.
//
//   allocateOrFail  code 3, reported without a name
//   createTruncated code 1      openForUpdate code 2
//   readExact       code 4      readChunk     code 4 (system error only; end of file is not one)
//   writeExact      code 5      a short write is finished by one more call, whose error is
//                               reported; two short writes read "No space left on device"
//
// Files are opened for reading and writing, bytes pass unchanged. A file of the job's
// `ProtectedFiles` (the input, the sorted file being copied) is never cut by `createTruncated`
// nor replaced by a rename the job checks with `refuseProtectedTarget`: that would destroy the
// data the job is working from.
//
// Temporary files (the runs and "~ZAT.0") are the job's own regular files: an existing name is
// opened without following a symbolic link and checked on the open descriptor before anything
// is cut or read. A link, a FIFO, device, directory or socket, or a file of another user ends
// the job with the name and a text that says which; nothing is cut or written. In a shared
// directory that keeps another user from steering the job's records into a file of theirs,
// and a FIFO or device from swallowing a run or hanging the job. A leftover that is about to be
// cut or replaced must also have no other hard link, whose name would lose its contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/protected_files.h"
#include "io/termination.h"

// A block of work memory, released when its owner lets go of it (also when a job's end
// unwinds past it). Empty blocks own nothing.
class Block {
 public:
  Block() = default;
  Block(Block&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = other.bytes_;
      other.bytes_ = nullptr;
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { reset(); }

  uint8_t* get() const { return bytes_; }
  // Releases the memory now; the block is empty afterwards.
  void reset();

 private:
  friend Block allocateOrFail(size_t bytes);
  explicit Block(uint8_t* bytes) : bytes_(bytes) {}
  uint8_t* bytes_ = nullptr;
};

// A block of `bytes` bytes, contents undefined; a request of 0 bytes, or one that cannot be
// met, ends the job with code 3.
Block allocateOrFail(size_t bytes);

// A temporary file, new or cut to length 0; an existing file that is one of `protectedFiles`
// is refused. Code 1 on failure.
int createTruncated(const std::string& name, const ProtectedFiles& protectedFiles);
// The same; `created` tells whether the file is new, with the mode and group a new file of the
// job gets, or a leftover of an earlier job that keeps its own.
int createTruncated(const std::string& name, const ProtectedFiles& protectedFiles, bool& created);
// The input: follows links, any owner; the caller checks that it is a regular file. Code 2.
int openForUpdate(const std::string& name);
// The input for reading only, for a caller that never writes it (a read-only file or mount is
// sorted): follows links, any owner; a directory is refused with EISDIR, as openForUpdate
// refuses it. Code 2.
int openForReading(const std::string& name);
// An existing run file of this job, for reading: a regular file of the job's own user, never
// reached through a link. Code 2 on failure.
int openRunFile(const std::string& name);
// Takes the working directory for this job's temporary files: an exclusive advisory lock on
// ".", held until the process ends. When another job holds it, the job ends with code 1 and
// `firstRunName`, before anything is created or cut; so it does, with the system's reason, when
// "." cannot be opened or locked. Only a file system that cannot lock (ENOLCK, EOPNOTSUPP) is
// no error: the job goes on without the lock.
void lockWorkingDirectory(const char* firstRunName);

// One request of exactly n bytes at the current position; anything less ends the job.
size_t readExact(const std::string& name, int handle, void* buffer, size_t n);
// Reads up to `chunkBytes` bytes (the job's chunk size). Returns the count, which is short
// only at the end of the file; a chunk beyond the platform's largest transfer takes as many
// requests as it needs. A large request is copied by up to `threads` threads at once
// (io/parallel_io.h, sysReadSpread); it is still one request.
size_t readChunk(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                 unsigned threads = 1);
// The reports of a file the job wrote itself (a run) whose length is no longer what it wrote.
inline constexpr const char* kCutShort = "file cut short";
inline constexpr const char* kChangedSinceWritten = "file changed since it was written";
// Ends the job with code 4 when a file the job wrote holds `length` bytes, not `written`.
void requireWrittenLength(const std::string& name, uint64_t length, uint64_t written);
// readChunk for a file the job wrote, of which `left` bytes are still to come, less those
// read: a chunk that ends before them, or one that holds more, ends the job with code 4.
size_t readWrittenChunk(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                        uint64_t& left);
// The same at `offset` of a file the job wrote, its position left where it is, for a range of
// it that ends `left` bytes (less those read) after `offset`: a range that ends at the file's
// end (`toEnd`) is read as readWrittenChunk reads the rest of the file, one that ends inside
// the file no further than its end, and a chunk that ends before it ends the job with code 4.
size_t readWrittenChunkAt(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                          uint64_t offset, uint64_t& left, bool toEnd);
// Reads exactly n bytes at `offset` of a file the job wrote and checked the length of: fewer
// end the job with code 4, "file cut short".
void readWrittenAt(const std::string& name, int handle, void* buffer, size_t n, uint64_t offset);
// Writes exactly n bytes (n = 0 writes nothing and succeeds).
size_t writeExact(const std::string& name, int handle, const void* buffer, size_t n);
// The same at `offset`, the file's position left where it is.
size_t writeExactAt(const std::string& name, int handle, const void* buffer, size_t n,
                    uint64_t offset);
// The file's size without moving its position; -1 when it cannot be found, with errno of the
// call that failed.
int64_t fileLength(int handle);

// Ends the job with `code` when the open file is not a regular file.
void requireRegularFile(const std::string& name, int handle, ErrorCode code);
// Ends the job with `code` when `name` exists and is not a regular file.
void refuseNonRegularTarget(const std::string& name, ErrorCode code);

// Renames `from` to `outputName`, replacing an older regular file in one step (so a failure
// leaves it as it was). Refuses to replace a directory, device or FIFO. Code 6 on failure,
// reported with `outputName`.
void moveIntoPlace(const char* from, const std::string& outputName);

// Ends the job with code 1 when `name` exists as something that a temporary file of this job
// must not replace: a symbolic link, a FIFO, device or socket, a file of another user or one
// with other hard links. A directory is left to the rename that would fail on it.
void refuseForeignLeftover(const std::string& name);
// Ends the job with `code` when `name` is one of `protectedFiles`, which a rename onto it
// would destroy.
void refuseProtectedTarget(const std::string& name, ErrorCode code,
                           const ProtectedFiles& protectedFiles);
