"""Names of a job's own in directories that others may share: the output's directory and a
worker's local directory. What a job looks at or removes there, by a name it did not just
create, is a regular file (or, for a bucket's directory, a directory) of this process's user,
reached without a symbolic link; anything else under such a name is left as it is.

A FIFO named like a dead job's temporary output would hold up an open for reading forever,
and a device could answer it, so every such name is opened without blocking and checked on
its descriptor before it is used. Another user's file is never removed, also by root, which
the system would let do it; and a name removed is the file that was checked: checked again
by its device and inode just before.

Example: in a directory with "~ZAT-dask.x.out" a FIFO and "~ZAT-dask.y.out" another user's
file, `open_own_file` gives None for both, and the job removes neither.
"""

import os
import stat
from typing import Optional


def _own_regular(info: os.stat_result) -> bool:
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid()


def open_own_file(path: str, flags: int) -> Optional[int]:
    """A blocking descriptor of `path`, opened with `flags`, when it is a regular file of
    this process's user reached without a symbolic link; None otherwise, also when it cannot
    be opened."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if _own_regular(os.fstat(fd)):
            os.set_blocking(fd, True)
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def remove_own_file(path: str, fd: Optional[int] = None) -> None:
    """Removes `path` when it is a regular file of this process's user (and, with `fd`, the
    very file open on `fd`); leaves anything else. A failure only costs disk space."""
    try:
        info = os.lstat(path)
        if not _own_regular(info):
            return
        if fd is not None:
            held = os.fstat(fd)
            if (held.st_dev, held.st_ino) != (info.st_dev, info.st_ino):
                return
        os.remove(path)
    except OSError:
        pass
