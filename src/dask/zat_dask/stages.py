"""The tasks of a job, run on the workers: sample, map, (combine,) reduce; graph.py puts
them together.

The input and the output's temporary file lie on a file system that every worker sees at
the same path (the plan's paths are absolute); nothing else of a job goes there. What passes
between the tasks are Dask's task results, which Dask holds in the workers' memory, moves
between workers, spills to their local directories and computes again when a worker is lost:

- sample_keys reads runs of consecutive records, one read each, and returns their keys
  and ranks; splitters_of cuts all of them into the job's splitters;
- map_range(range i) reads records [first, first + count) of the selection in input order and
  returns its pieces, one numpy array of whole records for each group of buckets (a bucket
  each in one stage), each in bucket order and, within a bucket, in input order, and the
  records of each bucket; piece_of takes one piece out of it, so that a task depends on its
  own pieces only and Dask moves only those to its worker;
- in two stages, combine joins the pieces of one group from consecutive ranges and cuts them
  into the group's buckets; part_of takes one bucket's part out of it;
- layout_of sums the maps' counts into every bucket's size and byte offset in the output;
- reduce_bucket joins its pieces (or parts) in range order (so a bucket's records are in
  input order) into a file in a fresh directory of its own attempt in its worker's local
  directory, sorts it there with zat and the job's options, and writes the sorted bucket into
  the output's temporary file at its offset.

A task never raises for a failure that zat has a code for: it returns a `Failure` (code, name,
reason), which the tasks after it pass on and the client reports as
zat would (a full disk is not retried, as zat does not retry). Anything else that goes wrong
is an exception, which Dask retries. Every task may run more than once, also at the same
time, and any number of attempts gives the same results and writes the same bytes at the same
place. Whatever reads the input opens it for reading only and checks on its descriptor,
before and after it reads, that it is the file the job began with (identity.py): a changed
input is code 4, never a mix.

Example: 3 ranges and 2 buckets in one stage make 3 maps and 6 pieces; the reduce of bucket 1
gets the pieces (0, 1), (1, 1) and (2, 1) in that order and writes its records after those of
bucket 0 (ascending) or at the start of the output (descending).
"""

import errno
import fcntl
import os
import pickle
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .identity import CHANGED, Identity, InputChanged, check, open_input
from .own_files import open_own_file
from .order import KeyOrder, Splitters, bucket_of, choose_splitters, record_ranks
from .settings import Settings
from .termination import CREATE_FAILED, OPEN_FAILED, READ_FAILED, TASK_FAILED, WRITE_FAILED, \
    Failure

READ_BYTES = 8 << 20  # bytes read per call of a map task, rounded down to whole records
BUCKET_PREFIX = "~ZAT-dask.bucket-"  # a reduce attempt's directory, in the local directory
LOCK_NAME = "attempt.lock"  # in it, locked while the attempt runs
STARTED_TOPIC = "zat-dask-reduce-started"  # the worker's event when a reduce attempt runs
ATTEMPT_POLL = 1.0  # seconds between a reduce attempt's looks at whether it is still wanted
_COPY_FALLBACK = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EBADF}
_DISK_FULL = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}

# A task's values: plain dictionaries, so that Dask sends them as they are; or, for a failure
# that zat has a code for, a Failure in their place.
Values = Dict[str, Any]
Result = Union[Values, Failure]


@dataclass(frozen=True)
class Plan:
    """What every task of a job needs to know; shared by the tasks (`Cluster.share`)."""

    input: str              # absolute, on the shared file system
    input_name: bytes       # as given, for the reports
    identity: Identity      # of the input, when the job began
    first_byte: int         # of the first selected record
    records: int            # selected
    record_length: int
    key: KeyOrder
    bucket_options: Tuple[str, ...]  # zat's options for a bucket (zat-settings)
    descending: bool
    zat: str
    output_work: str        # the output's temporary file, renamed when complete
    output_offset: int      # of its first record: a DBF table's header length
    keep: bool              # keep each reduce's directory
    keep_in: Optional[str]  # where a kept one goes (a local cluster's work directory), or
                            # None: in the worker's local directory
    zat_codes: Tuple[int, ...]  # the codes of zat's failures, which a bucket's zat reports as
                                # they are; any other status is a failed task


