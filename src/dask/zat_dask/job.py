"""The job of zat-dask, from zat's settings to the renamed output; the command (command.py)
and the Python interface (interface.py) both run one and show or raise what it says.

In this order:

1. Dask and numpy found (code 13 without them, before anything is made); zat's settings
   read, completed from the input and checked, and the summary printed, all by zat-settings
   (settings.py): every verdict is zat's, before any cluster is involved; the scheduler
   (scheduler.py: --scheduler, --scheduler-file, Dask's configured address, or none for a
   local cluster) and its address checked;
2. the zat binary (--zat, or the one beside this command); the output's temporary file
   (output.py), its space reserved for the whole output;
3. the cluster (cluster.py): the scheduler at that address, or N local worker processes whose
   local directory is DIR (by default Dask's, the system's temporary directory); the command
   sends what Dask writes on standard error to "~ZAT-dask.*.log" beside the output, kept and
   shown with /+; every worker checked at once (stages.check_worker);
4. sample, map and reduce (stages.py), each stage's time printed; the plan and the splitters
   are tasks' results that Dask brings to each worker once, the pieces stay Dask's results,
   and each reduce works in its worker's local directory, so the shared file system carries
   the input once and the output once;
   a straggling reduce gets a second attempt (cluster.py);
5. the temporary file renamed over the output in one step; a signal after it changes
   nothing.

A job that fails at any point removes the output's temporary file, stops a local cluster, and
ends with the code of the failure: an older output stays as it was, and nothing is left under
the output's name. Each reduce removes its own directory (keeps it with --keep-workdir or /+;
a local cluster's in the work directory, since its workers remove their own when they stop).

Partitions: enough buckets that each fits one zat buffer, so that its zat writes one run and
merges nothing, and at least two per thread of the cluster, so that buckets of different
sizes even out: P = max(2 x threads, ceil(records / /B)), or --partitions.

Example: 100,000 records of 100 bytes on 3 single-threaded workers at /B10240 make 3 ranges
and 10 buckets; 4,000 keys sampled at random places give 9 splitters, the maps return up to
30 pieces, and each reduce sorts about 10,000 records with zat (one run) and writes them at
offset 0, 100 x |bucket 0|, 100 x (|bucket 0| + |bucket 1|) ... of the output (in reverse
order with /V).
"""

import errno
import math
import os
import tempfile
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Optional, Sequence

from . import settings as zat_settings
from .identity import CHANGED, InputChanged, take_identity
from .output import OutputWork
from .scheduler import choose_scheduler
from .settings import Settings
from .termination import CREATE_FAILED, NO_SCHEDULER, OPEN_FAILED, READ_FAILED, TASK_FAILED, \
    Console, JobEnd, from_os_error

if TYPE_CHECKING:  # Dask and numpy are loaded only for a job that gets as far as the cluster
    from .cluster import Cluster
    from .stages import Plan, Result

SAMPLE_PER_BUCKET = 200
SAMPLE_AT_LEAST = 4000
SAMPLE_SEED = 19937  # the sample's places: the same job samples the same records
RANGE_BYTES = 64 << 20  # a map task reads at most about this much, so larger inputs get more
# The open-file limit a worker needs: Dask's own sockets and files (a connection to the
# scheduler and to each other worker, spill files) and a bucket's zat with its run files. A
# floor with room for those, not a measured need; the check makes a limit below it one plain
# line before the map, instead of a failure in the middle of it.
FILES_AT_LEAST = 128
FILES_PER_WORKER = 4


@dataclass(frozen=True)
class Options:
    """This command's own options (and the Python interface's)."""

    scheduler: Optional[str] = None
    scheduler_file: Optional[str] = None
    workers: Optional[int] = None
    partitions: Optional[int] = None
    workdir: Optional[str] = None
    zat: Optional[str] = None
    keep_workdir: bool = False
    connect_timeout: float = 30.0


@dataclass(frozen=True)
class Counts:
    """What a job did: the records sorted, the buckets sorted with zat, the cluster's size."""

    records: int
    partitions: int
    buckets: int
    workers: int
    threads: int


def require_dask() -> None:
    """Code 13 when Dask or numpy cannot be loaded: found before anything is made."""
    import importlib.util
    for module, package in (("numpy", "python3-numpy"), ("dask", "python3-dask"),
                            ("distributed", "python3-distributed")):
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            raise JobEnd(NO_SCHEDULER, "", f"{package} is not installed")


def locate_zat(path: str) -> str:
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise JobEnd(OPEN_FAILED, path, os.strerror(2) if not os.path.exists(path)
                     else "not a regular file")
    if not os.access(path, os.X_OK):
        raise JobEnd(OPEN_FAILED, path, "not executable")
    return path


