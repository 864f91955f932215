"""The task graph of a job: its shape (ranges, buckets, one shuffle stage or two) and the
graph itself, handed to Dask in one piece.

The shape grows with the data and the cluster, never with their product:

- buckets P: the smallest multiple of the threads T that is at least 2 T and at least
  D / `BUCKET_BYTES` (D the selected bytes), so that every thread sorts about as much and the
  buckets of different sizes even out; --partitions sets P itself. Each bucket's zat sorts
  it with the job's /B (and its /M: the fan-in of zat's merge), in its worker's local
  directory;
- ranges M: max(T, D / `RANGE_BYTES`): each map reads one, and holds it and its pieces;
- one stage when M x P is at most `ONE_STAGE_PIECES`: map i cuts range i into P pieces and
  reduce b joins the M pieces of bucket b. Otherwise two: the buckets fall into
  G = ceil(sqrt(P)) groups of H = ceil(P / G) consecutive buckets; map i cuts range i into G
  pieces (each one's records in bucket order, with their count per bucket); for every group,
  C = ceil(M / F) combiners, F = ceil(sqrt(M)), each join the pieces of F consecutive ranges
  (`ranges_per_combiner`)
  and cut them into the group's H buckets; reduce b joins its C parts. Every piece, part and
  bucket keeps its records in input order, since ranges and combiners are taken in order;
- should the graph exceed `GRAPH_TASKS`, the ranges grow up to `RANGE_BYTES_AT_MOST`, then the
  buckets per thread come down (to one), then the ranges grow again, until it fits.

Tasks: the plan, K samples (K = min(T, `SAMPLE_TASKS`, the sample's windows)), the splitters, M maps, M
counts, the layout (every bucket's size and place in the output), the pieces (M x P, or
M x G + C x P), G x C combiners in two stages, and P reduces.

Example: 10,000,000 records of 100 bytes (D = 1 GB) on 6 single-threaded workers make
P = 18 buckets of about 556,000 records and M = 6 ranges, one stage of 108 pieces, 147 tasks;
10^10 records (1 TB) on 100 nodes of 16 threads (T = 1,600) make P = 1,600 buckets, M = 932
ranges of 1 GiB, two stages (40 groups of 40 buckets, 31 combiners a group of up to 31
ranges each), 91,651 tasks.

The client builds the graph once (one dict, as large as its tasks) and keeps futures only of
the splitters, the layout and the reduces; Dask keeps each piece until the tasks that take it
have run and computes lost ones again from the graph.
"""

import math
import uuid
from dataclasses import dataclass
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np

from . import stages

BUCKET_BYTES = 64 << 20     # a bucket's target size; buckets of one thread are sorted in turn
RANGE_BYTES = 256 << 20     # a map's range, for a map per thread on small jobs
RANGE_BYTES_AT_MOST = 1 << 30  # before the buckets per thread come down
ONE_STAGE_PIECES = 1024     # more pieces than this: two stages
GRAPH_TASKS = 100_000       # at most; the scheduler's costs a task: bench/README.md
SAMPLE_KEYS = 100_000       # keys sampled (all records when there are fewer)
SAMPLE_WINDOWS = 64         # at least; and at least 4 per bucket, for inputs in key order
SAMPLE_TASKS = 64


