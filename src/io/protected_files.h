// The files of a job that no temporary file of it may cut or replace, known by device and
// inode: the input, and the sorted run while the DBF assembly copies it into "~ZAT.0". A name
// says too little: an input named like a run file, or an output named like the input, is the
// same file under a name the job writes to.
//
// The job owns its set: the driver adds the input and puts the set into the job's plan, which
// hands it down read-only to the checks that create or rename (io/checked_ops.h); the DBF
// assembly adds the sorted run to a copy of its own. Nothing of it lives outside the job, so
// jobs that follow each other in one process share nothing.
//
// Example: `zat /R100 ~ZAT1.1` protects the input ~ZAT1.1; the split's create of ~ZAT1.1 finds
// that file and ends the job with code 1, "~ZAT1.1: would overwrite a file this run reads",
// before anything is cut.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

class ProtectedFiles {
 public:
  // Adds the open file. One that cannot be looked at, or one beyond the few a job has, is
  // not added.
  void add(int handle);
  // Whether `info` describes one of the files.
  bool holds(const struct stat& info) const;

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  static constexpr int kMax = 4;
  Identity files_[kMax] = {};
  int count_ = 0;
};
