// The in-memory sort of one chunk, in the job's order.
//
// The sort is a radix sort on the key bytes mapped through the job's order: each byte
// through `caseFoldTable` for the folded order, inverted (255 - b) for descending, so that
// plain byte order of the mapped keys is the comparator's order. No comparator is called.
//
// Records of 64 bytes and more are sorted through an index of 16-byte entries (the record's
// number and its key bytes packed into a 64-bit word, each byte ranked among the byte values
// the chunk's keys use), then gathered in order into the scratch buffer (work buffer B, idle
// during the split, which also serves the radix sort as its second array). The index is
// allocated once per job: 16 bytes a record, at most a quarter of a work buffer. Shorter
// records are sorted in place, byte by byte from the first, since an index would be nearly
// as large as the records themselves.
//
// The bucket counts of both sorts lie in a block allocated with the index (48 KiB for the
// index sort, 3 KiB a nesting level for the in-place one), never on a stack: a caller's small
// stack limit must not decide whether a chunk can be sorted.
//
// The sort is not stable: records with equal keys come out in no defined order.
#pragma once

#include <cstdint>

#include "sort/compare.h"

// Builds the byte order of `order` and allocates the count tables (job.sortTables) and, if the
// records are long enough to use one, the index (job.chunkIndex); code 3 when they cannot be
// had. Called once after the settings check (again only by tests, which may change the
// settings in between: the blocks of the last call are released first).
void prepareChunkSort(const KeyOrder& order);

// Sorts the first n records of `records`. Returns where the sorted records now lie: either
// `records` itself or `scratch` (at least n records long).
// Requires: prepareChunkSort() for the current settings; n <= recordsInBuffer.
const uint8_t* sortChunk(uint8_t* records, uint32_t n, uint8_t* scratch);
