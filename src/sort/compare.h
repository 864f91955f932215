// Record comparison: the order of the whole sort.
//
// A key is the `keyLength` bytes of a record from byte `keyColumn`, compared as unsigned bytes
// (a zero byte is an ordinary value). `compareExact` compares them as they are,
// `compareFolded` through `caseFoldTable`, which folds lower case to upper case for the Latin
// letters and the Cyrillic letters of code page 866 (Ё 0xF0 and ё 0xF1 stay apart). Every
// result is multiplied by `direction`; callers use only its sign.
//
// The driver chooses the order once, as a `KeyOrder` value; the chunk sort and the merge both
// compare by it, a descending order being the ascending one with its two records swapped.
//
// Requires: keyLength >= 1 and keyColumn + keyLength <= recordLength (the settings check).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "job/settings.h"

using Comparator = int (*)(const void* a, const void* b);

extern const std::array<uint8_t, 256> caseFoldTable;

struct KeyOrder {
  uint32_t column = 0;      // keyColumn
  uint32_t length = 0;      // keyLength
  bool folded = false;      // ignoreCase: bytes compared through caseFoldTable
  bool descending = false;  // direction <= 0
};

// The order of the job's settings. Requires: the settings check has passed.
KeyOrder keyOrderOf(const SortSettings& s);

int compareExact(const void* a, const void* b);
int compareFolded(const void* a, const void* b);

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
