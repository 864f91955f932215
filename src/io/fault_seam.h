// Test-only fault injection at the platform layer. Only the fault-test binary (zat_faults) is
// built with ZAT_FAULT_INJECTION; in every other build the checks below are inline "no fault"
// and compile away, so the shipped zat has no such behaviour.
//
// The fault-test binary reads the variable ZAT_FAULT once, at its first system call:
//   OP:N[:HOW]  the Nth call of kind OP (counted from 1) misbehaves; the others run normally
//   OP@NAME:N[:HOW]  the same for the Nth read or write of the file opened under NAME (such as
//               read@~ZAT2.3:1), whichever thread of the merge makes it
//     OP   create (an open that may create), open, read, write, rename, seek, truncate
//     HOW  an errno name (ENOSPC, EIO, EACCES, ...) or number: the call fails with it, without
//          reaching the system; the default is EACCES, ENOENT, EIO, ENOSPC, EXDEV, EIO, EIO by OP
//          short: the read or write moves half the bytes asked for (rounded down)
//          SIGINT, SIGTERM, SIGHUP: the signal is raised, then the call runs normally
//          SIGSTOP: the process stops, so that a test can change its files, and the call runs
//          normally once the process is continued
//          slow: the call waits 0.8 s, then runs normally (a long job, for the progress line)
//   count       nothing misbehaves; at exit "zat-fault: create=C open=O read=R write=W
//               rename=N seek=S truncate=T" reports the calls of each kind on standard error
// A fault that was never reached is reported at exit as "zat-fault: not reached", so a
// test knows when N has passed the last call.
//   ZAT_PROCESSORS=N  the job plans its threads for N processors, whatever the machine has,
//               and for chunks of any size
#pragma once

#include <cstddef>

enum class FaultOp { Create, Open, Read, Write, Rename, Seek, Truncate };

#ifdef ZAT_FAULT_INJECTION
// ZAT_PROCESSORS when it is set, else `otherwise`.
unsigned faultProcessorCount(unsigned otherwise);
// True when this call must fail; errno is then set.
bool faultFails(FaultOp op);
// The same for a read or write on `handle`, which may instead be shortened by lowering `count`.
bool faultFailsTransfer(FaultOp op, int handle, size_t& count);
// Tells the seam that `name` was opened as `handle`.
void faultNoteOpen(const char* name, int handle);
#else
inline unsigned faultProcessorCount(unsigned otherwise) {
  return otherwise;
}
inline bool faultFails(FaultOp) {
  return false;
}
inline bool faultFailsTransfer(FaultOp, int, size_t&) {
  return false;
}
inline void faultNoteOpen(const char*, int) {}
#endif
