// Checked operations over the platform layer. errno is saved the moment a call fails, before
// any other call can change it.
#include "io/checked_ops.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "io/page_cache.h"
#include "io/parallel_io.h"
#include "io/platform.h"

namespace {

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kEndedEarly = "unexpected end of file";
constexpr const char* kWouldOverwriteInput = "would overwrite a file this run reads";
constexpr const char* kSymbolicLink = "is a symbolic link";
constexpr const char* kOtherOwner = "owned by another user";
constexpr const char* kOtherLinks = "has other links";
constexpr const char* kDirectoryBusy =
    "another job is using this directory for its temporary files";
constexpr const char* kCannotLock = "cannot lock this directory for its temporary files: ";

// A failure seen while an abort was requested is the abort, not a file error.
[[noreturn]] void failWithErrno(const std::string& name, ErrorCode code, int savedErrno) {
  if (abortRequested()) finishRun(ErrorCode::Aborted);
  failOnFile(name, code, savedErrno);
}

// What is wrong with a temporary file's name for this job, or nullptr when nothing is.
const char* foreignFileReason(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return kSymbolicLink;
  if (!S_ISREG(info.st_mode)) return kNotRegular;
  if (info.st_uid != sysEffectiveUser()) return kOtherOwner;
  return nullptr;
}

// Opens an existing temporary file of the job's own, with its status in `info`, or ends the
// job with `code`. O_NOFOLLOW refuses a link; O_NONBLOCK and O_NOCTTY keep a FIFO or a
// terminal from blocking the open or becoming ours before the check refuses it.
int openOwnRegularFile(const std::string& name, ErrorCode code, struct stat& info) {
  const int handle = sysOpen(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (handle < 0) {
    const int savedErrno = errno;
    // A link (ELOOP) or a socket (ENXIO) is named as such; a directory, a file we may not
    // write and the rest keep the system's own text, which says it well.
    struct stat seen {};
    if (sysLstat(name.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
      failOnFile(name, code, foreignFileReason(seen));
    }
    failWithErrno(name, code, savedErrno);
  }
  if (sysFstat(handle, &info) != 0) failWithErrno(name, code, errno);
  if (const char* reason = foreignFileReason(info)) failOnFile(name, code, reason);
  if (sysSetBlocking(handle) != 0) failWithErrno(name, code, errno);
  return handle;
}

}  // namespace

Block allocateOrFail(size_t bytes) {
  if (bytes == 0) failOnFile("", ErrorCode::NoMemory, ENOMEM);
  void* block = sysAllocate(bytes);
  if (block == nullptr) failOnFile("", ErrorCode::NoMemory, errno);
  return Block(static_cast<uint8_t*>(block));
}

void Block::reset() {
  sysRelease(bytes_);
  bytes_ = nullptr;
}

int createTruncated(const std::string& name, const ProtectedFiles& protectedFiles) {
  bool created = false;
  return createTruncated(name, protectedFiles, created);
}

int createTruncated(const std::string& name, const ProtectedFiles& protectedFiles, bool& created) {
  // A file this call creates holds nothing the job reads. The check is kept for files that
  // already exist: a protected file that was replaced meanwhile (the input, once the output
  // took its name) has freed its inode, and a new file may get that number again.
  int handle = sysOpen(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  created = handle >= 0;
  if (created) return handle;
  if (errno != EEXIST) failWithErrno(name, ErrorCode::CreateFailed, errno);
  // A leftover: opened without O_TRUNC, so it can be checked before anything is cut.
  struct stat info {};
  handle = openOwnRegularFile(name, ErrorCode::CreateFailed, info);
  if (protectedFiles.holds(info)) failOnFile(name, ErrorCode::CreateFailed, kWouldOverwriteInput);
  // A second name of the file (a hard link kept by a backup tree, or planted) would lose its
  // contents with the cut.
  if (info.st_nlink > 1) failOnFile(name, ErrorCode::CreateFailed, kOtherLinks);
  // An empty file is not cut: on ext4 cutting a file to 0 makes its close start writing it
  // back, and removing it later waits for the disk (bench/README.md, "Figures the code refers
  // to").
  if (info.st_size != 0 && sysTruncate(handle, 0) != 0) {
    failWithErrno(name, ErrorCode::CreateFailed, errno);
  }
  return handle;
}

int openForUpdate(const std::string& name) {
  const int handle = sysOpen(name.c_str(), O_RDWR, 0);
  if (handle < 0) failWithErrno(name, ErrorCode::OpenFailed, errno);
  return handle;
}

int openForReading(const std::string& name) {
  // O_NONBLOCK and O_NOCTTY: a FIFO or a terminal opened only for reading would otherwise
  // wait for a writer or become the controlling terminal, before the caller refuses it.
  const int handle = sysOpen(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  struct stat info {};
  if (handle < 0) {
    const int savedErrno = errno;
    // A directory is refused as an open for update refuses it, so that both read the same.
    if (sysStat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      failWithErrno(name, ErrorCode::OpenFailed, EISDIR);
    }
    failWithErrno(name, ErrorCode::OpenFailed, savedErrno);
  }
  if (sysFstat(handle, &info) != 0) failWithErrno(name, ErrorCode::OpenFailed, errno);
  if (S_ISDIR(info.st_mode)) {
    (void)sysClose(handle);  // refused; the job ends on the next line
    failWithErrno(name, ErrorCode::OpenFailed, EISDIR);
  }
  if (sysSetBlocking(handle) != 0) failWithErrno(name, ErrorCode::OpenFailed, errno);
  return handle;
}

int openRunFile(const std::string& name) {
  struct stat info {};
  return openOwnRegularFile(name, ErrorCode::OpenFailed, info);
}

void lockWorkingDirectory(const char* firstRunName) {
  // The descriptor is kept open on purpose: closing it would let the lock go.
  if (sysLockDirectory(".") >= 0) return;
  const int savedErrno = errno;
  if (savedErrno == EWOULDBLOCK) failOnFile(firstRunName, ErrorCode::CreateFailed, kDirectoryBusy);
  // A file system that has no locks (ENOLCK: a network file system without its lock service;
  // EOPNOTSUPP, which is also ENOTSUP): go on without the lock.
  if (savedErrno == ENOLCK || savedErrno == EOPNOTSUPP) return;
  // Anything else, above all a directory that may be written but not read (mode 0311, whose
  // "." cannot be opened), would let a second job in unseen: it would rename its output from
  // under this one. So the job ends before it creates anything.
  const std::string reason = std::string(kCannotLock) + std::strerror(savedErrno);
  failOnFile(firstRunName, ErrorCode::CreateFailed, reason.c_str());
}

size_t readExact(const std::string& name, int handle, void* buffer, size_t n) {
  const ssize_t got = sysRead(handle, buffer, n);
  if (got < 0) failWithErrno(name, ErrorCode::ReadFailed, errno);
  if (static_cast<size_t>(got) != n) failOnFile(name, ErrorCode::ReadFailed, kEndedEarly);
  return n;
}

size_t readChunk(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                 unsigned threads) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t want = chunkBytes;
  size_t have = 0;
  // Below the largest transfer this is one request; a piece that comes back short means the
  // end of the file, so no further request follows it.
  while (have < want) {
    const size_t piece = want - have < kMaxTransfer ? want - have : kMaxTransfer;
    const ReadOnce hints(handle);
    const ssize_t got = sysReadSpread(handle, bytes + have, piece, threads);
    if (got < 0) failWithErrno(name, ErrorCode::ReadFailed, errno);
    hints.done(static_cast<size_t>(got));
    have += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < piece) break;
  }
  return have;
}

void requireWrittenLength(const std::string& name, uint64_t length, uint64_t written) {
  if (length < written) failOnFile(name, ErrorCode::ReadFailed, kCutShort);
  if (length > written) failOnFile(name, ErrorCode::ReadFailed, kChangedSinceWritten);
}

size_t readWrittenChunk(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                        uint64_t& left) {
  const size_t bytes = readChunk(name, handle, buffer, chunkBytes);
  // A chunk comes back short only at the end of the file. The same calls as readChunk alone:
  // the read that finds the end is the one that would have found it anyway.
  if (bytes > left) failOnFile(name, ErrorCode::ReadFailed, kChangedSinceWritten);
  if (bytes < chunkBytes && bytes < left) failOnFile(name, ErrorCode::ReadFailed, kCutShort);
  left -= bytes;
  return bytes;
}

size_t readWrittenChunkAt(const std::string& name, int handle, void* buffer, size_t chunkBytes,
                          uint64_t offset, uint64_t& left, bool toEnd) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // A range inside the file is read no further than its end: the bytes after it are the
  // next range's, not a sign that the file grew.
  const size_t want = toEnd || left >= chunkBytes ? chunkBytes : static_cast<size_t>(left);
  size_t have = 0;
  while (have < want) {
    const size_t piece = want - have < kMaxTransfer ? want - have : kMaxTransfer;
    const ReadOnce hints(handle, offset + have);
    const ssize_t got = sysReadAt(handle, bytes + have, piece, offset + have);
    if (got < 0) failWithErrno(name, ErrorCode::ReadFailed, errno);
    hints.done(static_cast<size_t>(got));
    have += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < piece) break;
  }
  if (have > left) failOnFile(name, ErrorCode::ReadFailed, kChangedSinceWritten);
  if (have < want && have < left) failOnFile(name, ErrorCode::ReadFailed, kCutShort);
  left -= have;
  return have;
}

