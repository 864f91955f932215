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
// A chunk of 100,000 records and more is filled, radix sorted and gathered by several threads,
// each over a range of its own; every radix pass stays stable, so the order is the one
// thread's, whatever the number of threads.
//
// The sort is not stable: records with equal keys come out in no defined order.
#pragma once

#include <array>
#include <cstdint>

#include "io/checked_ops.h"
#include "job/plan.h"

// What the chunk sort of one job works with, prepared once after the settings check.
struct ChunkSort {
  std::array<uint8_t, 256> orderMap{};  // byte -> rank in the job's order
  KeyOrder order;
  uint32_t recordLength = 0;
  uint32_t capacity = 0;  // records of a chunk at most: recordsInBuffer
  unsigned parts = 1;     // threads for the fill, the radix passes and the gather of a large chunk
  Block index;            // the index of records of 64 bytes and more; empty for shorter ones
  Block tables;           // the bucket counts of the radix sorts
};

// Builds the byte order of the plan's key order and allocates the count tables and, if the
// records are long enough to use one, the index (code 3 when they cannot be had).
ChunkSort prepareChunkSort(const JobPlan& plan);
// The bytes prepareChunkSort allocates for `plan`.
uint64_t chunkSortBytes(const JobPlan& plan);

// Sorts the first n records of `records`. Returns where the sorted records now lie: either
// `records` itself or `scratch` (at least n records long).
// Requires: n <= sort.capacity.
const uint8_t* sortChunk(const ChunkSort& sort, uint8_t* records, uint32_t n, uint8_t* scratch);
