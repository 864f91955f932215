#include "io/page_cache.h"

#include <algorithm>
#include <sstream>

#include "io/memory_limit.h"
#include "io/platform.h"

namespace {

// Written once by chooseCacheRegime before the job's threads start, read only afterwards.
CachePlan jobPlan;

constexpr uint64_t kPage = 4096;

}  // namespace

uint64_t parseMemAvailable(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kibibytes = 0;
    if (fields >> name >> kibibytes && name == "MemAvailable:") {
      return kibibytes > UINT64_MAX / 1024 ? UINT64_MAX : kibibytes * 1024;
    }
  }
  return UINT64_MAX;
}

CachePlan cachePlanFor(uint64_t dataBytes, uint64_t need, unsigned writers, uint64_t limit,
                       uint64_t available) {
  const uint64_t memory = std::min(limit, available);
  const uint64_t left = memory > need ? memory - need : 0;
  // A pass holds the generation it reads and the one it writes.
  const uint64_t cached = dataBytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * dataBytes;
  CachePlan plan;
  if (cached <= left) return plan;
  plan.regime = CacheRegime::Streamed;
  const uint64_t all = std::clamp(left / 4, kLeastWriteBehind, kMostWriteBehind);
  const uint64_t share = all / std::max(writers, 1u);
  const uint64_t piece = std::clamp<uint64_t>(share / 2, kLeastWritePiece, kMostWritePiece);
  plan.writePiece = static_cast<size_t>(piece / kPage * kPage);
  plan.writeBehind = share > plan.writePiece ? share - plan.writePiece : 0;
  return plan;
}

void chooseCacheRegime(uint64_t dataBytes, uint64_t need, unsigned writers) {
  std::string meminfo;
  const uint64_t available =
      sysReadSystemFile("/proc/meminfo", meminfo) ? parseMemAvailable(meminfo) : UINT64_MAX;
  jobPlan = cachePlanFor(dataBytes, need, writers, groupMemoryLimit(), available);
}

const CachePlan& cachePlan() {
  return jobPlan;
}

ssize_t writeOnce(int handle, const void* buffer, size_t count) {
  if (jobPlan.regime == CacheRegime::Cached) return sysWrite(handle, buffer, count);
  return sysWriteBehind(handle, buffer, count, jobPlan.writePiece, jobPlan.writeBehind);
}

ssize_t writeOnceAt(int handle, const void* buffer, size_t count, uint64_t offset) {
  if (jobPlan.regime == CacheRegime::Cached) return sysWriteAt(handle, buffer, count, offset);
  return sysWriteBehindAt(handle, buffer, count, offset, jobPlan.writePiece, jobPlan.writeBehind);
}

void letWritesGo(int handle) {
  if (jobPlan.regime == CacheRegime::Streamed) sysLetWritesGo(handle);
}

ReadOnce::ReadOnce(int handle) : handle_(handle) {
  if (jobPlan.regime == CacheRegime::Streamed) at_ = sysFilePosition(handle);
}

ReadOnce::ReadOnce(int handle, uint64_t offset) : handle_(handle) {
  if (jobPlan.regime == CacheRegime::Streamed) at_ = static_cast<int64_t>(offset);
}

void ReadOnce::done(size_t got) const {
  if (at_ < 0) return;
  const auto from = static_cast<uint64_t>(at_);
  const uint64_t to = from + got;
  if (got >= kDropStep) {
    // From the page the read began in, whose bytes before it were read before; the page it
    // ended in stays for the next read.
    sysDropCached(handle_, from / kPage * kPage, to);
  } else if (to / kDropStep > from / kDropStep) {
    // The step read past, and whatever an earlier read of less than a step left before it.
    const uint64_t step = to / kDropStep * kDropStep;
    sysDropCached(handle_, step >= kDropStep ? step - kDropStep : 0, step);
  }
}
