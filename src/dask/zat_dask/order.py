"""zat's order of keys, vectorised, and the splitters that cut it into buckets.

A key is the `key_length` bytes of a record from byte `key_column`, compared as unsigned
bytes; with /I each byte first goes through FOLD, zat's fold table (lower case to upper case
for the Latin letters and the Cyrillic letters of code page 866; Ё 0xF0 and ё 0xF1 stay
apart). The tests sort all 256 one-byte keys with zat /I and hold the order against FOLD.

Keys become numpy "S<key_length>" strings. numpy orders those as unsigned bytes and ignores
trailing zero bytes; all keys of a job have the same length, so that is exactly the order of
comparing the whole keys byte by byte (a key that is a prefix of another followed only by
zeros is the same bytes).

Buckets: P - 1 splitters s[0] <= ... <= s[P-2] taken from a sorted sample; a key goes to
bucket `searchsorted(s, key, side="left")`, the number of splitters below it. The bucket is a
function of the key alone, so equal keys always meet in one bucket, and every key of bucket
b sorts before every key of bucket b + 1 (ascending). A descending job writes the buckets in
reverse order; within a bucket zat orders them.
"""

import numpy as np

FOLD = bytes(
    c - 0x20 if 0x61 <= c <= 0x7A or 0xA0 <= c <= 0xAF else c - 0x50 if 0xE0 <= c <= 0xEF else c
    for c in range(256)
)
_FOLD_ARRAY = np.frombuffer(FOLD, dtype=np.uint8)


class KeyOrder:
    """The key's place in a record and how its bytes compare; small, sent with every task."""

    def __init__(self, record_length, key_column, key_length, folded):
        self.record_length = record_length
        self.key_column = key_column
        self.key_length = key_length
        self.folded = folded

    def keys(self, records):
        """The comparable keys of `records` (bytes, a whole number of records), as an array
        of "S<key_length>" strings in record order."""
        rows = np.frombuffer(records, dtype=np.uint8).reshape(-1, self.record_length)
        keys = rows[:, self.key_column:self.key_column + self.key_length]
        keys = _FOLD_ARRAY[keys] if self.folded else np.ascontiguousarray(keys)
        return keys.view(f"S{self.key_length}").ravel()

    def key_of(self, key_bytes):
        """One key as `keys` makes it, from its raw bytes."""
        return key_bytes.translate(FOLD) if self.folded else key_bytes


def choose_splitters(sample, partitions):
    """P - 1 splitters at the quantiles of the sample (an "S" array of keys), in key order."""
    ordered = np.sort(sample)
    count = len(ordered)
    if count == 0 or partitions < 2:
        return ordered[:0]
    return ordered[[j * count // partitions for j in range(1, partitions)]]


def bucket_of(keys, splitters):
    """The bucket of each key: how many splitters sort below it."""
    return np.searchsorted(splitters, keys, side="left")
