// Run formation, the first step of the external sort.
//
// `splitIntoRuns` reads the selected slice of the input (from record `startRecord`, at most
// `totalRecords` records, cut short by the end of the file) in chunks of `recordsInBuffer`
// records, sorts each chunk and writes it to ~ZAT1.1, ~ZAT1.2, ... It always writes at least
// one run: a chunk that yields no records still gives an (empty) run file, so an empty
// selection gives one empty run, and a selection reaching past the end of the input gives one
// extra empty run. `totalRecords` is counted down and ends as the number of selected records
// the input did not hold. The input handle is closed at the end.
//
// "Cut short by the end of the file" counts the file as it was before the summary (the
// driver's `inputBytes`). An input that ends before those of its records that the selection
// takes, because another process cut it since, is a failed read: code 4, "file cut short",
// at the chunk that found the end, with the runs written before it left as they are.
//
// Example: 25,000 records of 100 bytes with /B10240 give ~ZAT1.1 and ~ZAT1.2 of 10240
// records and ~ZAT1.3 of 4520, with "Records left" 14760, 4520 and 0.
//
// With a second processor a writer thread writes each run while the next chunk is read and
// sorted, in the two of the three buffers (A, B and the cache's, idle until the merge) that the
// run being written does not use. Console lines, failures and aborts come as they would one
// chunk after the other.
//
// Requires: the settings check passed; work buffers A and B and the cache allocated.
#pragma once

#include <cstdint>

uint32_t splitIntoRuns();
