// Record comparison: the order of the whole sort, and the comparisons written out for speed.
//
// A key is the `length` bytes of a record from byte `column` (the job's KeyOrder), compared as
// unsigned bytes (a zero byte is an ordinary value), either as they are or through
// `caseFoldTable`, which folds lower case to upper case for the Latin letters and the
// Cyrillic letters of code page 866 (Ё 0xF0 and ё 0xF1 stay apart). A descending order is the
// ascending one with its two records swapped.
//
// The driver chooses the order once; the chunk sort and the merge both compare by it. The
// merge loop compares through the inline forms below (a key as big-endian words, a short key
// as two words without a branch), chosen once per pair; `compareKeys` is the reference they
// all agree with.
//
// Requires: length >= 1 and column + length <= the record length (the settings check).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "job/plan.h"

extern const std::array<uint8_t, 256> caseFoldTable;

// The order of two records a and b: < 0 when a goes first, 0 for equal keys, > 0 when b goes
// first. Exact keys give -1, 0 or 1; folded keys the difference of the first folded bytes that
// differ; either negated for a descending order.
int compareKeys(const KeyOrder& order, const void* a, const void* b);

// Difference of the bytes mapped through `rank` at the first position where they differ, or
// 0 when the n bytes are equal: the order of the keys whose bytes rank that way.
inline int compareRanked(const std::array<uint8_t, 256>& rank, const uint8_t* p, const uint8_t* q,
                         size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int difference = rank[p[i]] - rank[q[i]];
    if (difference != 0) return difference;
  }
  return 0;
}

// Difference of the folded bytes at the first position where they differ, or 0.
inline int compareFoldedBytes(const uint8_t* p, const uint8_t* q, size_t n) {
  return compareRanked(caseFoldTable, p, q, n);
}

// ---- The merge loop's comparisons ----------------------------------------------------------

// A big-endian load of 8 key bytes, so that comparing the words compares the bytes in order.
inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// The exact order written out: unsigned bytes, 8 at a time as big-endian words, no call.
// Reads only the n key bytes.
inline int compareBytes(const uint8_t* p, const uint8_t* q, uint32_t n) {
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    const uint64_t x = loadBigEndian64(p);
    const uint64_t y = loadBigEndian64(q);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  return 0;
}

// The first n (<= 8) bytes as a big-endian number.
inline uint64_t loadBigEndian(const uint8_t* p, uint32_t n) {
  if (n == 8) return loadBigEndian64(p);
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = value << 8 | p[i];
  return value;
}

// A key of at most 16 bytes as two big-endian words: comparing (high, low) compares the keys.
struct ShortKey {
  uint32_t highBytes;  // bytes in the high word, 1 to 8
  uint32_t lowBytes;   // the rest, 0 to 8
  bool lessOrEqual(const uint8_t* p, const uint8_t* q) const {
    const uint64_t x = loadBigEndian(p, highBytes);
    const uint64_t y = loadBigEndian(q, highBytes);
    const uint64_t u = loadBigEndian(p + highBytes, lowBytes);
    const uint64_t v = loadBigEndian(q + highBytes, lowBytes);
    // Without a branch: which record goes next is as good as random to the processor
    // (bench/README.md, "Figures the code refers to").
    return (x < y) | ((x == y) & (u <= v));
  }
};
