"""The three stages of a job: sample (on the client), map and reduce (tasks on the workers).

Every path in a job's plan is absolute and lies on a file system that every worker sees at the
same path. A task never raises for a failure that zat has a code for: it returns
{"failure": (code, name, reason)}, which the client reports as zat would (a full disk is not
retried, as zat does not retry). Anything else that goes wrong is an exception, which Dask
retries; a lost worker's tasks are run again elsewhere by the scheduler. Both tasks may
therefore run more than once, also at the same time, and are written so that any number of
attempts leaves the same files:

- map(range i) reads records [first, first + count) of the selection in input order and
  writes, for each bucket b, the piece "pieces/range-i.bucket-b": its records of bucket b,
  still in input order. Each piece is written under a name of its own attempt and then
  renamed over the final name, so a reader sees a whole piece of some attempt, and all
  attempts write the same bytes.
- reduce(bucket b) joins the pieces of b in range order (so equal keys, which all share b,
  are in input order), sorts them with `zat /P` and the job's options in a fresh private
  directory of its own attempt, and writes the sorted bucket into the output's temporary file
  at the byte offset the buckets before it take. Pieces are only read, and the output's bytes
  of bucket b are the same from every attempt.

Example: 3 ranges and 2 buckets make 6 pieces; bucket 1 joins range-0.bucket-1,
range-1.bucket-1 and range-2.bucket-1, and lands after the records of bucket 0 (ascending)
or at the start of the output (descending).
"""

import errno
import os
import shutil
import subprocess
import tempfile

import numpy as np

from .order import KeyOrder, bucket_of
from .termination import CREATE_FAILED, OPEN_FAILED, READ_FAILED, TASK_FAILED, WRITE_FAILED

READ_BYTES = 8 << 20  # records read per step of a map task, rounded down to whole records
_COPY_FALLBACK = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EBADF}
_DISK_FULL = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}


def make_plan(settings, source, splitters, partitions, work_dir, zat, output_work):
    """What every task of a job needs to know, as plain data (Dask sends it with each task
    without needing this package on the workers)."""
    return {
        "input": os.path.abspath(os.fsdecode(source.name)),
        "first_byte": source.data_offset + settings.start_record * settings.record_length,
        "record_length": settings.record_length,
        "key": (settings.record_length, settings.key_column, settings.key_length,
                settings.ignore_case != 0),
        "splitters": splitters,
        "partitions": partitions,
        "records_in_buffer": settings.records_in_buffer,
        "descending": settings.direction <= 0,
        "work_dir": work_dir,
        "zat": zat,
        "output_work": output_work,  # the output's temporary file, renamed when complete
    }


def key_order(plan):
    return KeyOrder(*plan["key"])


def piece_path(plan, range_index, bucket):
    return os.path.join(plan["work_dir"], "pieces", f"range-{range_index:05d}.bucket-{bucket:05d}")


def zat_arguments(plan):
    """zat's options for a bucket: the job's key, order and buffer; the bucket is a plain
    record file that holds just the selected records, so no /S, /T or /D."""
    record_length, key_column, key_length, folded = plan["key"]
    argv = [plan["zat"], "/P", f"/R{record_length}", f"/C{key_column}", f"/L{key_length}",
            f"/B{plan['records_in_buffer']}"]
    if folded:
        argv.append("/I")
    if plan["descending"]:
        argv.append("/V")
    return argv + ["/Osorted.dat", "bucket.dat"]


def _failure(code, name, reason):
    return {"failure": (code, os.fsencode(name), reason)}


def _os_failure(error, code, name):
    if error.errno in _DISK_FULL:
        code = WRITE_FAILED
    return _failure(code, name, os.strerror(error.errno) if error.errno else str(error))


