// The fault seam of the fault-test binary; see fault_seam.h. Compiled only into zat_faults.
#include "io/fault_seam.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Indexed by the value of FaultOp: load casts the index of a matching name straight to the enum,
// and plan.calls uses the same index. The order must therefore be that of the enum; the
// static_assert below compares only the number of entries.
constexpr const char* kOpNames[] = {"create", "open", "read",    "write",
                                    "rename", "seek", "truncate"};
constexpr int kOpCount = sizeof kOpNames / sizeof kOpNames[0];
constexpr int kDefaultErrno[kOpCount] = {EACCES, ENOENT, EIO, ENOSPC, EXDEV, EIO, EIO};
static_assert(kOpCount == static_cast<int>(FaultOp::Truncate) + 1, "one name per operation");

struct NamedNumber {
  const char* name;
  int value;
};
// An error that is not in this table can still be planned by its decimal number, which load tries
// after the names.
constexpr NamedNumber kErrnoNames[] = {
    {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},
    {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},   {"EXDEV", EXDEV},
    {"EROFS", EROFS},   {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EINTR", EINTR},
    {"EISDIR", EISDIR}, {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM}, {"ENAMETOOLONG", ENAMETOOLONG},
};

enum class How { Fail, Short, Signal, Slow };

// How long a "slow" call waits before it runs.
constexpr useconds_t kSlowCallMicroseconds = 800 * 1000;

// load fills the plain fields once, under loadOnce, and they are only read afterwards, so they
// need no lock. The atomic ones keep changing while the job's threads make their calls.
struct Plan {
  bool active = false;     // a fault is planned
  bool countOnly = false;  // "count": only report the calls
  FaultOp op = FaultOp::Read;
  unsigned long target = 0;
  How how = How::Fail;
  int value = 0;                    // errno or signal number
  std::string fileName;             // OP@NAME: only calls on this file count towards the fault
  std::atomic<int> fileHandle{-1};  // the handle it is open as, or -1
  std::atomic<unsigned long> fileCalls{0};  // calls of the planned kind on that file
  // The merge's workers make calls too: counts and the one fault are shared by all threads.
  std::atomic<bool> fired{false};
  std::atomic<unsigned long> calls[kOpCount] = {};
};

Plan plan;

// _exit skips the atexit handlers, so a rejected setting ends with this message alone and no
// report from reportAtExit.
[[noreturn]] void badSetting(const char* setting, const char* variable = "ZAT_FAULT") {
  std::fprintf(stderr, "zat-fault: bad %s \"%s\"\n", variable, setting);
  ::_exit(125);
}

void reportAtExit() {
  if (plan.countOnly) {
    std::fprintf(stderr,
                 "zat-fault: create=%lu open=%lu read=%lu write=%lu rename=%lu seek=%lu "
                 "truncate=%lu\n",
                 plan.calls[0].load(), plan.calls[1].load(), plan.calls[2].load(),
                 plan.calls[3].load(), plan.calls[4].load(), plan.calls[5].load(),
                 plan.calls[6].load());
  } else if (plan.active && !plan.fired.load()) {
    std::fputs("zat-fault: not reached\n", stderr);
  }
  std::fflush(stderr);
}

// Example: "read@~ZAT2.3:1:short" has its colons at 12 and 14, which gives opName "read", fileName
// "~ZAT2.3", target 1 and how "short". The first colon ends the name, so a file name that holds a
// colon cannot be planned.
void load() {
  const char* setting = std::getenv("ZAT_FAULT");
  if (setting == nullptr || *setting == '\0') return;
  std::atexit(reportAtExit);
  const std::string text = setting;
  if (text == "count") {
    plan.countOnly = true;
    return;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) badSetting(setting);
  std::string opName = text.substr(0, colon);
  const size_t at = opName.find('@');
  if (at != std::string::npos) {
    plan.fileName = opName.substr(at + 1);
    opName.resize(at);
    if (plan.fileName.empty() || (opName != "read" && opName != "write")) badSetting(setting);
  }
  int op = -1;
  for (int i = 0; i < kOpCount; ++i) {
    if (opName == kOpNames[i]) op = i;
  }
  if (op < 0) badSetting(setting);
  plan.op = static_cast<FaultOp>(op);
  const size_t second = text.find(':', colon + 1);
  // Without a second colon the length wraps to a huge value and substr stops at the end of the
  // text: "open:3" gives "3".
  const std::string number = text.substr(colon + 1, second - colon - 1);
  char* end = nullptr;
  plan.target = std::strtoul(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || plan.target == 0) badSetting(setting);
  plan.how = How::Fail;
  plan.value = kDefaultErrno[op];
  if (second != std::string::npos) {
    const std::string how = text.substr(second + 1);
    bool known = false;
    if (how == "slow") {
      plan.how = How::Slow;
      known = true;
    } else if (how == "short") {
      // Only a read or write has a byte count to halve; faultFails hands the other kinds a dummy
      // one.
      if (plan.op != FaultOp::Read && plan.op != FaultOp::Write) badSetting(setting);
      plan.how = How::Short;
      known = true;
    } else if (how == "SIGINT" || how == "SIGTERM" || how == "SIGHUP" || how == "SIGSTOP") {
      plan.how = How::Signal;
      plan.value = how == "SIGINT"    ? SIGINT
                   : how == "SIGTERM" ? SIGTERM
                   : how == "SIGHUP"  ? SIGHUP
                                      : SIGSTOP;
      known = true;
    } else {
      for (const NamedNumber& e : kErrnoNames) {
        if (how == e.name) {
          plan.value = e.value;
          known = true;
        }
      }
      if (!known && !how.empty() && how.find_first_not_of("0123456789") == std::string::npos) {
        plan.value = std::atoi(how.c_str());
        known = true;
      }
    }
    if (!known) badSetting(setting);
  }
  plan.active = true;
}

// Counts the call and tells what happens to it.
std::once_flag loadOnce;

// Every call is counted, planned or not, since "count" reports them all. errno is put back after
// the load so that a call that passes leaves the caller's value untouched.
bool hit(FaultOp op, int handle = -1) {
  const int savedErrno = errno;
  std::call_once(loadOnce, load);
  errno = savedErrno;
  // The atomic increment gives each call its own number, so only one thread can see n equal to the
  // target.
  const unsigned long n = ++plan.calls[static_cast<int>(op)];
  if (!plan.active || op != plan.op) return false;
  if (!plan.fileName.empty()) {
    // The order of the tests matters: fileCalls goes up only once the handle is known to be that
    // of the planned file.
    if (handle < 0 || handle != plan.fileHandle.load() || ++plan.fileCalls != plan.target)
      return false;
  } else if (n != plan.target) {
    return false;
  }
  return !plan.fired.exchange(true);
}

}  // namespace

