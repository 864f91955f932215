"""The input's identity: which file a job sorts, taken once by the client and checked by every
task on the descriptor it reads, so that all of them read the same bytes.

Tasks open the input by its path on the shared file system, at different times and on other
machines. A file renamed over the input during the job (a new export, a rotated log), or
written in place, would have later tasks read records that the sample and the counts never
saw, and the output mix the two files. The identity is the device, inode, size, modification
time and change time the client sees after zat-settings has measured the input (the change
time, since anyone can put an old modification time back after writing, and nobody the
change time); a task compares
it with what fstat says of its own descriptor when it has opened it and again when it has read
its records. Any difference is code 4 "Error reading file" with the input's name and
`CHANGED`; the job then ends like any failure: nothing left, an older output as it was.

The device number is the kernel's name for a mount on one machine: another node mounting the
same shared file system gives it a number of its own. So it is compared only on the machine
the identity was taken on (the same boot id); elsewhere inode, size and both times, which a
shared file system keeps the same for every client, must agree.

Example: a map task opens /data/in.dat after `mv new.dat in.dat`: its inode is not the
client's, and the job ends with "in.dat: changed while the job ran" and code 4.
"""

import os
from dataclasses import dataclass
from typing import Optional

CHANGED = "changed while the job ran"
BOOT_ID = "/proc/sys/kernel/random/boot_id"


class InputChanged(Exception):
    """The input is not the file the job began with."""


def _machine() -> str:
    # Read at each check, not cached: a cache (functools') would not travel to the workers
    # with the rest of this module, which goes there pickled by value.
    try:
        with open(BOOT_ID) as f:
            return f.read().strip()
    except OSError:
        return ""  # no boot id: the device is never compared


@dataclass(frozen=True)
class Identity:
    device: int
    inode: int
    size: int
    modified_ns: int
    changed_ns: int  # the inode's change time, which no one can set back as the mtime can
    machine: str  # the boot id where `device` was seen

    def matches(self, info: os.stat_result) -> bool:
        same_place = not self.machine or self.machine != _machine() or \
            info.st_dev == self.device
        return (same_place and info.st_ino == self.inode and info.st_size == self.size
                and info.st_mtime_ns == self.modified_ns and info.st_ctime_ns == self.changed_ns)


def identity_of(fd: int) -> Identity:
    info = os.fstat(fd)
    return Identity(info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns,
                    _machine())


def take_identity(name: bytes, measured: int) -> Identity:
    """The identity of the input named `name`, which zat-settings measured at `measured`
    bytes; InputChanged when its size is another by now. OSError when it cannot be opened."""
    fd = open_input(os.fsdecode(name), None)
    try:
        identity = identity_of(fd)
    finally:
        os.close(fd)
    if identity.size != measured:
        raise InputChanged
    return identity


def open_input(path: str, identity: Optional[Identity]) -> int:
    """A descriptor of the input, for reading only; InputChanged when it is not the file of
    `identity`. Never blocks on a FIFO put in its place."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        check(fd, identity)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def check(fd: int, identity: Optional[Identity]) -> None:
    """InputChanged when the open input `fd` is no longer the file of `identity`."""
    if identity is not None and not identity.matches(os.fstat(fd)):
        raise InputChanged