void readWrittenAt(const std::string& name, int handle, void* buffer, size_t n, uint64_t offset) {
  const ssize_t got = sysReadAt(handle, buffer, n, offset);
  if (got < 0) failWithErrno(name, ErrorCode::ReadFailed, errno);
  if (static_cast<size_t>(got) != n) failOnFile(name, ErrorCode::ReadFailed, kCutShort);
}

namespace {

// One write of writeExact's: at the file's position, or at `offset` when it is not negative.
ssize_t writePart(int handle, const uint8_t* bytes, size_t n, int64_t offset) {
  return offset < 0 ? writeOnce(handle, bytes, n)
                    : writeOnceAt(handle, bytes, n, static_cast<uint64_t>(offset));
}

// writeExact at the file's position (`offset` < 0) or at `offset`.
size_t writeAll(const std::string& name, int handle, const void* buffer, size_t n, int64_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const auto at = [&](size_t done) {
    return offset < 0 ? offset : offset + static_cast<int64_t>(done);
  };
  size_t done = 0;
  while (done < n) {
    const size_t piece = n - done < kMaxTransfer ? n - done : kMaxTransfer;
    const ssize_t put = writePart(handle, bytes + done, piece, at(done));
    if (put < 0) failWithErrno(name, ErrorCode::WriteFailed, errno);
    if (static_cast<size_t>(put) != piece) {
      // A write that stores less says nothing of why. The rest is written once more, and that
      // call tells: EFBIG at a file-size limit, ENOSPC or EDQUOT when the space has run out.
      // A second short write without an error is taken for a full device.
      const size_t rest = piece - static_cast<size_t>(put);
      const ssize_t again =
          writePart(handle, bytes + done + put, rest, at(done + static_cast<size_t>(put)));
      if (again < 0) failWithErrno(name, ErrorCode::WriteFailed, errno);
      if (static_cast<size_t>(again) != rest) failWithErrno(name, ErrorCode::WriteFailed, ENOSPC);
    }
    done += piece;
  }
  return n;
}

}  // namespace

