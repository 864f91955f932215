// The in-memory sort of one chunk, in the order of the run's comparator.
//
// Records of 64 bytes and more are sorted through an index of (key prefix, record number)
// pairs: the first 8 key bytes, mapped through the order (folded, inverted for descending),
// packed big-endian so that integer order is key order; equal prefixes fall back to the
// comparator. The records are then gathered in order into the scratch buffer. Shorter
// records are sorted in place, since an index would be as large as the records themselves.
// The index is allocated once per run (16 bytes a record, at most a quarter of a work
// buffer). The sort is not stable; callers rely on nothing more than the order of keys.
#pragma once

#include <cstdint>

// Allocates the index for the run's settings. Called once, after the settings check.
void prepareChunkSort();
void releaseChunkIndex();

// Sorts the first n records of `records`. Returns where the sorted records now lie: either
// `records` itself or `scratch` (at least n records long).
const uint8_t* sortChunk(uint8_t* records, uint32_t n, uint8_t* scratch);
