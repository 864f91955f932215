"""The job of zat-dask, from zat's settings to the renamed output; the command (command.py)
and the Python interface (interface.py) both run one and show or raise what it says.

In this order:

1. Dask and numpy found (code 13 without them, before anything is made) and zat's settings
   read, completed from the input and checked, all by zat-settings (settings.py), by the
   command or the interface before they run the job (this module needs numpy): every verdict
   is zat's, before any cluster is involved; the summary printed; the graph's bounds
   (graph.refusal); Dask's configuration read and the scheduler
   (scheduler.py: --scheduler, --scheduler-file, Dask's configured address, or none for a
   local cluster) and its address checked;
2. the zat binary (--zat, or the one beside this command); the output's temporary file
   (output.py), its space reserved for the whole output;
3. the cluster (cluster.py): the scheduler at that address, or N local worker processes whose
   local directory is DIR (by default Dask's, the system's temporary directory); the command
   sends what Dask writes on standard error to "~ZAT-dask.*.log" beside the output, kept and
   shown with /+; every worker checked at once (stages.check_worker);
4. sample, map and reduce: one task graph (graph.py, of the tasks in stages.py) handed to the
   scheduler at once, each stage's time printed as its last task ends; the plan is a task's
   result that Dask brings to each worker once, the pieces stay Dask's results, and each
   reduce works in its worker's local directory, so the shared file system carries the input
   once and the output once; a silent worker is removed and a straggling reduce gets a
   second attempt (cluster.py);
5. the temporary file renamed over the output in one step; a signal after it changes
   nothing.

A job that fails at any point removes the output's temporary file, stops a local cluster, and
ends with the code of the failure: an older output stays as it was, and nothing is left under
the output's name. Each reduce removes its own directory (keeps it with --keep-workdir or /+;
a local cluster's in the work directory, since its workers remove their own when they stop).

Buckets: P = the smallest multiple of the threads that is at least twice the threads and at
least one per 64 MiB of records, or --partitions (graph.py); each bucket's zat sorts it with
the job's /B.

Example: 100,000 records of 100 bytes on 3 single-threaded workers make 3 ranges and 6
buckets; the 100,000 keys (all of them) give 5 splitters, the maps return 18 pieces, and each
reduce sorts about 16,700 records with zat and writes them at offset 0, 100 x |bucket 0|,
100 x (|bucket 0| + |bucket 1|) ... of the output (in reverse order with /V).
"""

import errno
import os
import tempfile
import time
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple

from . import graph, stages
from . import settings as zat_settings
from .graph import Shape
from .identity import CHANGED, InputChanged, take_identity
from .options import Counts, Options
from .output import OutputWork
from .progress import StageProgress
from .scheduler import choose_scheduler
from .settings import Settings
from .stages import Plan
from .termination import CREATE_FAILED, INVALID_ARGUMENT, OPEN_FAILED, READ_FAILED, \
    TASK_FAILED, Console, Failure, JobEnd, contract, from_os_error

if TYPE_CHECKING:  # Dask is loaded only for a job that gets as far as the cluster
    from .cluster import Cluster

SAMPLE_SEED = 19937  # the sample's places: the same job samples the same records
# The open-file limit a worker needs: Dask's own sockets and files (a connection to the
# scheduler and to each other worker, spill files) and a bucket's zat with its run files. A
# floor with room for those, not a measured need; the check makes a limit below it one plain
# line before the map, instead of a failure in the middle of it.
FILES_AT_LEAST = 128
FILES_PER_WORKER = 4


def _failed(results: Sequence[Any]) -> None:
    """Raises the first failure among the task results, as zat would have reported it."""
    for result in results:
        if isinstance(result, Failure):
            raise result.end()


