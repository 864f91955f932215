// The job's work memory: work buffers A and B and the output cache's buffer, a chunk each
// (recordLength x recordsInBuffer bytes), allocated once after the settings check and owned by
// the driver's stack until the job ends, however it ends.
//
// The split reads and sorts chunks in A and B and, with a writer thread, uses the cache's
// buffer as its third; the merge reads the runs of a group through A and B (its input windows)
// and writes through the cache (each worker of a pass of several through a part of all three);
// the DBF assembly copies the sorted records through A.
//
// Under a control group's memory limit the allocation itself succeeds, and the kernel kills
// the job without a word once its pages pass the limit, at any moment of the sort. So the
// memory the job will touch is held against the limit first, and a job that cannot fit ends
// as a failed allocation does, before any file is made: /B1000000 of 100-byte records needs
// 300,000,000 bytes of chunks, 16,000,000 of index and the margin, which a group of 48 MiB
// does not give.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>

#include "io/checked_ops.h"
#include "io/memory_limit.h"
#include "io/page_cache.h"
#include "job/plan.h"
#include "sort/chunk_sort.h"
#include "sort/pass_shape.h"

// What a job touches besides its chunks and the chunk sort: the program, the C library, the
// threads' stacks, the console's buffers, a DBF header, with a margin for the page tables and
// the kernel's own charges to the group (measured: bench/README.md, "Figures the code refers
// to"), and for the dirty pages of the runs being written, which the group is charged with too:
// a job whose data does not fit beside its need streams its files and keeps those within the
// least write-behind (io/page_cache.h), so that a job at the limit is not killed by them.
constexpr uint64_t kProgramMemory = uint64_t{16} << 20;

// The memory a job of `plan` touches at its peak.
inline uint64_t jobMemoryNeed(const JobPlan& plan) {
  return 3 * uint64_t{plan.chunkBytes} + chunkSortBytes(plan) + kProgramMemory;
}

struct WorkMemory {
  Block a;      // chunk being sorted; first run(s) of a merge; DBF copy
  Block b;      // sorted gather target; second run(s) of a merge
  Block cache;  // the output cache's buffer; the split's third buffer
};

// The buffers a merge cuts the windows of its group's runs from: A and B (sort/group_merge.h).
inline std::array<uint8_t*, 2> mergeBuffers(const WorkMemory& memory) {
  return {memory.a.get(), memory.b.get()};
}

// Code 3 when the memory cannot be had, also when the job's control group allows less than
// the job needs. Requires: the settings check has passed.
inline WorkMemory allocateWorkMemory(const JobPlan& plan) {
  const uint64_t need = jobMemoryNeed(plan);
  if (groupMemoryLimit() < need) failOnFile("", ErrorCode::NoMemory, ENOMEM);
  chooseCacheRegime(selectedRecordsHeld(plan) * plan.recordLength, need, plan.budget.mergeWorkers);
  WorkMemory memory;
  memory.a = allocateOrFail(plan.chunkBytes);
  memory.b = allocateOrFail(plan.chunkBytes);
  memory.cache = allocateOrFail(plan.chunkBytes);
  return memory;
}
