#include "sort/run_recycling.h"

#include <fcntl.h>

#include <cerrno>

#include "io/checked_ops.h"
#include "io/page_cache.h"
#include "io/parallel_io.h"
#include "io/platform.h"

namespace {

// A reader of pages to be written has at least this much to read: below it the thread costs
// more than it saves.
constexpr uint64_t kMinPageRange = uint64_t{8} << 20;
// Fewer readers take the pages more slowly than the one writer would (bench/README.md,
// "Figures the code refers to").
constexpr unsigned kMinReaders = 4;

// Renames the spare to `name` and opens it there, with its length in `length`, or returns -1:
// before the rename with the spare still under its own name; after it with the spare removed,
// or, when what the open found is not the spare, with that file under `name`. Opened under
// the new name, so that every later error names the output.
int recycle(const SpareRun& spare, const RunFileName& name, uint64_t outputLength, bool& renamed,
            uint64_t& length) {
  renamed = false;
  // A longer spare would hold more disk than the new file while the merge runs.
  if (spare.length > outputLength) return -1;
  struct stat seen {};
  // An existing name is left to createTruncated, whose checks decide what happens to it.
  if (sysLstat(name.text, &seen) == 0 || errno != ENOENT) return -1;
  if (sysRename(spare.name.text, name.text) != 0) return -1;
  renamed = true;
  const int handle = sysOpen(name.text, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (handle < 0) {
    // The spare goes, so that the create meets the name as it was (absent); a create that
    // fails as this open did (no descriptor left) then leaves what it always leaves.
    (void)sysRemove(name.text);  // one that stays is cut by the create, or only costs space
    return -1;
  }
  struct stat info {};
  const bool same = sysFstat(handle, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_dev == spare.device && info.st_ino == spare.inode &&
                    info.st_nlink == 1 && info.st_uid == sysEffectiveUser() &&
                    accessOf(info) == spare.access;
  if (!same || sysSetBlocking(handle) != 0) {
    (void)sysClose(handle);
    return -1;
  }
  length = static_cast<uint64_t>(info.st_size);
  return handle;
}

}  // namespace

FileAccess accessOf(const struct stat& info) {
  return {static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

void SparePool::openSlots(size_t count) {
  if (slots_.size() < count) slots_.resize(count);
}

std::optional<SpareRun> SparePool::take(size_t slot) {
  std::optional<SpareRun> spare;
  if (slot < slots_.size()) spare.swap(slots_[slot]);
  return spare;
}

void SparePool::keep(size_t slot, const SpareRun& spare) {
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  slots_[slot] = spare;
}

void SparePool::carry(const SpareRun& spare) {
  carried_.push_back(spare);
}

void SparePool::endPass() {
  std::vector<std::optional<SpareRun>> slots(carried_.begin(), carried_.end());
  for (auto& spare : slots_) {
    if (spare) slots.push_back(spare);
  }
  slots_ = std::move(slots);
  carried_.clear();
}

void SparePool::trimTo(size_t count) {
  while (slots_.size() > count) {
    // One that stays only costs disk space.
    if (slots_.back()) (void)sysRemove(slots_.back()->name.text);
    slots_.pop_back();
  }
  if (count == 0) {
    for (const SpareRun& spare : carried_) (void)sysRemove(spare.name.text);  // the same
    carried_.clear();
  }
}

OutputRun::OutputRun(const RunFileName& name, std::optional<SpareRun> spare, uint64_t outputLength,
                     unsigned pageThreads, const ProtectedFiles& protectedFiles) {
  if (spare) {
    bool renamed = false;
    const int handle = recycle(*spare, name, outputLength, renamed, staleLength_);
    if (handle >= 0) {
      file_ = FileHandle(handle);
      newAccess_ = true;
      access_ = spare->access;
      readyPages(outputLength, pageThreads);
      return;
    }
    staleLength_ = 0;
    // Not recycled: the spare goes as the run would have gone. Once renamed, whatever is under
    // the output's name is createTruncated's to check and cut like any leftover.
    if (!renamed) (void)sysRemove(spare->name.text);  // one that stays only costs disk space
  }
  bool created = false;
  file_ = FileHandle(createTruncated(name.text, protectedFiles, created));
  // A leftover reused at the name keeps its access, which tells nothing of a new file's.
  struct stat info {};
  newAccess_ = created && sysFstat(file_.fd(), &info) == 0;
  if (newAccess_) access_ = accessOf(info);
  readyPages(outputLength, pageThreads);
}

OutputRun::~OutputRun() {
  if (file_.fd() < 0 || staleLength_ == 0) return;
  const off_t here = sysSeek(file_.fd(), 0, SEEK_CUR);
  // A cut that fails leaves older records of the job behind the merged ones; nothing else.
  if (here >= 0 && static_cast<uint64_t>(here) < staleLength_) {
    (void)sysTruncate(file_.fd(), here);
  }
}

int OutputRun::fd() const {
  return file_.fd();
}

void OutputRun::readyPages(uint64_t length, unsigned threads) {
  // A streamed job's pages go as they are written: readied ones would only fill the cache.
  if (length <= staleLength_ || cachePlan().regime == CacheRegime::Streamed) return;
  const uint64_t ranges = (length - staleLength_) / kMinPageRange;
  const auto readers = static_cast<unsigned>(ranges < threads ? ranges : threads);
  if (readers < kMinReaders) return;
  if (sysPreparePages(file_.fd(), staleLength_, length, readers)) staleLength_ = length;
}

void OutputRun::finish(const RunFileName& name, uint64_t written) {
  if (staleLength_ > written && sysTruncate(file_.fd(), static_cast<off_t>(written)) != 0) {
    failOnFile(name.text, ErrorCode::WriteFailed, errno);
  }
  staleLength_ = 0;
  letWritesGo(file_.fd());
  file_.close();
}

void OutputRun::cutTo(uint64_t written) {
  if (file_.fd() >= 0) (void)sysTruncate(file_.fd(), static_cast<off_t>(written));  // see above
  staleLength_ = 0;
  file_.close();
}

void retireMergedRuns(const PassShape& shape, uint32_t k, bool keepFirst) {
  const uint32_t first = shape.firstRun(k);
  for (uint32_t i = first; i < first + shape.groupSize(k); ++i) {
    if (i != first || !keepFirst) removeRun(shape.generation, i);
  }
}

void removeRun(uint32_t g, uint32_t i) {
  RunFileName name;
  (void)sysRemove(runFileName(name, g, i));  // a run that cannot be removed only costs space
}
