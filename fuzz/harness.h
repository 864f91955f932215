// What the fuzz targets share: a fresh job state before each input, and the end of a job.
//
// In the fuzz build finishRun throws RunEnded instead of ending the process; a target catches
// it and goes on with the next input. A job that ends that way leaves what the real program
// leaves to the process exit: the input handle, and any file it opened without an owner.
// `JobScope` closes those, and puts every process-wide record back to its start.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "app/command_line.h"
#include "io/checked_ops.h"
#include "io/platform.h"
#include "io/termination.h"
#include "job/job_state.h"
#include "sort/output_cache.h"

namespace zatfuzz {

inline std::set<int> openDescriptors() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      // Not the listing's own descriptor, which is gone again once the listing is.
      if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

class JobScope {
 public:
  JobScope() : before_(openDescriptors()) {
    settings = SortSettings{};
    job = JobState{};
    outputCache = OutputCache{};
    forgetProtectedFiles();
  }
  ~JobScope() {
    // finishRun has released the memory blocks of a job that ended; one that returned has not.
    sysReleaseAllBlocks();
    for (int fd : openDescriptors()) {
      if (before_.count(fd) == 0) ::close(fd);
    }
  }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::set<int> before_;
};

// Standard input from /dev/null, so the pause after the summary never waits.
inline void quietStandardInput() {
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
}

}  // namespace zatfuzz
