"""The driver of a zat-dask job, from the command line to the renamed output.

    zat-dask [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
             [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS INPUT
    zat-dask --help | --version

    zat_dask.sort(input, output, record_length=..., key=(column, length), ...)

The command is a thin layer over `sort`, the interface for Dask users: both run a `Job`,
which raises the JobEnd subclass of its code (zat_dask.InvalidArgument ...); the command
prints what the job says, the Python interface prints nothing.

Arguments beginning with "--" are this command's; all others are zat's, with zat's meaning
(an argument beginning with "/" is an option, so an input is named by a relative path). In
this order:

1. banner; Dask and numpy found (code 13 without them, before anything is made); zat's
   settings read, completed from the input and checked, and the summary printed, all by
   zat-settings (settings.py): every verdict is zat's, before any cluster is involved;
2. the zat binary (--zat, or the one beside this command); leftovers of dead jobs beside the
   output removed; the output's temporary file ("~ZAT-dask.*.out" beside the output, so the
   final rename stays within one file system, locked while the job runs), its space reserved
   for the whole output, with a DBF table's header area and new count;
3. the cluster (cluster.py): the scheduler at ADDRESS, or N local worker processes whose
   local directory is DIR (by default Dask's, the system's temporary directory); the command
   sends what Dask writes on standard error to "~ZAT-dask.*.log" beside the output, kept and
   shown with /+; every worker checked at once (stages.check_worker);
4. sample, map and reduce (stages.py), each stage's time printed; the plan and the splitters
   are tasks' results that Dask brings to each worker once, the pieces stay Dask's results, and each reduce works in its worker's local
   directory, so the shared file system carries the input once and the output once;
   a straggling reduce gets a second attempt (cluster.py);
5. the temporary file renamed over the output in one step; a signal after it changes
   nothing.

A job that fails at any point removes the output's temporary file, stops a local cluster, and
ends with the code of the failure: an older output stays as it was, and nothing is left under
the output's name. Each reduce removes its own directory (keeps it with --keep-workdir or /+).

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
import fcntl
import math
import os
import signal
import sys
import tempfile
import time
from dataclasses import dataclass

from . import settings as zat_settings
from .termination import (ABORTED, CREATE_FAILED, INVALID_ARGUMENT, NO_SCHEDULER, OPEN_FAILED,
                          READ_FAILED, RENAME_FAILED, SUCCESS, TASK_FAILED, WRITE_FAILED,
                          Console, JobEnd, finish, from_os_error)

RELEASE = "2.00"
SAMPLE_PER_BUCKET = 200
SAMPLE_AT_LEAST = 4000
SAMPLE_SEED = 19937  # the sample's places: the same job samples the same records
RANGE_BYTES = 64 << 20  # a map task reads at most about this much, so larger inputs get more
WORK_PREFIX = "~ZAT-dask."
# The open-file limit a worker needs: Dask's own sockets and files (a connection to the
# scheduler and to each other worker, spill files) and a bucket's zat with its run files. A
# floor with room for those, not a measured need; the check makes a limit below it one plain
# line before the map, instead of a failure in the middle of it.
FILES_AT_LEAST = 128
FILES_PER_WORKER = 4

ABOUT = """\
Sorts one file of fixed-length records, or one DBF table, as zat would, across the workers of
a Dask cluster: it cuts the records into buckets of key ranges, zat sorts each bucket on a
worker, and each sorted bucket is written at its place in the output. Without --scheduler it
starts a local cluster of its own, one worker for each processor it may run on.

