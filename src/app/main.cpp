// zat: sorts a file of fixed-length records, or the records of a DBF table, by a byte-range
// key in bounded memory (sorted runs, then merge passes of up to F runs a merge: 2 by default,
// more with /M).
#include <cstdint>

#include <cstdio>

#include "app/command_line.h"
#include "app/driver.h"
#include "io/termination.h"

int main(int argc, char** argv) {
  // The help alone, without the banner and the result line of a job.
  if (isHelpRequest(argc, argv)) {
    printHelp();
    return std::fflush(stdout) == 0 ? 0 : static_cast<int>(ErrorCode::WriteFailed);
  }
  const uint32_t startTime = startJob();
  try {
    runJob(argc, argv);
  } catch (const JobEnd& end) {
    // Every job ends here, also a failed one and the usage text: its files are closed and its
    // memory released by now.
    return reportJobEnd(end, startTime);
  }
}