def sample_keys(plan, count, wanted):
    """Reads `wanted` keys spread evenly over the `count` selected records (all of them when
    there are fewer), as an array of comparable keys."""
    k = key_order(plan)
    picks = min(count, wanted)
    indexes = [i * count // picks for i in range(picks)]
    fd = os.open(plan["input"], os.O_RDONLY)
    try:
        raw = [os.pread(fd, k.key_length, plan["first_byte"] + i * k.record_length + k.key_column)
               for i in indexes]
    finally:
        os.close(fd)
    if any(len(key) != k.key_length for key in raw):
        raise OSError(errno.EIO, "unexpected end of file")
    return np.array([k.key_of(key) for key in raw], dtype=f"S{k.key_length}")


def map_range(plan, range_index, first, count):
    """Writes the pieces of one range; returns {"counts": records per bucket} or a failure."""
    length = plan["record_length"]
    partitions = plan["partitions"]
    keys = key_order(plan)
    step = max(1, READ_BYTES // length)
    attempt = f".{os.getpid()}.{os.urandom(4).hex()}"
    names = [piece_path(plan, range_index, b) for b in range(partitions)]
    counts = np.zeros(partitions, dtype=np.int64)
    files = []
    try:
        fd = os.open(plan["input"], os.O_RDONLY)
    except OSError as error:
        return _os_failure(error, OPEN_FAILED, plan["input"])
    try:
        for name in names:
            try:
                files.append(open(name + attempt, "wb"))
            except OSError as error:
                return _os_failure(error, CREATE_FAILED, name)
        done = 0
        while done < count:
            n = min(step, count - done)
            offset = plan["first_byte"] + (first + done) * length
            try:
                data = os.pread(fd, n * length, offset)
            except OSError as error:
                return _os_failure(error, READ_FAILED, plan["input"])
            if len(data) != n * length:
                return _failure(READ_FAILED, plan["input"], "unexpected end of file")
            buckets = bucket_of(keys.keys(data), plan["splitters"])
            order = np.argsort(buckets, kind="stable")  # stable: input order within a bucket
            rows = np.frombuffer(data, dtype=np.uint8).reshape(n, length)[order]
            here = np.bincount(buckets, minlength=partitions)
            ends = np.cumsum(here)
            for b in np.flatnonzero(here):
                try:
                    files[b].write(rows[ends[b] - here[b]:ends[b]].data)
                except OSError as error:
                    return _os_failure(error, WRITE_FAILED, names[b])
            counts += here
            done += n
        for b, f in enumerate(files):
            try:
                f.close()
                os.replace(names[b] + attempt, names[b])
            except OSError as error:
                return _os_failure(error, WRITE_FAILED, names[b])
        return {"counts": [int(c) for c in counts]}
    finally:
        os.close(fd)
        for f in files:
            f.close()
        for name in names:
            try:
                os.remove(name + attempt)
            except FileNotFoundError:
                pass


def copy_bytes(source, src_fd, target, dst_fd, count, src_offset, dst_offset):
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


def _zat_failure(bucket, result):
    """zat's own code and its report for a bucket that zat could not sort."""
    reason = result.stderr.decode("utf-8", "surrogateescape").strip() or "no message"
    code = result.returncode
    if not 1 <= code <= 12:
        code = TASK_FAILED
        reason = f"zat ended with status {result.returncode}: {reason}"
    return _failure(code, f"bucket {bucket}", reason)


def reduce_bucket(plan, bucket, piece_counts, output_offset):
    """Sorts one bucket with zat and writes it into the output; returns {"records": n} or a
    failure. `piece_counts` are the records of each range's piece of this bucket."""
    length = plan["record_length"]
    total = sum(piece_counts)
    if total == 0:
        return {"records": 0}
    private = tempfile.mkdtemp(prefix=f"bucket-{bucket:05d}.", dir=plan["work_dir"])
    joined = os.path.join(private, "bucket.dat")
    try:
        with open(joined, "wb") as out:
            at = 0
            for range_index, records in enumerate(piece_counts):
                if records == 0:
                    continue
                piece = piece_path(plan, range_index, bucket)
                with open(piece, "rb") as src:
                    failed = copy_bytes(piece, src.fileno(), joined, out.fileno(),
                                        records * length, 0, at)
                if failed:
                    return failed
                at += records * length
        try:
            # An argument list, never a shell: names and options pass as they are.
            result = subprocess.run(zat_arguments(plan), cwd=private, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        except OSError as error:
            return _os_failure(error, OPEN_FAILED, plan["zat"])
        if result.returncode != 0:
            return _zat_failure(bucket, result)
        sorted_path = os.path.join(private, "sorted.dat")
        if os.path.getsize(sorted_path) != total * length:
            return _failure(TASK_FAILED, sorted_path, f"zat wrote {os.path.getsize(sorted_path)}"
                            f" bytes for {total} records")
        out_fd = os.open(plan["output_work"], os.O_WRONLY)
        try:
            with open(sorted_path, "rb") as src:
                failed = copy_bytes(sorted_path, src.fileno(), plan["output_work"], out_fd,
                                    total * length, 0, output_offset)
        finally:
            os.close(out_fd)
        return failed or {"records": total}
    except OSError as error:
        return _os_failure(error, WRITE_FAILED, getattr(error, "filename", None) or private)
    finally:
        shutil.rmtree(private, ignore_errors=True)
