// The job's work memory: work buffers A and B and the output cache's buffer, a chunk each
// (recordLength x recordsInBuffer bytes), allocated once after the settings check and owned by
// the driver's stack until the job ends, however it ends.
//
// The split reads and sorts chunks in A and B and, with a writer thread, uses the cache's
// buffer as its third; the merge reads the runs of a group through A and B (its input windows) and
// writes through the cache (each worker of a parallel pass through a part of all three); the DBF
// assembly copies the sorted records through A.
#pragma once

#include <array>

#include "io/checked_ops.h"
#include "job/plan.h"
#include "sort/pass_shape.h"

struct WorkMemory {
  Block a;      // chunk being sorted; first run of a merge; DBF copy
  Block b;      // sorted gather target; second run of a merge
  Block cache;  // the output cache's buffer; the split's third buffer
};

// The windows a merge reads the runs of its group through: A and B.
inline std::array<uint8_t*, kFanIn> inputWindows(const WorkMemory& memory) {
  static_assert(kFanIn == 2, "one work buffer for each run of a group");
  return {memory.a.get(), memory.b.get()};
}

// Code 3 when the memory cannot be had. Requires: the settings check has passed.
inline WorkMemory allocateWorkMemory(const JobPlan& plan) {
  WorkMemory memory;
  memory.a = allocateOrFail(plan.chunkBytes);
  memory.b = allocateOrFail(plan.chunkBytes);
  memory.cache = allocateOrFail(plan.chunkBytes);
  return memory;
}