def _failed(results: Sequence["Result"]) -> None:
    """Raises the first failure among the task results, as zat would have reported it."""
    for result in results:
        if "failure" in result:
            code, name, reason = result["failure"]
            raise JobEnd(code, name, reason)


def choose_partitions(options: Options, threads: int, count: int, records_in_buffer: int) -> int:
    """The buckets of a job: --partitions, or max(2 x threads, ceil(count / /B)); never more
    than the records, never fewer than one."""
    wanted = options.partitions or max(2 * threads, -(-count // records_in_buffer))
    return max(1, min(wanted, count))


def local_processors() -> int:
    """The processors this process may run on (its affinity mask), as zat counts its own."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        return os.cpu_count() or 1


class Job:
    """One sort on a cluster; `run` returns its Counts or raises its JobEnd."""

    def __init__(self, console: Console, options: Options, client: Any = None) -> None:
        self.console = console
        self.options = options
        self.client = client
        self.output = OutputWork()
        self.cluster: Optional["Cluster"] = None
        self.keep = False
        self.delivered = False

    def run(self, zat_args: List[bytes], companion: str, zat: str) -> Counts:
        say = self.console.say
        options = self.options
        require_dask()
        s, summary = zat_settings.read_settings(companion, zat_args)
        self.console.write(summary)
        # Which file the job sorts, once: every task that reads it checks that it still is.
        try:
            identity = take_identity(s.input, s.input_bytes)
        except InputChanged:
            raise JobEnd(READ_FAILED, s.input, CHANGED) from None
        except OSError as error:
            raise from_os_error(error, OPEN_FAILED, s.input) from None
        address = None
        if self.client is None:
            chosen = choose_scheduler(options.scheduler, options.scheduler_file,
                                      options.connect_timeout)
            address = chosen.address if chosen is not None else None
        local = self.client is None and address is None
        zat = locate_zat(zat)
        from . import stages  # numpy and Dask are loaded only for a job that gets this far
        banner = stages.zat_banner(zat)
        if not banner:
            raise JobEnd(OPEN_FAILED, zat, "it does not run")
        self.keep = options.keep_workdir or s.debug
        count = s.selected
        local_directory = _local_directory(options) if local else None
        output_work = self.output.prepare(s, count, self.console)
        if self.output.log is not None and s.debug:
            say(b"* Dask log:          " + os.fsencode(self.output.log))

        self.cluster = cluster = _open_cluster(options, address, local_directory, self.client)
        workers, threads = cluster.threads()
        partitions = choose_partitions(options, threads, count, s.records_in_buffer)
        say(f"* Scheduler:         {cluster.address}")
        say(f"* Dashboard:         {cluster.dashboard}")
        say(f"* Workers:           {workers} ({threads} threads)")
        say(f"* Partitions:        {partitions}")
        work_directory = _work_directory(local_directory) if local else None
        say(b"* Work directory:    " + (os.fsencode(work_directory) if work_directory else
                                        b"each worker's local directory"))
        say()

        # A local cluster's workers remove their own directories when they stop, so a bucket
        # directory kept on purpose goes straight into the work directory, which stays.
        plan = stages.make_plan(s, os.path.abspath(os.fsdecode(s.input)), identity, zat,
                                output_work, self.keep, work_directory if self.keep else None)
        self._check_workers(cluster, plan, banner, workers)
        return self._sort(cluster, s, plan, partitions, count, workers, threads)

    def _check_workers(self, cluster: "Cluster", plan: "Plan", banner: bytes,
                       workers: int) -> None:
        from .stages import check_worker
        needed = FILES_AT_LEAST + FILES_PER_WORKER * workers
        verdicts = cluster.run_everywhere(check_worker, plan.zat, plan.input, plan.output_work,
                                          banner, needed)
        for worker, verdict in sorted(verdicts.items()):
            if verdict is None:
                raise JobEnd(TASK_FAILED, "", f"worker {worker}: did not answer the check")
            if verdict is not True:
                code, name, reason = verdict
                raise JobEnd(code, f"worker {worker}" + (f": {name}" if name else ""), reason)

    def _sort(self, cluster: "Cluster", s: Settings, plan: "Plan", partitions: int, count: int,
              workers: int, threads: int) -> Counts:
        from .order import choose_splitters
        from .stages import counts_of, map_range, piece_of, reduce_bucket, sample_keys
        say = self.console.say
        say("> Step 1 of 3: Sample keys...")
        t = time.monotonic()
        try:
            keys, ranks = sample_keys(plan, max(SAMPLE_AT_LEAST, SAMPLE_PER_BUCKET * partitions),
                                      SAMPLE_SEED)
        except InputChanged:
            raise JobEnd(READ_FAILED, s.input, CHANGED) from None
        except OSError as error:
            raise from_os_error(error, READ_FAILED, s.input) from None
        splitters = choose_splitters(keys, ranks, partitions, count)
        say(f"> Sampled {len(keys)} keys, {len(splitters.keys)} splitters in "
            f"{time.monotonic() - t:.2f} s")

        ranges = max(1, min(count, max(threads, math.ceil(count * s.record_length / RANGE_BYTES))))
        say(f"> Step 2 of 3: Map {ranges} ranges into {partitions} buckets...")
        t = time.monotonic()
        shared_plan, shared_splitters = cluster.share(plan), cluster.share(splitters)
        bounds = [(i * count // ranges, (i + 1) * count // ranges) for i in range(ranges)]
        maps = [cluster.submit(map_range, shared_plan, shared_splitters, first, end - first)
                for first, end in bounds] if count else []
        counts = cluster.gather([cluster.submit(counts_of, m) for m in maps])
        _failed(counts)
        counts = [c["counts"] for c in counts]
        sizes = [sum(c[b] for c in counts) for b in range(partitions)]
        say(f"> Mapped {sum(sizes)} records in {time.monotonic() - t:.2f} s; buckets of "
            f"{min(sizes, default=0)} to {max(sizes, default=0)} records")

        say(f"> Step 3 of 3: Sort {partitions} buckets with zat...")
        t = time.monotonic()
        placed = list(range(partitions))
        if plan.descending:
            placed.reverse()
        offsets = {}
        at = s.data_offset if s.dbf else 0
        for b in placed:
            offsets[b] = at
            at += sizes[b] * s.record_length
        holders = cluster.holders(maps)
        pieces = {b: [cluster.submit(piece_of, m, b, near=h)
                      for m, h, c in zip(maps, holders, counts) if c[b]]
                  for b in range(partitions) if sizes[b]}
        # Of the tasks, only the reduces and their pieces are held from here on: Dask frees a
        # map's result once its pieces are taken, and computes it again from the task graph
        # if a lost worker held one that a reduce still needs. The plan and the splitters stay
        # held: they have no task to compute them again from.
        del maps
        reduces = {b: cluster.submit(reduce_bucket, shared_plan, b, offsets[b], p)
                   for b, p in pieces.items()}
        first = cluster.first_of_attempts(
            reduces, lambda b, others: cluster.submit(reduce_bucket, shared_plan, b, offsets[b],
                                                      pieces[b], only=others))
        reduced = [first[b] for b in sorted(first)]
        _failed(reduced)
        if sum(r["records"] for r in reduced) != count:
            raise JobEnd(TASK_FAILED, "", f"the buckets hold {sum(sizes)} of {count} records")
        say(f"> Sorted {len(reduces)} buckets in {time.monotonic() - t:.2f} s")
        say()

        self.output.deliver(s.output)
        self.delivered = True  # a signal from now on changes nothing
        return Counts(records=count, partitions=partitions, buckets=len(reduces),
                      workers=workers, threads=threads)

    def clean_up(self) -> None:
        """Removes what a job made and did not deliver; stops a local cluster."""
        self.output.discard()
        if self.cluster is not None:
            self.cluster.close()
        self.output.release(keep_log=self.keep)


def _local_directory(options: Options) -> Optional[str]:
    """--workdir, the local directory of a local cluster's workers; None for Dask's default."""
    if options.workdir is None:
        return None
    directory = os.path.abspath(options.workdir)
    if not os.path.isdir(directory):
        raise JobEnd(CREATE_FAILED, directory, os.strerror(errno.ENOENT if not
                     os.path.exists(directory) else errno.ENOTDIR))
    return directory


def _work_directory(local_directory: Optional[str]) -> str:
    """Where a local cluster's workers keep their files: --workdir, or Dask's default."""
    if local_directory is None:
        import dask.config  # the default that Dask gives the workers it starts
        local_directory = dask.config.get("temporary-directory") or tempfile.gettempdir()
    return os.path.abspath(local_directory)


def _open_cluster(options: Options, address: Optional[str], local_directory: Optional[str],
                  client: Any) -> "Cluster":
    from .cluster import Cluster  # Dask is loaded only for a job that gets this far
    workers = options.workers
    if address is None and workers is None and client is None:
        workers = local_processors()
    return Cluster(address, workers, options.connect_timeout, local_directory, client)