def local_processors() -> int:
    """The processors this process may run on (its affinity mask), as zat counts its own."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        return os.cpu_count() or 1


class Job:
    """One sort on a cluster; `run` returns its Counts or raises its JobEnd."""

    def __init__(self, console: Console, options: Options, client: Any = None,
                 option_prefix: str = "--") -> None:
        self.console = console
        self.options = options
        self.option_prefix = option_prefix  # how the refusals spell an option: "--partitions"
        self.client = client
        self.output = OutputWork()
        self.cluster: Optional["Cluster"] = None
        self.keep = False
        self.keep_log = False  # /+ keeps the Dask log, and names it
        self.delivered = False
        self.remarks = b""  # zat's lines for standard error once the job has ended 0

    def run(self, read: Tuple[Settings, bytes, bytes], zat: str) -> Counts:
        """The job of the settings zat-settings gave (`read_settings`: the settings, the
        summary, which this prints first, and zat's remarks for a job that ends 0)."""
        say = self.console.say
        options = self.options
        s, summary, self.remarks = read
        self.console.write(summary)
        # Which file the job sorts, once: every task that reads it checks that it still is.
        try:
            identity = take_identity(s.input, s.input_bytes)
        except InputChanged:
            raise JobEnd(READ_FAILED, s.input, CHANGED) from None
        except OSError as error:
            raise from_os_error(error, OPEN_FAILED, s.input) from None
        # The bounds the graph needs, on one thread (its fewest tasks): before anything is
        # made, and again once the cluster's threads are known.
        self._check_bounds(1, s)
        address = None
        source = ""
        if self.client is None:
            chosen = choose_scheduler(options.scheduler, options.scheduler_file,
                                      options.connect_timeout)
            if chosen is not None:
                address, source = chosen.address, chosen.source
        local = self.client is None and address is None
        zat = zat_settings.locate_zat(zat)
        banner = stages.zat_banner(zat)
        if not banner:
            raise JobEnd(OPEN_FAILED, zat, "it does not run")
        self.keep = options.keep_workdir or s.debug
        self.keep_log = s.debug
        count = s.selected
        local_directory = _local_directory(options) if local else None
        output_work = self.output.prepare(s, count, self.console)
        if self.output.log is not None and s.debug:
            say(b"* Dask log:          " + os.fsencode(self.output.log))

        self.cluster = cluster = _open_cluster(options, address, local_directory, self.client,
                                               source)
        workers, threads = cluster.threads()
        self._check_bounds(threads, s)
        shape = graph.choose_shape(threads, max(1, count), s.record_length, options.partitions)
        partitions = shape.buckets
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
                                output_work, self.keep, work_directory if self.keep else None,
                                sorted(contract().codes))
        self._check_workers(cluster, plan, banner, workers, s.bucket_files)
        return self._sort(cluster, s, plan, shape, count, workers, threads)

    def _check_bounds(self, threads: int, s: Settings) -> None:
        """Code 7 with the rule when the job's graph cannot be built: more buckets than
        records, or more tasks than a job may have (graph.GRAPH_TASKS)."""
        partitions = self.options.partitions
        rule = graph.refusal(threads, s.selected, s.record_length, partitions)
        if rule is not None:
            name = self.option_prefix + "partitions" if partitions else "the graph"
            raise JobEnd(INVALID_ARGUMENT, "", f"{name}: {rule}")

    def _check_workers(self, cluster: "Cluster", plan: Plan, banner: bytes, workers: int,
                       bucket_files: int) -> None:
        from .cluster import ANSWER  # Dask's modules are loaded by now
        # A bucket's zat is a process of its own, with its worker's limit and its own files.
        needed = max(FILES_AT_LEAST + FILES_PER_WORKER * workers, bucket_files)
        verdicts = cluster.run_everywhere(stages.check_worker, plan.zat, plan.input,
                                          plan.output_work, banner, needed)
        for worker, verdict in sorted(verdicts.items()):
            if verdict is None:
                raise JobEnd(TASK_FAILED, "", f"worker {worker}: did not answer the check "
                                             f"within {ANSWER:g} s")
            if isinstance(verdict, Failure):
                where = f"worker {worker}".encode() + (b": " + verdict.name if verdict.name
                                                       else b"")
                raise JobEnd(verdict.code, where, verdict.reason)

    def _sort(self, cluster: "Cluster", s: Settings, plan: Plan, shape: Shape, count: int,
              workers: int, threads: int) -> Counts:
        say = self.console.say
        say("> Step 1 of 3: Sample keys...")
        t = time.monotonic()
        keys = graph.Keys()
        windows = graph.sample_places(count, shape.buckets, SAMPLE_SEED)
        tasks, inputs = graph.build(shape, keys, cluster.pickled(plan), windows, count,
                                     s.record_length)
        # The whole graph at once; the client keeps futures of these tasks only.
        splitters, layout, reduces = cluster.submit_graph(
            tasks, [keys.splitters(), keys.layout(),
                    [keys.reduce(b) for b in range(shape.buckets)]])
        del tasks

        def progress(stage: str, total: int, *kinds: str) -> StageProgress:
            groups = [keys.group(kind) for kind in kinds]
            return StageProgress(self.console, stage, total, lambda: cluster.tasks_done(groups))

        with progress("Step 1 of 3", shape.samples, "sample"):
            (found,) = cluster.gather([splitters])
        _failed([found])
        say(f"> Sampled {int(windows[:, 1].sum())} keys, {len(found.keys)} splitters in "
            f"{time.monotonic() - t:.2f} s")

        say(f"> Step 2 of 3: Map {shape.ranges} ranges into {shape.buckets} buckets...")
        t = time.monotonic()
        with progress("Step 2 of 3", shape.mapping_tasks, "map", "counts", "piece", "combine",
                      "part"):
            (placed,) = cluster.gather([layout])
        _failed([placed])
        sizes = placed["sizes"]
        mapped = time.monotonic() - t
        say(f"> Mapped {int(sizes.sum())} records in {mapped:.2f} s; buckets of "
            f"{int(sizes.min())} to {int(sizes.max())} records")

        say(f"> Step 3 of 3: Sort {shape.buckets} buckets with zat...")
        t = time.monotonic()

        def again(b: int, worker: str) -> Any:
            return cluster.submit_on(worker, stages.reduce_bucket, cluster.future_of(keys.plan()),
                                     b, layout, [cluster.future_of(k) for k in inputs[b]])

        with progress("Step 3 of 3", shape.buckets, "reduce"):
            first = cluster.first_of_attempts(dict(enumerate(reduces)), again, mapped)
        reduced = [first[b] for b in sorted(first)]
        _failed(reduced)
        if sum(r["records"] for r in reduced) != count:
            raise JobEnd(TASK_FAILED, "",
                         f"the buckets hold {int(sizes.sum())} of {count} records")
        sorted_buckets = sum(1 for r in reduced if r["records"])  # an empty one runs no zat
        say(f"> Sorted {sorted_buckets} buckets in {time.monotonic() - t:.2f} s")
        say()
        # What --keep-workdir or /+ kept, each named once, on standard error.
        self.console.write(err=b"".join(b"kept: " + os.fsencode(r["kept"]) + b"\n"
                                        for r in reduced if r.get("kept")))

        self.output.deliver(s.output)
        self.delivered = True  # a signal from now on changes nothing
        return Counts(records=count, partitions=shape.buckets, buckets=sorted_buckets,
                      workers=workers, threads=threads)

    def clean_up(self) -> None:
        """Removes what a job made and did not deliver; stops a local cluster."""
        self.output.discard()
        if self.cluster is not None:
            self.cluster.close()
        self.output.release(keep_log=self.keep_log)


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
                  client: Any, source: str) -> "Cluster":
    from .cluster import Cluster  # Dask is loaded only for a job that gets this far
    workers = options.workers
    if address is None and workers is None and client is None:
        workers = local_processors()
    return Cluster(address, workers, options.connect_timeout, local_directory, client, source)
