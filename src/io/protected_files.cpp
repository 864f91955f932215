// The job's protected files, compared by device and inode; see protected_files.h.
#include "io/protected_files.h"

#include "io/platform.h"

void ProtectedFiles::add(int handle) {
  struct stat info {};
  if (count_ < kMax && sysFstat(handle, &info) == 0) files_[count_++] = {info.st_dev, info.st_ino};
}

bool ProtectedFiles::holds(const struct stat& info) const {
  for (int i = 0; i < count_; ++i) {
    if (files_[i].device == info.st_dev && files_[i].inode == info.st_ino) return true;
  }
  return false;
}