def make_plan(settings: Settings, input_path: str, identity: Identity, zat: str,
              output_work: str, keep: bool, keep_in: Optional[str],
              zat_codes: Sequence[int]) -> Plan:
    return Plan(input=input_path,
                input_name=settings.input,
                identity=identity,
                first_byte=settings.first_byte,
                records=settings.selected,
                record_length=settings.record_length,
                key=KeyOrder(settings.record_length, settings.key_column, settings.key_length,
                             settings.rank_map),
                bucket_options=settings.bucket_options,
                descending=settings.descending,
                zat=zat,
                output_work=os.path.abspath(output_work),
                output_offset=settings.data_offset if settings.dbf else 0,
                keep=keep,
                keep_in=keep_in,
                zat_codes=tuple(zat_codes))


def zat_arguments(plan: Plan) -> List[str]:
    """The command line of a bucket's zat: zat's own options for a bucket (the job's key,
    order and buffer, as zat-settings gave them), its output and its input."""
    return [plan.zat, *plan.bucket_options, "/Osorted.dat", "bucket.dat"]


def _failure(code: int, name: Union[str, bytes], reason: str) -> Failure:
    return Failure(code, os.fsencode(name), reason)


def _os_failure(error: OSError, code: int, name: Union[str, bytes]) -> Failure:
    if error.errno in _DISK_FULL:
        code = WRITE_FAILED
    return _failure(code, name, os.strerror(error.errno) if error.errno else str(error))


def value_of(data: bytes) -> Any:
    """The plan, unpickled on each worker that runs a task of the job."""
    return pickle.loads(data)


def sample_keys(plan: Plan, windows: np.ndarray) -> Result:
    """The keys and ranks of the records in `windows` ((first, count) runs of consecutive
    records of the selection), each run read with one call: as `bucket_of` takes them, or a
    failure."""
    k = plan.key
    read = _read_checked(plan, [(int(first), int(count)) for first, count in windows])
    if isinstance(read, Failure):
        return read
    if not read:
        return {"keys": np.array([], dtype=f"S{k.key_length}"),
                "ranks": np.array([], dtype=np.uint64)}
    places = [np.arange(first, first + count, dtype=np.uint64) for first, count in windows]
    return {"keys": np.concatenate([k.keys(data) for data in read]),
            "ranks": record_ranks(np.concatenate(places), plan.records, plan.descending)}


def splitters_of(samples: Sequence[Result], buckets: int,
                 span: int) -> Union[Splitters, Failure]:
    """The splitters of `buckets` buckets from the sample tasks' results, or a failure."""
    values: List[Values] = []
    for sample in samples:
        if isinstance(sample, Failure):
            return sample
        values.append(sample)
    keys = np.concatenate([s["keys"] for s in values])
    ranks = np.concatenate([s["ranks"] for s in values])
    return choose_splitters(keys, ranks, buckets, span)


