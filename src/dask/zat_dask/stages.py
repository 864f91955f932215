"""The three stages of a job: sample (on the client), map and reduce (tasks on the workers).

The input and the output's temporary file lie on a file system that every worker sees at
the same path (the plan's paths are absolute); nothing else of a job goes there. What passes
between the stages are Dask's task results, which Dask holds in the workers' memory, moves
between workers, spills to their local directories and computes again when a worker is lost:

- map(range i) reads records [first, first + count) of the selection in input order and
  returns their pieces, one numpy array of whole records for each bucket that gets any,
  each still in input order, and the records of each bucket;
- piece(i, b) takes one piece out of a map's result, so that a reduce depends on its own
  pieces only and Dask moves only those to its worker;
- reduce(bucket b) joins its pieces in range order (so a bucket's records are in input
  order) into a file in a fresh directory of its own attempt in its worker's local
  directory, sorts it there with `zat /P` and the job's options, and writes the sorted
  bucket into the output's temporary file at the byte offset the buckets before it take.

A task never raises for a failure that zat has a code for: it returns
{"failure": (code, name, reason)}, which the client reports as zat would (a full disk is not
retried, as zat does not retry). Anything else that goes wrong is an exception, which Dask
retries. Every task may run more than once, also at the same time, and any number of attempts
gives the same results and writes the same bytes at the same place. Whatever reads the input
opens it for reading only and checks on its descriptor, before and after it reads, that it
is the file the job began with (identity.py): a changed input is code 4, never a mix.

Example: 3 ranges and 2 buckets make 3 maps and up to 6 pieces; the reduce of bucket 1 gets
the pieces (0, 1), (1, 1) and (2, 1) in that order and writes its records after those of
bucket 0 (ascending) or at the start of the output (descending).
"""

import errno
import fcntl
import os
import shutil
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .identity import CHANGED, Identity, InputChanged, check, open_input
from .own_files import open_own_file
from .order import KeyOrder, Splitters, bucket_of, record_ranks
from .settings import Settings
from .termination import CREATE_FAILED, OPEN_FAILED, READ_FAILED, TASK_FAILED, WRITE_FAILED

READ_BYTES = 8 << 20  # bytes read per call of a map task, rounded down to whole records
BUCKET_PREFIX = "~ZAT-dask.bucket-"  # a reduce attempt's directory, in the local directory
LOCK_NAME = "attempt.lock"  # in it, locked while the attempt runs
_COPY_FALLBACK = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EBADF}
_DISK_FULL = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}

# A task's result: its values, or {"failure": (code, name, reason)} for a failure that zat has
# a code for. Plain dictionaries, so that Dask sends them as they are.
Result = Dict[str, Any]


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
    keep: bool              # keep each reduce's directory
    keep_in: Optional[str]  # where a kept one goes (a local cluster's work directory), or
                            # None: in the worker's local directory


def make_plan(settings: Settings, input_path: str, identity: Identity, zat: str,
              output_work: str, keep: bool, keep_in: Optional[str]) -> Plan:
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
                keep=keep,
                keep_in=keep_in)


def zat_arguments(plan: Plan) -> List[str]:
    """The command line of a bucket's zat: zat's own options for a bucket (the job's key,
    order and buffer, as zat-settings gave them), its output and its input."""
    return [plan.zat, *plan.bucket_options, "/Osorted.dat", "bucket.dat"]


def _failure(code: int, name: Union[str, bytes], reason: str) -> Result:
    return {"failure": (code, os.fsencode(name), reason)}


def _os_failure(error: OSError, code: int, name: Union[str, bytes]) -> Result:
    if error.errno in _DISK_FULL:
        code = WRITE_FAILED
    return _failure(code, name, os.strerror(error.errno) if error.errno else str(error))


