// The job's work memory: work buffers A and B and the output cache's buffer, a chunk each
// (recordLength x recordsInBuffer bytes), allocated once after the settings check and owned by
// the driver's stack until the job ends, however it ends.
//
// The split reads and sorts chunks in A and B and, with a writer thread, uses the cache's
// buffer as its third; the merge reads its two runs through A and B and writes through the
// cache (each worker of a parallel pass through a part of all three); the DBF assembly copies
// the sorted records through A.
#pragma once

#include "io/checked_ops.h"
#include "job/plan.h"

struct WorkMemory {
  Block a;      // chunk being sorted; first run of a merge; DBF copy
  Block b;      // sorted gather target; second run of a merge
  Block cache;  // the output cache's buffer; the split's third buffer
};

// Code 3 when the memory cannot be had. Requires: the settings check has passed.
inline WorkMemory allocateWorkMemory(const JobPlan& plan) {
  WorkMemory memory;
  memory.a = allocateOrFail(plan.chunkBytes);
  memory.b = allocateOrFail(plan.chunkBytes);
  memory.cache = allocateOrFail(plan.chunkBytes);
  return memory;
}
