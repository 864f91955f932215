// Record comparison: the order of the whole sort.
//
// A key is the `keyLength` bytes of a record from byte `keyColumn`, compared as unsigned bytes
// (a zero byte is an ordinary value). `compareExact` compares them as they are,
// `compareFolded` through `caseFoldTable`, which folds lower case to upper case for the Latin
// letters and the Cyrillic letters of code page 866 (Ё 0xF0 and ё 0xF1 stay apart). Every
// result is multiplied by `direction`; callers use only its sign.
//
// Requires: keyLength >= 1 and keyColumn + keyLength <= recordLength (the settings check).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Comparator = int (*)(const void* a, const void* b);

extern const std::array<uint8_t, 256> caseFoldTable;

int compareExact(const void* a, const void* b);
int compareFolded(const void* a, const void* b);
// Difference of the folded bytes at the first position where they differ, or 0.
// Requires: n >= 1.
int compareFoldedBytes(const uint8_t* p, const uint8_t* q, size_t n);
