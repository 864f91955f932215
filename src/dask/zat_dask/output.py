"""The output's temporary file: made beside the output, locked while its job runs, renamed
over the output once every bucket is in it, removed otherwise.

"~ZAT-dask.*.out" lies beside the output, so the final rename stays within one file system;
the job holds an exclusive lock on it from its creation to its end, which tells a later job
that it is not a leftover. Its space is reserved for the whole output before the cluster
works (with a DBF table's header area and new count in front), so a disk too small is code 5
before the map. With the Dask log, "~ZAT-dask.*.log" beside it gets descriptor 2; it is kept
with /+ and removed with the temporary file otherwise. The log is made new, never opened
through a symbolic link or on top of anything: a name already taken (a planted link, a file)
gives both files new names.

Order of calls: `OutputWork.prepare`, then `deliver` (the rename, after which a signal
changes nothing) or `discard`; `release` last, once the cluster has stopped writing to the
log. Leftovers of dead jobs (`remove_dead_jobs`) are removed before a job makes its own: only
regular files of the job's own user, whose lock nobody holds (own_files.py).

Example: a job with /Osorted.dat in the directory "data" makes data/~ZAT-dask.k3x9.out (and
data/~ZAT-dask.k3x9.log), writes every bucket into the first file and renames it to
data/sorted.dat.
"""

import errno
import fcntl
import os
import stat
import tempfile
from typing import Optional

from .own_files import open_own_file, remove_own_file
from .settings import Settings
from .termination import CREATE_FAILED, READ_FAILED, RENAME_FAILED, WRITE_FAILED, Console, \
    JobEnd, from_os_error

WORK_PREFIX = "~ZAT-dask."
NAME_TRIES = 100  # pairs of names drawn for the temporary output and its log


def remove_dead_jobs(directory: str) -> None:
    """Removes the temporary outputs (and Dask logs) of zat-dask jobs in `directory` that are
    no longer running: a running job holds a lock on its temporary output. Only regular files
    of this process's user are looked at or removed (own_files.py)."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if not (name.startswith(WORK_PREFIX) and name.endswith(".out")):
            continue
        path = os.path.join(directory, name)
        fd = open_own_file(path, os.O_RDONLY)
        if fd is None:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue  # a running job's
        try:
            remove_own_file(path, fd)
            remove_own_file(path[:-len(".out")] + ".log")
        finally:
            os.close(fd)


class OutputWork:
    """A job's temporary output and its Dask log; empty until `prepare`."""

    def __init__(self) -> None:
        self.path: Optional[str] = None  # the temporary output, until delivered or removed
        self.lock: Optional[int] = None  # its descriptor, holding the lock
        self.log: Optional[str] = None   # the Dask log, when standard error goes there

    def prepare(self, s: Settings, count: int, console: Console) -> str:
        """Makes the temporary output beside `s.output` for `count` records, and the Dask log
        when the console sends its errors to one; returns the temporary output's path."""
        directory = os.path.dirname(os.fsdecode(s.output)) or "."
        remove_dead_jobs(directory)
        for _ in range(NAME_TRIES):
            try:
                fd, path = tempfile.mkstemp(prefix=WORK_PREFIX, suffix=".out", dir=directory)
            except OSError as error:
                raise from_os_error(error, CREATE_FAILED, directory) from None
            self.path = path
            self.lock = fd  # held until the job ends: it tells the next job we are running
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if not console.log_errors:
                break
            log = path[:-len(".out")] + ".log"
            try:
                console.send_errors_to(log)
                self.log = log
                break
            except FileExistsError:
                self.discard()  # the log's name is taken: both get new names
                self.release(keep_log=True)
            except OSError as error:
                raise from_os_error(error, CREATE_FAILED, log) from None
        else:
            raise JobEnd(CREATE_FAILED, directory, "no free name for the Dask log")
        try:
            header = bytearray()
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
            raise from_os_error(error, WRITE_FAILED, path) from None
        return path

    def deliver(self, output: bytes) -> None:
        """Renames the temporary output over `output`."""
        assert self.path is not None, "prepared and not yet delivered"
        _refuse_non_regular_target(output)
        try:
            os.replace(self.path, output)
        except OSError as error:
            raise from_os_error(error, RENAME_FAILED, output) from None
        self.path = None

    def discard(self) -> None:
        """Removes the temporary output unless it was delivered."""
        if self.path is not None:
            try:
                os.remove(self.path)
            except OSError:
                pass  # only costs disk space
            self.path = None

    def release(self, keep_log: bool) -> None:
        """Removes the Dask log (unless `keep_log`) and gives up the lock."""
        if self.log is not None and not keep_log:
            try:
                os.remove(self.log)
            except OSError:
                pass
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None


def _read_header_area(s: Settings) -> bytes:
    """A DBF table's header area: the data_offset bytes before record 0."""
    with open(s.input, "rb") as f:
        area = f.read(s.data_offset)
    if len(area) != s.data_offset:
        raise JobEnd(READ_FAILED, s.input, "unexpected end of file")
    return area


def _refuse_non_regular_target(name: bytes) -> None:
    """Code 6 when the output exists and is not a regular file: the final rename must never
    replace a directory or a device (zat-settings has refused one that was there before)."""
    try:
        info = os.stat(name)
    except OSError:
        return
    if not stat.S_ISREG(info.st_mode):
        raise JobEnd(RENAME_FAILED, name, "not a regular file")
