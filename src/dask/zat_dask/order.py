"""zat's order of keys, vectorised, and the splitters that cut it into buckets.

A key is the `key_length` bytes of a record from byte `key_column`, compared as unsigned
bytes; with /I each byte first goes through FOLD, zat's fold table (lower case to upper case
for the Latin letters and the Cyrillic letters of code page 866; Ё 0xF0 and ё 0xF1 stay
apart). The tests sort all 256 one-byte keys with zat /I and hold the order against FOLD.

Keys become numpy "S<key_length>" strings. numpy orders those as unsigned bytes and ignores
trailing zero bytes; all keys of a job have the same length, so that is exactly the order of
comparing the whole keys byte by byte (a key that is a prefix of another followed only by
zeros is the same bytes).

Buckets: P - 1 splitters, each a (key, rank) pair taken from a sample of records in that
order; a record goes to bucket `bucket_of`, the number of splitters below its own (key, rank).
The rank is the record's place in the selection, counted from its start for an ascending job
and from its end for a descending one. Every record of bucket b sorts before every record of
bucket b + 1 (a descending job writes the buckets in reverse order, and zat orders each one), so
the output is sorted. A key that fills several quantiles of the sample gives several splitters
of that key, and its records are spread over consecutive buckets by rank; such a run of equal
keys is cut by place only, so it comes out whole and in input order, as zat orders equal keys.

Example: 10 records, 9 of them with key "A" at places 0 to 8 and "B" at place 9, and the
splitters ("A", 3) and ("A", 6) (ascending): places 0 to 3 go to bucket 0, 4 to 6 to bucket 1,
7, 8 and the "B" to bucket 2.
"""

from dataclasses import dataclass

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


@dataclass(frozen=True)
class Splitters:
    """The P - 1 splitters of a job, in (key, rank) order; shared by the tasks (`Cluster.share`)."""

    keys: np.ndarray   # "S<key_length>" keys as `KeyOrder.keys` makes them
    ranks: np.ndarray  # uint64: the rank of the sampled record each splitter came from
    span: int          # the records of the selection: every rank lies below it


def record_ranks(places, span, descending):
    """The ranks of the records at `places` (uint64, counted from the start of the selection)
    in a selection of `span` records."""
    places = np.asarray(places, dtype=np.uint64)
    return np.uint64(span - 1) - places if descending else places


def choose_splitters(keys, ranks, partitions, span):
    """P - 1 splitters at the quantiles of a sample of (key, rank) pairs."""
    ordered = np.lexsort((ranks, keys))  # by key, then by rank
    count = len(ordered)
    if count == 0 or partitions < 2:
        ordered = ordered[:0]
    else:
        ordered = ordered[[j * count // partitions for j in range(1, partitions)]]
    return Splitters(keys[ordered], ranks[ordered].astype(np.uint64), span)


def bucket_of(keys, ranks, splitters):
    """The bucket of each record: how many splitters sort below its (key, rank)."""
    below = np.searchsorted(splitters.keys, keys, side="left")
    tied = np.flatnonzero(np.searchsorted(splitters.keys, keys, side="right") > below)
    if tied.size:
        # Records whose key is a splitter's: the splitters of one key are consecutive and in
        # rank order, so (first splitter of the key) x span + rank orders all of them in one
        # array. Below 2^64: the first index is below P <= span, and span < 2^32.
        span = np.uint64(splitters.span)
        first = np.searchsorted(splitters.keys, splitters.keys, side="left").astype(np.uint64)
        combined = first * span + splitters.ranks
        below[tied] = np.searchsorted(combined, below[tied].astype(np.uint64) * span
                                      + ranks[tied], side="left")
    return below