def sample_keys(plan: Plan, wanted: int, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """Reads the keys of `wanted` records at random places of the selection (all of them when
    there are fewer); returns (keys, ranks) as `bucket_of` takes them. The places come from
    `seed`, so the same job samples the same records."""
    k = plan.key
    count = plan.records
    picks = min(count, wanted)
    if picks == count:
        places = np.arange(count, dtype=np.uint64)
    else:
        places = np.sort(np.random.default_rng(seed).choice(count, picks, replace=False))
    fd = open_input(plan.input, plan.identity)
    try:
        raw = [os.pread(fd, k.key_length, plan.first_byte + int(i) * k.record_length
                        + k.key_column) for i in places]
        check(fd, plan.identity)
    finally:
        os.close(fd)
    if any(len(key) != k.key_length for key in raw):
        raise OSError(errno.EIO, "unexpected end of file")
    keys = np.array([k.key_of(key) for key in raw], dtype=f"S{k.key_length}")
    return keys, record_ranks(places, count, plan.descending)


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


def map_range(plan: Plan, splitters: Splitters, first: int, count: int) -> Result:
    """Cuts one range into its pieces; returns {"counts": records per bucket, "pieces":
    {bucket: records}} or a failure."""
    length = plan.record_length
    partitions = len(splitters.keys) + 1
    try:
        fd = open_input(plan.input, plan.identity)
    except InputChanged:
        return _failure(READ_FAILED, plan.input_name, CHANGED)
    except OSError as error:
        return _os_failure(error, OPEN_FAILED, plan.input)
    try:
        data = _read_range(fd, plan, first, count)
        check(fd, plan.identity)  # not written to while it was read
    except InputChanged:
        return _failure(READ_FAILED, plan.input_name, CHANGED)
    except OSError as error:
        return _os_failure(error, READ_FAILED, plan.input)
    except EOFError:
        return _failure(READ_FAILED, plan.input, "unexpected end of file")
    finally:
        os.close(fd)
    ranks = record_ranks(np.arange(first, first + count, dtype=np.uint64), plan.records,
                         plan.descending)
    buckets = bucket_of(plan.key.keys(data), ranks, splitters)
    order = np.argsort(buckets, kind="stable")  # stable: input order within a bucket
    here = np.bincount(buckets, minlength=partitions)
    ends = np.cumsum(here)
    rows = np.frombuffer(data, dtype=np.uint8).reshape(count, length)
    # One array per piece, so that Dask can move, spill and free each one by itself.
    pieces = {int(b): rows[order[ends[b] - here[b]:ends[b]]].reshape(-1)
              for b in np.flatnonzero(here)}
    return {"counts": [int(c) for c in here], "pieces": pieces}


def counts_of(mapped: Result) -> Result:
    """A map's records per bucket, or its failure: the little the client needs of it."""
    return {"failure": mapped["failure"]} if "failure" in mapped else {"counts": mapped["counts"]}


def piece_of(mapped: Result, bucket: int) -> np.ndarray:
    return mapped["pieces"][bucket]


def copy_bytes(source: str, src_fd: int, target: str, dst_fd: int, count: int, src_offset: int,
               dst_offset: int) -> Optional[Result]:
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


def _zat_failure(bucket: int, result: "subprocess.CompletedProcess[bytes]") -> Result:
    """zat's own code and its report for a bucket that zat could not sort."""
    reason = result.stderr.decode("utf-8", "surrogateescape").strip() or "no message"
    code = result.returncode
    if not 1 <= code <= 12:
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


def reduce_bucket(plan: Plan, bucket: int, output_offset: int,
                  pieces: Sequence[np.ndarray]) -> Result:
    """Sorts one bucket with zat and writes it into the output; returns {"records": n,
    "seconds": s} or a failure. `pieces` are the bucket's records from each range that has
    any, in range order."""
    from distributed import get_worker  # on a worker, where Dask is loaded anyway

    started = time.monotonic()
    length = plan.record_length
    total = sum(piece.size for piece in pieces) // length
    worker = get_worker()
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
                for piece in pieces:
                    out.write(piece.data)
        except OSError as error:
            return _os_failure(error, WRITE_FAILED, joined)
        argv = zat_arguments(plan)
        processors = _processors_of(worker.state.nthreads)
        taskset = shutil.which("taskset")
        if processors is not None and taskset:
            argv = [taskset, "-c", ",".join(map(str, processors)), *argv]
        try:
            # An argument list, never a shell: names and options pass as they are.
            result = subprocess.run(argv, cwd=private, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        except OSError as error:
            return _os_failure(error, OPEN_FAILED, plan.zat)
        if result.returncode != 0:
            return _zat_failure(bucket, result)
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
        return failed or {"records": total, "seconds": time.monotonic() - started}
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
                 dask_worker: Any = None) -> Union[bool, Tuple[int, str, str]]:
    """What this worker needs for the job, checked before the map, on every worker at once:
    True, or (code, name, reason) for the first thing missing. The zat at the plan's path; the
    local directory writable; that zat of the client's release (run in a directory of its
    own there); the input readable; the output's temporary file writable; the open-file limit
    at least `files_needed`. The paths are the plan's."""
    import resource

    try:
        os.stat(zat)
    except OSError as error:
        return (OPEN_FAILED, zat, os.strerror(error.errno))
    if not os.path.isfile(zat) or not os.access(zat, os.X_OK):
        return (OPEN_FAILED, zat, "not executable")
    local = dask_worker.local_directory
    try:
        private = tempfile.mkdtemp(prefix=BUCKET_PREFIX + "check.", dir=local)
    except OSError as error:
        return (CREATE_FAILED, local, os.strerror(error.errno))
    try:
        found = zat_banner(zat, cwd=private)
    finally:
        shutil.rmtree(private, ignore_errors=True)
    if found != banner:
        return (TASK_FAILED, zat, "not the release of the client's zat: "
                + (found or b"it does not run").decode("utf-8", "replace").strip())
    for path, flags, code in ((input_path, os.O_RDONLY, OPEN_FAILED),
                              (output_work, os.O_WRONLY, CREATE_FAILED)):
        try:
            # Without blocking: a FIFO put at the input's path must not hold up the check.
            os.close(os.open(path, flags | os.O_NONBLOCK | os.O_NOCTTY))
        except OSError as error:
            return (code, path, os.strerror(error.errno))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < files_needed:
        return (TASK_FAILED, "", f"open-file limit {soft}, the job needs {files_needed}")
    return True
