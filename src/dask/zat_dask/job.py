"""The driver of a zat-dask job, from the command line to the renamed output.

    zat-dask [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
             [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS INPUT

Arguments beginning with "--" are this command's; all others are zat's, with zat's meaning
(an argument beginning with "/" is an option, so an input is named by a relative path). In
this order:

1. banner; zat's settings read, completed from the input and checked, and the summary
   printed (settings.py): every verdict is zat's, before any cluster is involved;
2. the zat binary (--zat, or the one beside this command) and the output's temporary file
   ("~ZAT-dask.*.out" beside the output, so the final rename stays within one file system),
   sized to the whole output, with a DBF table's header area and new count;
3. the cluster (cluster.py): the scheduler at ADDRESS, or N local worker processes whose
   local directory is DIR (by default Dask's, the system's temporary directory);
4. sample, map and reduce (stages.py), each stage's time printed; the splitters go to every
   worker once, the pieces stay Dask's results, and each reduce works in its worker's local
   directory, so the shared file system carries the input once and the output once;
5. the temporary file renamed over the output in one step.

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
import math
import os
import signal
import sys
import tempfile
import time

from . import settings as zat_settings
from .order import choose_splitters
from .stages import counts_of, make_plan, map_range, piece_of, reduce_bucket, sample_keys
from .termination import (ABORTED, CREATE_FAILED, INVALID_ARGUMENT, OPEN_FAILED, READ_FAILED,
                          RENAME_FAILED, SUCCESS, TASK_FAILED, WRITE_FAILED, JobEnd, complain,
                          finish, from_os_error, say)

SAMPLE_PER_BUCKET = 200
SAMPLE_AT_LEAST = 4000
SAMPLE_SEED = 19937  # the sample's places: the same job samples the same records
RANGE_BYTES = 64 << 20  # a map task reads at most about this much, so larger inputs get more
WORK_PREFIX = "~ZAT-dask."

USAGE = """\
 ZAT-DASK [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
          [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS infile
     --scheduler       - Dask scheduler to use    (a local cluster)
     --workers         - workers to start or wait for (cores of this machine)
     --partitions      - buckets, one zat each    (2 per thread, or records / /B)
     --workdir         - a local cluster's local directory (the temporary directory)
     --zat             - the zat binary           (the one beside zat-dask)
     --keep-workdir    - keep each bucket's directory (removed)
     --connect-timeout - seconds to reach the scheduler and workers (30)
 ZAT-OPTIONS are zat's: /Rn | /Dname [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn]"""


class Options:
    """This command's own options."""

    def __init__(self):
        self.scheduler = None
        self.workers = None
        self.partitions = None
        self.workdir = None
        self.zat = None
        self.keep_workdir = False
        self.connect_timeout = 30.0


def _number(name, text, kind):
    try:
        value = kind(text)
    except ValueError:
        value = 0
    if not value > 0 or (kind is float and not math.isfinite(value)):
        raise JobEnd(INVALID_ARGUMENT, "", f"{name}: not a positive number: {text}")
    return value


def split_arguments(args):
    """(this command's Options, zat's arguments as bytes)."""
    options = Options()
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
            options.keep_workdir = True
            continue
        if name not in valued:
            raise JobEnd(INVALID_ARGUMENT, "", f"unknown option {arg}")
        if not has_value:
            if i == len(args):
                raise JobEnd(INVALID_ARGUMENT, "", f"{name} needs a value")
            value = args[i]
            i += 1
        if name == "--workers":
            options.workers = _number(name, value, int)
        elif name == "--partitions":
            options.partitions = _number(name, value, int)
        elif name == "--connect-timeout":
            options.connect_timeout = _number(name, value, float)
        else:
            setattr(options, name[2:].replace("-", "_"), value)
    return options, zat_args


def locate_zat(options, command):
    path = options.zat or os.path.join(os.path.dirname(os.path.abspath(command)), "zat")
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


class Job:
    def __init__(self):
        self.output_work = None
        self.cluster = None
        self.keep = False
        self.delivered = False

    def run(self, argv):
        options, zat_args = split_arguments(argv[1:])
        if not zat_args:
            say(USAGE)
            return SUCCESS
        s, input_name = zat_settings.parse_command_line(zat_args)
        source = zat_settings.prepare_input(s, input_name)
        zat_settings.print_settings(s, input_name)
        zat_settings.refuse_non_regular_target(s.output_name)
        zat = locate_zat(options, argv[0])
        self.keep = options.keep_workdir or s.debug_mode
        count = zat_settings.selected_records(s, source)
        local_directory = _local_directory(options)
        self._prepare_output(s, source, count)

        self.cluster = cluster = _open_cluster(options, local_directory)
        workers, threads = cluster.threads()
        partitions = choose_partitions(options, threads, count, s.records_in_buffer)
        say(f"* Scheduler:         {cluster.address}")
        say(f"* Dashboard:         {cluster.dashboard}")
        say(f"* Workers:           {workers} ({threads} threads)")
        say(f"* Partitions:        {partitions}")
        say(b"* Work directory:    " + _work_directory_line(options, local_directory))
        say()

        plan = make_plan(s, source, count, zat, self.output_work, self.keep)

        say("> Step 1 of 3: Sample keys...")
        t = time.monotonic()
        try:
            keys, ranks = sample_keys(plan, max(SAMPLE_AT_LEAST, SAMPLE_PER_BUCKET * partitions),
                                      SAMPLE_SEED)
        except OSError as error:
            raise from_os_error(error, READ_FAILED, input_name) from None
        splitters = choose_splitters(keys, ranks, partitions, count)
        say(f"> Sampled {len(keys)} keys, {len(splitters.keys)} splitters in "
            f"{time.monotonic() - t:.2f} s")

        ranges = max(1, min(count, max(threads, math.ceil(count * s.record_length / RANGE_BYTES))))
        say(f"> Step 2 of 3: Map {ranges} ranges into {partitions} buckets...")
        t = time.monotonic()
        shared_plan, shared_splitters = cluster.broadcast(plan), cluster.broadcast(splitters)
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
        at = source.data_offset if s.dbf_mode else 0
        for b in placed:
            offsets[b] = at
            at += sizes[b] * s.record_length
        holders = cluster.holders(maps)
        reduces = [cluster.submit(reduce_bucket, shared_plan, b, offsets[b],
                                  [cluster.submit(piece_of, m, b, near=h)
                                   for m, h, c in zip(maps, holders, counts) if c[b]])
                   for b in range(partitions) if sizes[b]]
        # Of the tasks, only the reduces are held from here on: Dask frees a map's result once
        # its pieces are taken, and a piece once its reduce is done, and computes them again
        # from the task graph if a lost worker held one that a reduce still needs. The plan
        # and the splitters stay held: they have no task to compute them again from.
        del maps
        reduced = cluster.gather(reduces)
        _failed(reduced)
        if sum(r["records"] for r in reduced) != count:
            raise JobEnd(TASK_FAILED, "", f"the buckets hold {sum(sizes)} of {count} records")
        say(f"> Sorted {len(reduces)} buckets in {time.monotonic() - t:.2f} s")
        say()

        zat_settings.refuse_non_regular_target(s.output_name)
        try:
            os.replace(self.output_work, s.output_name)
            self.output_work = None
            self.delivered = True  # an abort from now on changes nothing
        except OSError as error:
            raise from_os_error(error, RENAME_FAILED, s.output_name) from None
        return SUCCESS

    def _prepare_output(self, s, source, count):
        directory = os.path.dirname(os.fsdecode(s.output_name)) or "."
        try:
            fd, self.output_work = tempfile.mkstemp(prefix=WORK_PREFIX, suffix=".out",
                                                    dir=directory)
        except OSError as error:
            raise from_os_error(error, CREATE_FAILED, directory) from None
        try:
            header = source.header.with_count(count) if s.dbf_mode else b""
            os.write(fd, header)
            os.ftruncate(fd, len(header) + count * s.record_length)
        except OSError as error:
            raise from_os_error(error, WRITE_FAILED, self.output_work) from None
        finally:
            os.close(fd)

    def clean_up(self):
        """Removes what a job made and did not deliver; stops a local cluster."""
        if self.output_work is not None:
            try:
                os.remove(self.output_work)
            except OSError:
                pass  # only costs disk space
        if self.cluster is not None:
            self.cluster.close()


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


def _open_cluster(options, local_directory):
    from .cluster import Cluster  # Dask is loaded only for a job that gets this far
    workers = options.workers
    if options.scheduler is None and workers is None:
        workers = os.cpu_count() or 1
    return Cluster(options.scheduler, workers, options.connect_timeout, local_directory)


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    say("       Zatrix  release 2.00  on Dask")
    say("       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _terminate)
    job = Job()
    try:
        code = job.run(argv)
    except JobEnd as end:
        if end.reason is not None:
            complain(end.name, end.reason)
        code = end.code
    except KeyboardInterrupt:
        code = SUCCESS if job.delivered else ABORTED
    try:
        job.clean_up()
    except KeyboardInterrupt:
        code = ABORTED
    sys.stdout.flush()
    return finish(code, started)