"""
USAGE = """\
 ZAT-DASK [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
          [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS infile
     --scheduler       - Dask scheduler to use    (a local cluster)
     --workers         - workers to start or wait for (processors of its affinity mask)
     --partitions      - buckets, one zat each    (2 per thread, or records / /B)
     --workdir         - a local cluster's local directory (the temporary directory)
     --zat             - the zat binary           (the one beside zat-dask)
     --keep-workdir    - keep each bucket's directory (removed)
     --connect-timeout - seconds to reach the scheduler and workers (30)
 ZAT-OPTIONS are zat's: /Rn | /Dname [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn]"""


@dataclass(frozen=True)
class Options:
    """This command's own options (and the Python interface's)."""

    scheduler: str = None
    workers: int = None
    partitions: int = None
    workdir: str = None
    zat: str = None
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


def _number(name, text, kind):
    try:
        value = kind(text)
    except (TypeError, ValueError):
        value = 0
    if not value > 0 or (kind is float and not math.isfinite(value)):
        raise JobEnd(INVALID_ARGUMENT, "", f"{name}: not a positive number: {text}")
    return value


def split_arguments(args):
    """(this command's Options, zat's arguments as bytes)."""
    values = {}
    zat_args = []
    valued = {"--scheduler", "--workers", "--partitions", "--workdir", "--zat",
              "--connect-timeout"}
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if not arg.startswith("--"):
            zat_args.append(os.fsencode(arg))
            continue
        name, has_value, value = arg.partition("=")
        if name == "--keep-workdir" and not has_value:
            values["keep_workdir"] = True
            continue
        if name not in valued:
            raise JobEnd(INVALID_ARGUMENT, "", f"unknown option {arg}")
        if not has_value:
            if i == len(args):
                raise JobEnd(INVALID_ARGUMENT, "", f"{name} needs a value")
            value = args[i]
            i += 1
        if name == "--workers":
            value = _number(name, value, int)
        elif name == "--partitions":
            value = _number(name, value, int)
        elif name == "--connect-timeout":
            value = _number(name, value, float)
        values[name[2:].replace("-", "_")] = value
    return Options(**values), zat_args


def require_dask():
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


def locate_zat(path):
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise JobEnd(OPEN_FAILED, path, os.strerror(2) if not os.path.exists(path)
                     else "not a regular file")
    if not os.access(path, os.X_OK):
        raise JobEnd(OPEN_FAILED, path, "not executable")
    return path


def _failed(results):
    """Raises the first failure among the task results, as zat would have reported it."""
    for result in results:
        if "failure" in result:
            code, name, reason = result["failure"]
            raise JobEnd(code, name, reason)


def choose_partitions(options, threads, count, records_in_buffer):
    """The buckets of a job: --partitions, or max(2 x threads, ceil(count / /B)); never more
    than the records, never fewer than one."""
    wanted = options.partitions or max(2 * threads, -(-count // records_in_buffer))
    return max(1, min(wanted, count))


def local_processors():
    """The processors this process may run on (its affinity mask), as zat counts its own."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        return os.cpu_count() or 1


def remove_dead_jobs(directory):
    """Removes the temporary outputs (and Dask logs) of zat-dask jobs in `directory` that are
    no longer running: a running job holds a lock on its temporary output."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if not (name.startswith(WORK_PREFIX) and name.endswith(".out")):
            continue
        path = os.path.join(directory, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for dead in (path, path[:-len(".out")] + ".log"):
                try:
                    os.remove(dead)
                except OSError:
                    pass  # gone already, or not ours to remove: only costs disk space
        except OSError:
            pass  # a running job's
        finally:
            os.close(fd)


class Job:
    """One sort on a cluster; `run` returns its Counts or raises its JobEnd."""

    def __init__(self, console, options, client=None):
        self.console = console
        self.options = options
        self.client = client
        self.output_work = None
        self.output_lock = None
        self.log = None
        self.cluster = None
        self.keep = False
        self.delivered = False

    def run(self, zat_args, companion, zat):
        say = self.console.say
        options = self.options
        require_dask()
        s, summary = zat_settings.read_settings(companion, zat_args)
        self.console.write(summary)
        if options.scheduler is not None:
            from .cluster import check_address
            check_address(options.scheduler)
        zat = locate_zat(zat)
        from . import stages  # numpy and Dask are loaded only for a job that gets this far
        banner = stages.zat_banner(zat)
        if not banner:
            raise JobEnd(OPEN_FAILED, zat, "it does not run")
        self.keep = options.keep_workdir or s.debug
        count = s.selected
        local_directory = _local_directory(options)
        self._prepare_output(s, count)
        if self.log is not None and s.debug:
            say(b"* Dask log:          " + os.fsencode(self.log))

        self.cluster = cluster = _open_cluster(options, local_directory, self.client)
        workers, threads = cluster.threads()
        partitions = choose_partitions(options, threads, count, s.records_in_buffer)
        say(f"* Scheduler:         {cluster.address}")
        say(f"* Dashboard:         {cluster.dashboard}")
        say(f"* Workers:           {workers} ({threads} threads)")
        say(f"* Partitions:        {partitions}")
        say(b"* Work directory:    " + _work_directory_line(options, local_directory))
        say()

        plan = stages.make_plan(s, os.path.abspath(os.fsdecode(s.input)), zat, self.output_work,
                                self.keep)
        self._check_workers(cluster, plan, banner, workers)
        return self._sort(s, plan, partitions, count, workers, threads)

    def _check_workers(self, cluster, plan, banner, workers):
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

    def _sort(self, s, plan, partitions, count, workers, threads):
        from .order import choose_splitters
        from .stages import counts_of, map_range, piece_of, reduce_bucket, sample_keys
        say = self.console.say
        cluster = self.cluster
        say("> Step 1 of 3: Sample keys...")
        t = time.monotonic()
        try:
            keys, ranks = sample_keys(plan, max(SAMPLE_AT_LEAST, SAMPLE_PER_BUCKET * partitions),
                                      SAMPLE_SEED)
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
        reduced = cluster.first_of_attempts(
            reduces, lambda b, others: cluster.submit(reduce_bucket, shared_plan, b, offsets[b],
                                                      pieces[b], only=others))
        reduced = [reduced[b] for b in sorted(reduced)]
        _failed(reduced)
        if sum(r["records"] for r in reduced) != count:
            raise JobEnd(TASK_FAILED, "", f"the buckets hold {sum(sizes)} of {count} records")
        say(f"> Sorted {len(reduces)} buckets in {time.monotonic() - t:.2f} s")
        say()

        _refuse_non_regular_target(s.output)
        try:
            os.replace(self.output_work, s.output)
            self.output_work = None
            self.delivered = True  # a signal from now on changes nothing
        except OSError as error:
            raise from_os_error(error, RENAME_FAILED, s.output) from None
        return Counts(records=count, partitions=partitions, buckets=len(reduces),
                      workers=workers, threads=threads)

    def _prepare_output(self, s, count):
        directory = os.path.dirname(os.fsdecode(s.output)) or "."
        remove_dead_jobs(directory)
        try:
            fd, self.output_work = tempfile.mkstemp(prefix=WORK_PREFIX, suffix=".out",
                                                    dir=directory)
        except OSError as error:
            raise from_os_error(error, CREATE_FAILED, directory) from None
        self.output_lock = fd  # held until the job ends: it tells the next job we are running
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if self.console.log_errors:
            self.log = self.output_work[:-len(".out")] + ".log"
            try:
                self.console.send_errors_to(self.log)
            except OSError as error:
                raise from_os_error(error, CREATE_FAILED, self.log) from None
        try:
            header = b""
            if s.dbf:
                header = bytearray(_read_header_area(s))
                header[4:8] = (count & 0xFFFFFFFF).to_bytes(4, "little")  # the new count
            os.write(fd, header)
            size = len(header) + count * s.record_length
            try:
                # The whole output's space, on the shared file system, before the cluster
                # works: a disk too small is code 5 now, not after the map.
                if size:
                    os.posix_fallocate(fd, 0, size)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
                    raise
                os.ftruncate(fd, size)
        except OSError as error:
            raise from_os_error(error, WRITE_FAILED, self.output_work) from None

    def clean_up(self):
        """Removes what a job made and did not deliver; stops a local cluster. Returns False
        when a signal cut it short."""
        if self.output_work is not None:
            try:
                os.remove(self.output_work)
            except OSError:
                pass  # only costs disk space
        if self.cluster is not None:
            self.cluster.close()
        if self.log is not None and not self.keep:
            try:
                os.remove(self.log)
            except OSError:
                pass
        if self.output_lock is not None:
            os.close(self.output_lock)
            self.output_lock = None


def _read_header_area(s):
    """A DBF table's header area: the data_offset bytes before record 0."""
    with open(s.input, "rb") as f:
        area = f.read(s.data_offset)
    if len(area) != s.data_offset:
        raise JobEnd(READ_FAILED, s.input, "unexpected end of file")
    return area


def _refuse_non_regular_target(name):
    """Code 6 when the output exists and is not a regular file: the final rename must never
    replace a directory or a device (zat-settings has refused one that was there before)."""
    import stat
    try:
        info = os.stat(name)
    except OSError:
        return
    if not stat.S_ISREG(info.st_mode):
        raise JobEnd(RENAME_FAILED, name, "not a regular file")


def _local_directory(options):
    """--workdir, the local directory of a local cluster's workers; None for Dask's default,
    and for a running cluster, whose workers have their own."""
    if options.scheduler is not None or options.workdir is None:
        return None
    directory = os.path.abspath(options.workdir)
    if not os.path.isdir(directory):
        raise JobEnd(CREATE_FAILED, directory, os.strerror(errno.ENOENT if not
                     os.path.exists(directory) else errno.ENOTDIR))
    return directory


def _work_directory_line(options, local_directory):
    if options.scheduler is not None:
        return b"each worker's local directory"
    if local_directory is None:
        import dask.config  # the default that Dask gives the workers it starts
        local_directory = dask.config.get("temporary-directory") or tempfile.gettempdir()
    return os.fsencode(local_directory)


def _open_cluster(options, local_directory, client):
    from .cluster import Cluster  # Dask is loaded only for a job that gets this far
    workers = options.workers
    if options.scheduler is None and workers is None and client is None:
        workers = local_processors()
    return Cluster(options.scheduler, workers, options.connect_timeout, local_directory, client)


def _here_and_prefix():
    """Where this package's programs are: the package's directory and the bin/ of the prefix
    of an installed one (lib/python3/dist-packages/zat_dask, or lib/python3.X/...)."""
    package = os.path.dirname(os.path.abspath(__file__))
    return [package, os.path.join(package, *[os.pardir] * 4, "bin")]


def sort(input, output, record_length=None, key=(0, 0), ignore_case=False, descending=False,
         dbf_field=None, start_record=0, total_records=0, records_in_buffer=None, client=None,
         scheduler=None, workers=None, partitions=None, zat=None, keep_workdir=False,
         connect_timeout=30.0):
    """Sorts the record file (or, with `dbf_field`, the DBF table) `input` into `output` on a
    Dask cluster, zat sorting each bucket: the records of `record_length` bytes by the key of
    `key` = (column, length) bytes (length 0: the rest of the record), as `zat /R /C /L`
    would, folded with `ignore_case` (/I), in descending order with `descending` (/V). The
    cluster is `client`'s, or the scheduler at `scheduler`, or `workers` local processes.
    Returns the Counts; raises the JobEnd subclass of the code (zat_dask.InvalidArgument,
    zat_dask.FieldNotFound, zat_dask.SchedulerNotReachable ...) with zat's checks. Prints
    nothing."""
    column, length = key
    args = [f"/C{column}", f"/L{length}", f"/S{start_record}", f"/T{total_records}",
            "/P", "/O" + os.fsdecode(output)]
    if dbf_field is not None:
        args.append("/D" + dbf_field)
    if record_length is not None:
        args.append(f"/R{record_length}")
    if records_in_buffer is not None:
        args.append(f"/B{records_in_buffer}")
    if ignore_case:
        args.append("/I")
    if descending:
        args.append("/V")
    name = os.fsdecode(input)
    if name.startswith("/"):
        name = os.path.relpath(name)  # a leading "/" would make it an option
    args.append(name)
    places = _here_and_prefix()
    if zat is None:
        zat = os.path.join(places[1], "zat")
    companion = zat_settings.locate_companion([os.path.dirname(os.path.abspath(zat))] + places)
    job = Job(Console(quiet=True), Options(scheduler=scheduler, workers=workers,
                                           partitions=partitions, zat=zat,
                                           keep_workdir=keep_workdir,
                                           connect_timeout=connect_timeout), client)
    try:
        return job.run([os.fsencode(a) for a in args], companion, zat)
    except KeyboardInterrupt:
        if not job.delivered:
            raise
    finally:
        job.clean_up()


def _unexpected(job, error):
    """The ending of an exception that no stage turned into a JobEnd: code 13 when the client
    has lost its scheduler (Dask then fails whatever call was under way), code 14 otherwise."""
    cluster = job.cluster if job is not None else None
    if cluster is not None and cluster.client is not None and cluster.client.status != "running":
        return JobEnd(NO_SCHEDULER, "", "the connection to the scheduler was lost")
    return JobEnd(TASK_FAILED, "", f"unexpected {type(error).__name__}")


def _terminate(signum, frame):
    raise KeyboardInterrupt


def _ignore_signals():
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)


def main(argv):
    args = argv[1:]
    if args in (["--help"], ["-h"]):
        print("usage: zat-dask [OPTIONS] ZAT-OPTIONS infile\n" + ABOUT + USAGE)
        return SUCCESS
    if args == ["--version"]:
        print(f"zat-dask release {RELEASE}")
        return SUCCESS
    console = Console(err=os.dup(2), log_errors=True)
    console.say(f"       Zatrix  release {RELEASE}  on Dask")
    console.say("       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _terminate)
    job = None
    try:
        options, zat_args = split_arguments(args)
        if not zat_args:
            console.say(USAGE)
            return finish(console, SUCCESS, started)
        here = os.path.dirname(os.path.abspath(argv[0]))
        companion = zat_settings.locate_companion([here])
        job = Job(console, options)
        job.run(zat_args, companion, options.zat or os.path.join(here, "zat"))
        code = SUCCESS
    except JobEnd as end:
        console.report(end)
        code = end.code
    except KeyboardInterrupt:
        code = SUCCESS if job is not None and job.delivered else ABORTED
    except Exception as error:  # noqa: BLE001: one line, and the traceback in the Dask log
        import traceback
        traceback.print_exc()  # to descriptor 2, the Dask log once the cluster is there
        end = _unexpected(job, error)
        console.report(end)
        code = end.code
    if job is not None and job.delivered:
        _ignore_signals()  # the output is in place: nothing can change the job's code now
    try:
        if job is not None:
            job.clean_up()
    except KeyboardInterrupt:
        if not job.delivered:
            code = ABORTED
    _ignore_signals()
    sys.stdout.flush()
    return finish(console, code, started)