def _read_range(fd: int, plan: Plan, first: int, count: int) -> bytearray:
    """Records [first, first + count) of the selection, as one bytearray."""
    length = plan.record_length
    data = bytearray(count * length)
    view = memoryview(data)
    step = max(1, READ_BYTES // length) * length
    done = 0
    while done < len(data):
        n = os.preadv(fd, [view[done:done + step]], plan.first_byte + first * length + done)
        if n == 0:
            raise EOFError
        done += n
    return data


def _read_checked(plan: Plan,
                  ranges: Sequence[Tuple[int, int]]) -> Union[List[bytearray], Failure]:
    """Each (first, count) range of the selection, read on one descriptor of the input that is
    checked to be the job's file when it is opened and after the last read; or a failure."""
    try:
        fd = open_input(plan.input, plan.identity)
    except InputChanged:
        return _failure(READ_FAILED, plan.input_name, CHANGED)
    except OSError as error:
        return _os_failure(error, OPEN_FAILED, plan.input)
    try:
        read = [_read_range(fd, plan, first, count) for first, count in ranges]
        check(fd, plan.identity)  # not written to while it was read
        return read
    except InputChanged:
        return _failure(READ_FAILED, plan.input_name, CHANGED)
    except OSError as error:
        return _os_failure(error, READ_FAILED, plan.input)
    except EOFError:
        return _failure(READ_FAILED, plan.input, "unexpected end of file")
    finally:
        os.close(fd)


def map_range(plan: Plan, splitters: Union[Splitters, Failure], first: int, count: int,
              groups: int, per_group: int) -> Result:
    """Cuts one range into its pieces, one for each group of `per_group` consecutive buckets
    (0: one bucket a group, in one stage); returns {"counts": records per bucket, "pieces":
    {group: records}} or a failure. A piece holds its records in bucket order and, within a
    bucket, in input order; in two stages it comes with its records per bucket."""
    if isinstance(splitters, Failure):  # the sample's
        return splitters
    length = plan.record_length
    partitions = len(splitters.keys) + 1
    read = _read_checked(plan, [(first, count)])
    if isinstance(read, Failure):
        return read
    (data,) = read
    ranks = record_ranks(np.arange(first, first + count, dtype=np.uint64), plan.records,
                         plan.descending)
    buckets = bucket_of(plan.key.keys(data), ranks, splitters)
    # Stable, for input order within a bucket; on 16-bit numbers numpy sorts by radix.
    order = np.argsort(buckets.astype(np.uint16 if partitions <= 1 << 16 else np.uint32),
                       kind="stable")
    here = np.bincount(buckets, minlength=partitions)
    ends = np.cumsum(here)
    rows = np.frombuffer(data, dtype=np.uint8).reshape(count, length)
    size = per_group or 1
    pieces: Dict[int, Any] = {}
    # One array per piece, so that Dask can move, spill and free each one by itself.
    for g in range(groups):
        lo, hi = g * size, min(partitions, (g + 1) * size)
        start, end = int(ends[lo] - here[lo]), int(ends[hi - 1])
        records = np.take(rows, order[start:end], axis=0).reshape(-1)
        pieces[g] = (records, here[lo:hi].copy()) if per_group else records
    return {"counts": here, "pieces": pieces}


def counts_of(mapped: Result) -> Result:
    """A map's records per bucket, or its failure: the little the layout needs of it."""
    return mapped if isinstance(mapped, Failure) else {"counts": mapped["counts"]}


def piece_of(mapped: Result, group: int) -> Any:
    return None if isinstance(mapped, Failure) else mapped["pieces"][group]


def combine(pieces: Sequence[Optional[Tuple[np.ndarray, np.ndarray]]], members: int,
            record_length: int) -> List[Optional[np.ndarray]]:
    """The second stage: the pieces of one group from consecutive ranges, in range order, cut
    into the group's `members` buckets; a list of one array of records per bucket."""
    if any(p is None for p in pieces):
        return [None] * members
    whole = [p for p in pieces if p is not None]
    bounds = [np.concatenate(([0], np.cumsum(counts))) * record_length for _, counts in whole]
    return [np.concatenate([records[at[h]:at[h + 1]] for (records, _), at in zip(whole, bounds)])
            for h in range(members)]


def part_of(combined: List[Optional[np.ndarray]], h: int) -> Optional[np.ndarray]:
    return combined[h]


def layout_of(plan: Plan, counts: Sequence[Result]) -> Result:
    """Every bucket's records and the byte offset of its place in the output (the buckets in
    reverse order with /V), from the maps' counts; or the first failure."""
    values: List[Values] = []
    for c in counts:
        if isinstance(c, Failure):
            return c
        values.append(c)
    sizes = np.sum([c["counts"] for c in values], axis=0, dtype=np.int64)
    placed = sizes[::-1] if plan.descending else sizes
    before = np.concatenate(([0], np.cumsum(placed)[:-1])) * plan.record_length
    offsets = before[::-1] if plan.descending else before
    return {"sizes": sizes, "offsets": offsets + plan.output_offset}


def copy_bytes(source: str, src_fd: int, target: str, dst_fd: int, count: int, src_offset: int,
               dst_offset: int) -> Optional[Failure]:
    """Copies `count` bytes between two files at the given offsets, inside the kernel where it
    can; returns None or a failure (code 5 for the target when the disk is full, 4 otherwise)."""
    try:
        while count > 0:
            try:
                n = os.copy_file_range(src_fd, dst_fd, min(count, 1 << 30), src_offset,
                                       dst_offset)
            except OSError as error:
                if error.errno not in _COPY_FALLBACK:
                    raise
                n = os.pwrite(dst_fd, os.pread(src_fd, min(count, 8 << 20), src_offset),
                              dst_offset)
            if n == 0:
                return _failure(READ_FAILED, source, "unexpected end of file")
            count -= n
            src_offset += n
            dst_offset += n
    except OSError as error:
        if error.errno in _DISK_FULL:
            return _failure(WRITE_FAILED, target, os.strerror(error.errno))
        return _os_failure(error, READ_FAILED, source)
    return None


def _zat_failure(plan: Plan, bucket: int,
                 result: "subprocess.CompletedProcess[bytes]") -> Failure:
    """zat's own code and its report for a bucket that zat could not sort."""
    reason = result.stderr.decode("utf-8", "surrogateescape").strip() or "no message"
    code = result.returncode
    if code not in plan.zat_codes:
        code = TASK_FAILED
        reason = f"zat ended with status {result.returncode}: {reason}"
    return _failure(code, f"bucket {bucket}", reason)


def _processors_of(threads: int) -> Optional[List[int]]:
    """The processors a bucket's zat may use: as many of this worker's own as it has threads,
    a window of them that differs from worker to worker on one node, so that zat plans its
    threads for its share of the node and not for all of it. None: all of them."""
    allowed = sorted(os.sched_getaffinity(0))
    if threads >= len(allowed):
        return None
    start = os.getpid() * threads % len(allowed)
    return [allowed[(start + i) % len(allowed)] for i in range(threads)]


def held_lock(path: str) -> Optional[int]:
    """An open descriptor of `path` (created) holding an exclusive lock on it, or None when
    another process holds one; the lock lasts as long as the descriptor, and so the process."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def remove_dead_attempts(local: str) -> None:
    """Removes the directories of reduce attempts whose process has gone (a worker killed in a
    reduce): their lock file is there and nobody holds it. A directory kept on purpose
    (--keep-workdir, /+) has no lock file and stays. Only directories of this process's user
    with a lock file that is a regular file of that user are looked at: a local directory in
    a shared place may hold anyone's names."""
    try:
        names = [n for n in os.listdir(local) if n.startswith(BUCKET_PREFIX)]
    except OSError:
        return
    for name in names:
        directory = os.path.join(local, name)
        try:
            info = os.lstat(directory)
        except OSError:
            continue
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
            continue
        fd = open_own_file(os.path.join(directory, LOCK_NAME), os.O_RDWR)
        if fd is None:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # a running attempt
        finally:
            os.close(fd)
        shutil.rmtree(directory, ignore_errors=True)


def _run_zat(argv: List[str], cwd: str,
             worker: Any) -> Optional["subprocess.CompletedProcess[bytes]"]:
    """Runs a bucket's zat to its end, or None once its attempt is no longer wanted (the
    client took another attempt's result, or the worker closes): zat is killed then, also a
    zat that stopped, so that the worker's thread is free again. Looked at every
    `ATTEMPT_POLL` seconds."""
    key = worker.get_current_task()
    # An argument list, never a shell: names and options pass as they are. A process group
    # of its own, so that a kill ends whatever it started too.
    process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    with process:
        while True:
            try:
                out, err = process.communicate(timeout=ATTEMPT_POLL)
                return subprocess.CompletedProcess(argv, process.returncode, out, err)
            except subprocess.TimeoutExpired:
                pass
            task = worker.state.tasks.get(key)
            if task is None or task.state == "cancelled" or \
                    worker.status.name not in ("running", "paused", "closing_gracefully"):
                os.killpg(process.pid, signal.SIGKILL)  # a stopped process ends too
                process.wait()
                return None


def reduce_bucket(plan: Plan, bucket: int, layout: Result,
                  pieces: Sequence[Optional[np.ndarray]]) -> Result:
    """Sorts one bucket with zat and writes it into the output at its place in `layout`;
    returns {"records": n, "seconds": s, "kept": its directory when kept, else None} or a
    failure. `pieces` are the bucket's records from
    each range (or combiner), in range order. The worker first says that the attempt runs, so
    that the client counts its time from then, not from when it was queued."""
    from distributed import get_worker  # on a worker, where Dask is loaded anyway

    started = time.monotonic()
    if isinstance(layout, Failure):
        return layout
    present = [piece for piece in pieces if piece is not None]
    if len(present) < len(pieces):  # the map's failure, which the layout reports
        return _failure(TASK_FAILED, f"bucket {bucket}", "a piece of it failed")
    length = plan.record_length
    total = sum(piece.size for piece in present) // length
    if total == 0:
        return {"records": 0, "seconds": 0.0}
    worker = get_worker()
    # The key as a string: a tuple would come to the scheduler as a list.
    worker.log_event(STARTED_TOPIC, {"key": str(worker.get_current_task()),
                                     "worker": worker.address})
    output_offset = int(layout["offsets"][bucket])
    local = plan.keep_in if plan.keep and plan.keep_in else worker.local_directory
    remove_dead_attempts(local)
    try:
        private = tempfile.mkdtemp(prefix=f"{BUCKET_PREFIX}{bucket:05d}.", dir=local)
        lock = held_lock(os.path.join(private, LOCK_NAME))
    except OSError as error:
        return _os_failure(error, CREATE_FAILED, local)
    joined = os.path.join(private, "bucket.dat")
    try:
        try:
            with open(joined, "wb") as out:
                for piece in present:
                    out.write(piece.data)
        except OSError as error:
            return _os_failure(error, WRITE_FAILED, joined)
        argv = zat_arguments(plan)
        processors = _processors_of(worker.state.nthreads)
        taskset = shutil.which("taskset")
        if processors is not None and taskset:
            argv = [taskset, "-c", ",".join(map(str, processors)), *argv]
        try:
            result = _run_zat(argv, private, worker)
        except OSError as error:
            return _os_failure(error, OPEN_FAILED, plan.zat)
        if result is None:  # nobody wants this attempt any more
            return _failure(TASK_FAILED, f"bucket {bucket}", "attempt cancelled")
        if result.returncode != 0:
            return _zat_failure(plan, bucket, result)
        sorted_path = os.path.join(private, "sorted.dat")
        if os.path.getsize(sorted_path) != total * length:
            return _failure(TASK_FAILED, sorted_path, f"zat wrote {os.path.getsize(sorted_path)}"
                            f" bytes for {total} records")
        # Never created here: once the job has ended and removed it, a late attempt fails.
        out_fd = os.open(plan.output_work, os.O_WRONLY)
        try:
            with open(sorted_path, "rb") as src:
                failed = copy_bytes(sorted_path, src.fileno(), plan.output_work, out_fd,
                                    total * length, 0, output_offset)
        finally:
            os.close(out_fd)
        return failed or {"records": total, "seconds": time.monotonic() - started,
                          "kept": private if plan.keep else None}
    except OSError as error:
        return _os_failure(error, WRITE_FAILED, getattr(error, "filename", None) or private)
    finally:
        if plan.keep:
            os.remove(os.path.join(private, LOCK_NAME))  # kept on purpose: never a leftover
        else:
            shutil.rmtree(private, ignore_errors=True)
        if lock is not None:
            os.close(lock)


def zat_banner(zat: str, cwd: Optional[str] = None) -> Optional[bytes]:
    """The first line zat prints without arguments (its release), or None when it cannot be
    run."""
    try:
        result = subprocess.run([zat], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=60, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    return result.stdout.split(b"\n", 1)[0]


def check_worker(zat: str, input_path: str, output_work: str, banner: bytes, files_needed: int,
                 dask_worker: Any = None) -> Union[bool, Failure]:
    """What this worker needs for the job, checked before the map, on every worker at once:
    True, or the Failure of the first thing missing. The zat at the plan's path; the
    local directory writable; that zat of the client's release (run in a directory of its
    own there); the input readable; the output's temporary file writable; the open-file limit
    at least `files_needed`. The paths are the plan's."""
    import resource

    try:
        os.stat(zat)
    except OSError as error:
        return _failure(OPEN_FAILED, zat, os.strerror(error.errno))
    if not os.path.isfile(zat) or not os.access(zat, os.X_OK):
        return _failure(OPEN_FAILED, zat, "not executable")
    local = dask_worker.local_directory
    try:
        private = tempfile.mkdtemp(prefix=BUCKET_PREFIX + "check.", dir=local)
    except OSError as error:
        return _failure(CREATE_FAILED, local, os.strerror(error.errno))
    try:
        found = zat_banner(zat, cwd=private)
    finally:
        shutil.rmtree(private, ignore_errors=True)
    if found != banner:
        return _failure(TASK_FAILED, zat, "not the release of the client's zat: "
                + (found or b"it does not run").decode("utf-8", "replace").strip())
    for path, flags, code in ((input_path, os.O_RDONLY, OPEN_FAILED),
                              (output_work, os.O_WRONLY, CREATE_FAILED)):
        try:
            # Without blocking: a FIFO put at the input's path must not hold up the check.
            os.close(os.open(path, flags | os.O_NONBLOCK | os.O_NOCTTY))
        except OSError as error:
            return _failure(code, path, os.strerror(error.errno))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < files_needed:
        return _failure(TASK_FAILED, "", f"open-file limit {soft}, the job needs {files_needed}")
    return True