@dataclass(frozen=True)
class Shape:
    ranges: int
    buckets: int
    groups: int       # of buckets cut out by a map: the buckets themselves in one stage
    per_group: int    # buckets in a group: 1 in one stage
    ranges_per_combiner: int  # the consecutive ranges a combiner joins; 0 in one stage
    samples: int      # sample tasks

    @property
    def combiners(self) -> int:
        """Per group, in two stages."""
        if not self.ranges_per_combiner:
            return 0
        return -(-self.ranges // self.ranges_per_combiner)

    @property
    def tasks(self) -> int:
        pieces = self.ranges * self.groups
        if self.ranges_per_combiner:
            pieces += self.combiners * (self.groups + self.buckets)
        return 3 + self.samples + 2 * self.ranges + pieces + self.buckets

    @property
    def mapping_tasks(self) -> int:
        """The tasks of the map stage: maps, counts, pieces, and in two stages combiners and
        parts."""
        return self.tasks - 3 - self.samples - self.buckets

    def buckets_of(self, group: int) -> range:
        return range(group * self.per_group, min(self.buckets, (group + 1) * self.per_group))


def sample_size(records: int, buckets: int) -> Tuple[int, int]:
    """(windows, keys) of the sample: `keys` records in `windows` runs of consecutive ones."""
    keys = min(records, SAMPLE_KEYS)
    return max(1, min(keys, max(SAMPLE_WINDOWS, 4 * buckets))), keys


def _shape(threads: int, ranges: int, buckets: int) -> Shape:
    windows, _ = sample_size(ranges * buckets, buckets)  # an upper bound suffices here
    samples = max(1, min(threads, SAMPLE_TASKS, windows))
    if ranges * buckets <= ONE_STAGE_PIECES:
        return Shape(ranges, buckets, buckets, 1, 0, samples)
    groups = math.isqrt(buckets - 1) + 1
    per_group = -(-buckets // groups)
    groups = -(-buckets // per_group)
    per_combiner = math.isqrt(ranges - 1) + 1
    return Shape(ranges, buckets, groups, per_group, per_combiner, samples)


def choose_shape(threads: int, records: int, record_length: int,
                 partitions: Optional[int] = None) -> Shape:
    """The shape of a job of `records` records on `threads` threads (at least one of each)."""
    data = records * record_length
    per_thread = max(2, -(-data // (BUCKET_BYTES * threads)))
    ranges = max(threads, -(-data // RANGE_BYTES))

    def fitted(per_thread: int, ranges: int) -> Shape:
        buckets = partitions or threads * per_thread
        return _shape(threads, max(1, min(ranges, records)), max(1, min(buckets, records)))

    shape = fitted(per_thread, ranges)
    largest_ranges = max(1, -(-data // RANGE_BYTES_AT_MOST))
    while shape.tasks > GRAPH_TASKS and ranges > largest_ranges:
        ranges = max(largest_ranges, ranges // 2)
        shape = fitted(per_thread, ranges)
    while shape.tasks > GRAPH_TASKS and per_thread > 1 and not partitions:
        per_thread = per_thread // 2 if per_thread > 2 else 1
        shape = fitted(per_thread, ranges)
    while shape.tasks > GRAPH_TASKS and ranges > 1:
        ranges //= 2
        shape = fitted(per_thread, ranges)
    return shape


def sample_places(records: int, buckets: int, seed: int) -> np.ndarray:
    """The sample's windows as an array of (first, count) rows: the selection cut into as many
    equal strata as windows, one window of consecutive records at a random place of each, so
    that each window is one read and an input already in key order still gives even buckets.
    The places come from `seed`, so the same job samples the same records."""
    windows, keys = sample_size(records, buckets)
    rng = np.random.default_rng(seed)
    rows = np.empty((windows, 2), dtype=np.int64)
    for i in range(windows):
        lo, hi = i * records // windows, (i + 1) * records // windows
        count = (i + 1) * keys // windows - i * keys // windows
        rows[i] = (lo + int(rng.integers(0, hi - lo - count + 1)), count)
    return rows


def refusal(threads: int, records: int, record_length: int,
            partitions: Optional[int]) -> Optional[str]:
    """Why a job of `records` records (the selection) on `threads` threads can have no graph,
    as the rule it breaks: more buckets than records, or more than `GRAPH_TASKS` tasks even
    with the fewest ranges; None when it fits. On one thread, the fewest tasks any cluster
    gives the same buckets: so a refusal there stands on every cluster."""
    if partitions is not None and partitions > max(1, records):
        return (f"{partitions} buckets for {records} records selected: at most one bucket a "
                f"record")
    tasks = choose_shape(threads, max(1, records), record_length, partitions).tasks
    if tasks <= GRAPH_TASKS:
        return None
    on = f"{threads} thread" + ("s" if threads != 1 else "")
    rule = f"{tasks:,} tasks on {on}, above the {GRAPH_TASKS:,} a job may have"
    if partitions is None:
        return rule
    most = _most_buckets(threads, records, record_length)
    return f"{partitions} buckets make {rule}; at most {most:,} here"


def _most_buckets(threads: int, records: int, record_length: int) -> int:
    """The most buckets whose graph fits `GRAPH_TASKS` (the tasks grow with the buckets)."""
    low, high = 1, max(1, records)
    while low < high:
        middle = (low + high + 1) // 2
        if choose_shape(threads, max(1, records), record_length, middle).tasks <= GRAPH_TASKS:
            low = middle
        else:
            high = middle - 1
    return low


class Keys:
    """The names of a job's tasks, unique to the job: a group of Dask tasks per kind, and per
    bucket for the pieces and parts that one reduce takes."""

    def __init__(self) -> None:
        self.token = uuid.uuid4().hex

    def group(self, kind: str) -> str:
        """The name that the tasks of `kind` ("sample", "map", "piece" ...) begin with."""
        return f"zat-{kind}-{self.token}"

    def plan(self) -> str:
        return f"zat-plan-{self.token}"

    def sample(self, i: int) -> Tuple[str, int]:
        return (f"zat-sample-{self.token}", i)

    def splitters(self) -> str:
        return f"zat-splitters-{self.token}"

    def map(self, i: int) -> Tuple[str, int]:
        return (f"zat-map-{self.token}", i)

    def counts(self, i: int) -> Tuple[str, int]:
        return (f"zat-counts-{self.token}", i)

    def layout(self) -> str:
        return f"zat-layout-{self.token}"

    def piece(self, group: int, i: int) -> Tuple[str, int]:
        return (f"zat-piece-{self.token}-{group}", i)

    def combiner(self, group: int, c: int) -> Tuple[str, int]:
        return (f"zat-combine-{self.token}-{group}", c)

    def part(self, bucket: int, c: int) -> Tuple[str, int]:
        return (f"zat-part-{self.token}-{bucket}", c)

    def reduce(self, bucket: int) -> Tuple[str, int]:
        return (f"zat-reduce-{self.token}", bucket)


def build(shape: Shape, keys: Keys, plan_blob: bytes, windows: np.ndarray, records: int,
          record_length: int) -> Tuple[Dict[Hashable, Any], Dict[int, List[Hashable]]]:
    """The whole graph as a dict of Dask tasks (of the functions in stages.py); `windows` the
    sample's (first, count) runs, `records` the selection's. Returns (graph, {bucket: the keys
    its reduce takes})."""
    g: Dict[Hashable, Any] = {keys.plan(): (stages.value_of, plan_blob)}
    plan = keys.plan()
    for i in range(shape.samples):
        g[keys.sample(i)] = (stages.sample_keys, plan, windows[i::shape.samples])
    g[keys.splitters()] = (stages.splitters_of, [keys.sample(i) for i in range(shape.samples)],
                           shape.buckets, records)
    per_group = shape.per_group if shape.ranges_per_combiner else 0
    for i in range(shape.ranges):
        first, end = i * records // shape.ranges, (i + 1) * records // shape.ranges
        g[keys.map(i)] = (stages.map_range, plan, keys.splitters(), first, end - first,
                          shape.groups, per_group)
        g[keys.counts(i)] = (stages.counts_of, keys.map(i))
        for group in range(shape.groups):
            g[keys.piece(group, i)] = (stages.piece_of, keys.map(i), group)
    g[keys.layout()] = (stages.layout_of, plan, [keys.counts(i) for i in range(shape.ranges)])
    inputs: Dict[int, List[Hashable]] = {}
    if not shape.ranges_per_combiner:
        for b in range(shape.buckets):
            inputs[b] = [keys.piece(b, i) for i in range(shape.ranges)]
    else:
        for group in range(shape.groups):
            members = shape.buckets_of(group)
            for c in range(shape.combiners):
                step = shape.ranges_per_combiner
                ranges = range(c * step, min(shape.ranges, (c + 1) * step))
                g[keys.combiner(group, c)] = (stages.combine, [keys.piece(group, i)
                                                             for i in ranges], len(members),
                                              record_length)
                for h, b in enumerate(members):
                    g[keys.part(b, c)] = (stages.part_of, keys.combiner(group, c), h)
            for b in members:
                inputs[b] = [keys.part(b, c) for c in range(shape.combiners)]
    for b in range(shape.buckets):
        g[keys.reduce(b)] = (stages.reduce_bucket, plan, b, keys.layout(), inputs[b])
    return g, inputs
