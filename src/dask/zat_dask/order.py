"""zat's order of keys, vectorised, and the splitters that cut it into buckets.

A key is the `key_length` bytes of a record from byte `key_column`, each byte replaced by its
rank in zat's key order and compared as unsigned bytes. The ranks are zat's: zat-settings hands
over the job's rank map (the fold table with /I, each byte itself otherwise), and nothing of
the order is written again here.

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
from typing import Union

import numpy as np

_SAME = bytes(range(256))  # the rank map of the exact order


@dataclass(frozen=True)
class KeyOrder:
    """The key's place in a record and how its bytes compare; small, sent with every task."""

    record_length: int
    key_column: int
    key_length: int
    rank_map: bytes  # 256 bytes: the rank of each byte value, zat's (zat-settings)

    def keys(self, records: Union[bytes, bytearray]) -> np.ndarray:
        """The comparable keys of `records` (bytes, a whole number of records), as an array
        of "S<key_length>" strings in record order."""
        rows = np.frombuffer(records, dtype=np.uint8).reshape(-1, self.record_length)
        keys = rows[:, self.key_column:self.key_column + self.key_length]
        if self.rank_map == _SAME:
            keys = np.ascontiguousarray(keys)
        else:
            keys = np.frombuffer(self.rank_map, dtype=np.uint8)[keys]
        return keys.view(f"S{self.key_length}").ravel()

    def key_of(self, key_bytes: bytes) -> bytes:
        """One key as `keys` makes it, from its raw bytes."""
        return key_bytes.translate(self.rank_map)


@dataclass(frozen=True)
class Splitters:
    """The P - 1 splitters of a job, in (key, rank) order; shared by the tasks (`Cluster.share`)."""

    keys: np.ndarray   # "S<key_length>" keys as `KeyOrder.keys` makes them
    ranks: np.ndarray  # uint64: the rank of the sampled record each splitter came from
    span: int          # the records of the selection: every rank lies below it


def record_ranks(places: np.ndarray, span: int, descending: bool) -> np.ndarray:
    """The ranks of the records at `places` (uint64, counted from the start of the selection)
    in a selection of `span` records."""
    places = np.asarray(places, dtype=np.uint64)
    return np.uint64(span - 1) - places if descending else places


def choose_splitters(keys: np.ndarray, ranks: np.ndarray, partitions: int,
                     span: int) -> Splitters:
    """P - 1 splitters at the quantiles of a sample of (key, rank) pairs."""
    ordered = np.lexsort((ranks, keys))  # by key, then by rank
    count = len(ordered)
    if count == 0 or partitions < 2:
        ordered = ordered[:0]
    else:
        ordered = ordered[[j * count // partitions for j in range(1, partitions)]]
    return Splitters(keys[ordered], ranks[ordered].astype(np.uint64), span)


def bucket_of(keys: np.ndarray, ranks: np.ndarray, splitters: Splitters) -> np.ndarray:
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
