"""The driver of a zat-dask job, from the command line to the renamed output.

    zat-dask [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
             [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS INPUT

Arguments beginning with "--" are this command's; all others are zat's, with zat's meaning
(an argument beginning with "/" is an option, so an input is named by a relative path). In
this order:

1. banner; zat's settings read, completed from the input and checked, and the summary
   printed (settings.py): every verdict is zat's, before any cluster is involved;
2. the zat binary (--zat, or the one beside this command), the work directory (a new
   "~ZAT-dask.*" directory in DIR, by default the current directory) and the output's
   temporary file ("~ZAT-dask.*.out" beside the output, so the final rename stays within one
   file system), sized to the whole output, with a DBF table's header area and new count;
3. the cluster (cluster.py): the scheduler at ADDRESS, or N local worker processes;
4. sample, map and reduce (stages.py), each stage's time printed;
5. the temporary file renamed over the output in one step, the work directory removed.

A job that fails at any point removes the output's temporary file and the work directory
(unless --keep-workdir or /+), stops a local cluster, and ends with the code of the failure:
an older output stays as it was, and nothing is left under the output's name.

Example: 100,000 records of 100 bytes on 3 workers make 3 ranges and 3 buckets; about 4,000
sampled keys give 2 splitters, the map writes 9 pieces, and each reduce sorts about 33,000
records with zat and writes them at offset 0, 100 x |bucket 0| and 100 x (|bucket 0| +
|bucket 1|) of the output (in reverse order with /V).
"""

import math
import os
import shutil
import signal
import sys
import tempfile
import time

from . import settings as zat_settings
from .order import choose_splitters
from .stages import make_plan, map_range, reduce_bucket, sample_keys
from .termination import (ABORTED, CREATE_FAILED, INVALID_ARGUMENT, OPEN_FAILED, READ_FAILED,
                          RENAME_FAILED, SUCCESS, TASK_FAILED, WRITE_FAILED, JobEnd, complain,
                          finish, from_os_error, say)

SAMPLE_PER_BUCKET = 200
SAMPLE_AT_LEAST = 4000
RANGE_BYTES = 64 << 20  # a map task reads at most about this much, so larger inputs get more
WORK_PREFIX = "~ZAT-dask."

USAGE = """\
 ZAT-DASK [--scheduler ADDRESS] [--workers N] [--partitions P] [--workdir DIR]
          [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS] ZAT-OPTIONS infile
     --scheduler       - Dask scheduler to use    (a local cluster)
     --workers         - workers to start or wait for (cores of this machine)
     --partitions      - buckets, one zat each    (threads of the cluster)
     --workdir         - where the work directory goes (current directory)
     --zat             - the zat binary           (the one beside zat-dask)
     --keep-workdir    - keep the work directory  (removed)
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


class Job:
    def __init__(self):
        self.work_dir = None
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
        self._prepare_files(options, s, source, count)

        self.cluster = cluster = _open_cluster(options)
        workers, threads = cluster.threads()
        partitions = max(1, min(options.partitions or threads, count))
        say(f"* Scheduler:         {cluster.address}")
        say(f"* Dashboard:         {cluster.dashboard}")
        say(f"* Workers:           {workers} ({threads} threads)")
        say(f"* Partitions:        {partitions}")
        say(b"* Work directory:    " + os.fsencode(self.work_dir))
        say()

        plan = make_plan(s, source, None, partitions, os.path.abspath(self.work_dir), zat,
                         os.path.abspath(self.output_work))

        say("> Step 1 of 3: Sample keys...")
        t = time.monotonic()
        try:
            sample = sample_keys(plan, count, max(SAMPLE_AT_LEAST, SAMPLE_PER_BUCKET * partitions))
        except OSError as error:
            raise from_os_error(error, READ_FAILED, input_name) from None
        plan["splitters"] = choose_splitters(sample, partitions)
        say(f"> Sampled {len(sample)} keys, {len(plan['splitters'])} splitters in "
            f"{time.monotonic() - t:.2f} s")

        ranges = max(1, min(count, max(threads, math.ceil(count * s.record_length / RANGE_BYTES))))
        say(f"> Step 2 of 3: Map {ranges} ranges into {partitions} buckets...")
        t = time.monotonic()
        calls = [(plan, i, i * count // ranges, (i + 1) * count // ranges - i * count // ranges)
                 for i in range(ranges)] if count else []
        mapped = cluster.run(map_range, calls)
        _failed(mapped)
        sizes = [sum(m["counts"][b] for m in mapped) for b in range(partitions)]
        say(f"> Mapped {sum(sizes)} records in {time.monotonic() - t:.2f} s; buckets of "
            f"{min(sizes, default=0)} to {max(sizes, default=0)} records")

        say(f"> Step 3 of 3: Sort {partitions} buckets with zat...")
        t = time.monotonic()
        placed = list(range(partitions))
        if plan["descending"]:
            placed.reverse()
        offsets = {}
        at = source.data_offset if s.dbf_mode else 0
        for b in placed:
            offsets[b] = at
            at += sizes[b] * s.record_length
        calls = [(plan, b, [m["counts"][b] for m in mapped], offsets[b])
                 for b in range(partitions) if sizes[b]]
        reduced = cluster.run(reduce_bucket, calls)
        _failed(reduced)
        if sum(r["records"] for r in reduced) != count:
            raise JobEnd(TASK_FAILED, "", f"the buckets hold {sum(sizes)} of {count} records")
        say(f"> Sorted {len(calls)} buckets in {time.monotonic() - t:.2f} s")
        say()

        zat_settings.refuse_non_regular_target(s.output_name)
        try:
            os.replace(self.output_work, s.output_name)
            self.output_work = None
            self.delivered = True  # an abort from now on changes nothing
        except OSError as error:
            raise from_os_error(error, RENAME_FAILED, s.output_name) from None
        return SUCCESS

    def _prepare_files(self, options, s, source, count):
        parent = options.workdir or "."
        try:
            self.work_dir = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=parent)
            os.mkdir(os.path.join(self.work_dir, "pieces"))
        except OSError as error:
            raise from_os_error(error, CREATE_FAILED, parent) from None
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
        if self.work_dir is not None and not self.keep:
            shutil.rmtree(self.work_dir, ignore_errors=True)
        if self.cluster is not None:
            self.cluster.close()


def _open_cluster(options):
    from .cluster import Cluster  # Dask is loaded only for a job that gets this far
    workers = options.workers
    if options.scheduler is None and workers is None:
        workers = os.cpu_count() or 1
    return Cluster(options.scheduler, workers, options.connect_timeout)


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
