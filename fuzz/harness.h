// What the fuzz targets share: a fresh start before each input, and the end of a job.
//
// A job ends by the JobEnd that finishRun and failOnFile throw; a target catches it where
// main would, and goes on with the next input. The job's own files and memory are let go on
// the way; what a target opened itself, and the directory's lock, are not. `JobScope` closes
// every descriptor the input left open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "io/termination.h"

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
  JobScope() : before_(openDescriptors()) {}
  ~JobScope() {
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