size_t writeExact(const std::string& name, int handle, const void* buffer, size_t n) {
  return writeAll(name, handle, buffer, n, -1);
}

size_t writeExactAt(const std::string& name, int handle, const void* buffer, size_t n,
                    uint64_t offset) {
  return writeAll(name, handle, buffer, n, static_cast<int64_t>(offset));
}

int64_t fileLength(int handle) {
  const off_t here = sysSeek(handle, 0, SEEK_CUR);
  if (here < 0) return -1;
  const off_t end = sysSeek(handle, 0, SEEK_END);
  const int endErrno = errno;             // the caller reports the failure of the seek to the end
  (void)sysSeek(handle, here, SEEK_SET);  // back where it was; cannot fail after SEEK_CUR did not
  errno = endErrno;
  return end;
}

void requireRegularFile(const std::string& name, int handle, ErrorCode code) {
  struct stat info {};
  if (sysFstat(handle, &info) != 0) failWithErrno(name, code, errno);
  if (!S_ISREG(info.st_mode)) failOnFile(name, code, kNotRegular);
}

void refuseNonRegularTarget(const std::string& name, ErrorCode code) {
  struct stat info {};
  if (sysStat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    failOnFile(name, code, kNotRegular);
  }
}

void moveIntoPlace(const char* from, const std::string& outputName) {
  refuseNonRegularTarget(outputName, ErrorCode::RenameFailed);
  if (sysRename(from, outputName.c_str()) != 0) {
    failOnFile(outputName, ErrorCode::RenameFailed, errno);
  }
}

void refuseForeignLeftover(const std::string& name) {
  struct stat info {};
  if (sysLstat(name.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  const char* reason = foreignFileReason(info);
  if (reason == nullptr && info.st_nlink > 1) reason = kOtherLinks;
  if (reason != nullptr) failOnFile(name, ErrorCode::CreateFailed, reason);
}

void refuseProtectedTarget(const std::string& name, ErrorCode code,
                           const ProtectedFiles& protectedFiles) {
  struct stat info {};
  if (sysStat(name.c_str(), &info) == 0 && protectedFiles.holds(info)) {
    failOnFile(name, code, kWouldOverwriteInput);
  }
}