// Read from the environment at each call, apart from the plan. Text without digits leaves end at
// its first character, so it is rejected like trailing text, 0 or anything above 64.
unsigned faultProcessorCount(unsigned otherwise) {
  const char* setting = std::getenv("ZAT_PROCESSORS");
  if (setting == nullptr || *setting == '\0') return otherwise;
  char* end = nullptr;
  const unsigned long processors = std::strtoul(setting, &end, 10);
  if (*end != '\0' || processors == 0 || processors > 64) badSetting(setting, "ZAT_PROCESSORS");
  return static_cast<unsigned>(processors);
}

// The load must come first, because an open may be noted before any call has gone through hit. The
// name has to match the planned one character for character.
void faultNoteOpen(const char* name, int handle) {
  std::call_once(loadOnce, load);
  if (plan.fileName.empty()) return;
  if (plan.fileName == name) {
    plan.fileHandle.store(handle);
  } else {
    int expected = handle;  // the planned file was closed and its number given to another
    plan.fileHandle.compare_exchange_strong(expected, -1);
  }
}

// The handle -1 never matches, so a fault planned for a named file cannot fire through here.
bool faultFails(FaultOp op) {
  size_t unused = 0;
  return faultFailsTransfer(op, -1, unused);
}

// False does not mean that nothing happened: count may be lower, so the caller must make its call
// with count as it stands afterwards.
bool faultFailsTransfer(FaultOp op, int handle, size_t& count) {
  if (!hit(op, handle)) return false;
  switch (plan.how) {
    case How::Fail:
      errno = plan.value;
      return true;
    case How::Short:
      // Rounds down: 4097 becomes 2048, and 1 becomes 0.
      count /= 2;
      return false;
    case How::Signal:
      (void)std::raise(plan.value);
      return false;
    case How::Slow:
      (void)::usleep(kSlowCallMicroseconds);  // an interrupted wait is only shorter
      return false;
  }
  return false;
}
