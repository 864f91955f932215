// Run formation, the first step of the external sort.
//
// `splitIntoRuns` reads the selected slice of the input (from record `startRecord`, at most
// `totalRecords` records, cut short by the end of the file) in chunks of `recordsInBuffer`
// records, sorts each chunk and writes it to ~ZAT1.1, ~ZAT1.2, ... It always writes at least
// one run: a chunk that yields no records still gives an (empty) run file, so an empty
// selection gives one empty run, and a selection reaching past the end of the input gives one
// extra empty run. The input handle is the split's, closed at the end.
//
// "Cut short by the end of the file" counts the file as it was before the summary (the
// plan's `inputBytes`). An input that ends before those of its records that the selection
// takes, because another process cut it since, is a failed read: code 4, "file cut short",
// at the chunk that found the end, with the runs written before it left as they are.
//
// Example: 25,000 records of 100 bytes with /B10240 give ~ZAT1.1 and ~ZAT1.2 of 10240
// records and ~ZAT1.3 of 4520, with "Records left" 14760, 4520 and 0.
//
// With the budget's writer a thread writes each run while the next chunk is read and
// sorted, in the two of the three buffers (A, B and the cache's, idle until the merge) that the
// run being written does not use. Console lines, failures and aborts come as they would one
// chunk after the other.
#pragma once

#include <cstdint>

#include "io/platform.h"
#include "job/plan.h"
#include "sort/chunk_sort.h"
#include "sort/run_lengths.h"
#include "sort/work_memory.h"

// Returns the runs written, with their lengths.
RunLengths splitIntoRuns(const JobPlan& plan, const char* inputName, FileHandle input,
                         WorkMemory& memory, const ChunkSort& chunkSort);
