"""A job's settings, as zat's own code reads, completes and checks them: zat-settings.

zat's command line, its defaults, the completion of the settings from the input (a DBF
table's header and key field), the summary, the settings check and the refusal of an output
that is not a regular file are zat's C++, run on the client by the companion program
zat-settings before any cluster is involved; nothing of them is written again here. It gets
zat's arguments as they are, prints what zat would print between its banner and its result
line, and hands the completed settings over on a pipe of their own as "name=value" lines
(numbers in decimal, file names in hexadecimal), so that no console text is parsed. With them
come zat's rules for the buckets: the options of each bucket's zat, the open-file limit it
needs, and the rank of each byte in the key order, so that zat-dask keeps no copy of zat's options or of its fold table. The
input is opened for reading only (--read-only), as the job only reads it:

    zat-settings --read-only FD ZAT-OPTIONS infile

Its exit status is zat's code; a refusal becomes the JobEnd of that code, carrying what it
printed, which the command shows before its result line.
"""

import os
import subprocess
from dataclasses import dataclass, fields
from typing import Any, List, Optional, Sequence, Tuple

from .termination import CREATE_FAILED, OPEN_FAILED, TASK_FAILED, JobEnd, zat_code

COMPANION = "zat-settings"


@dataclass(frozen=True)
class Settings:
    """The completed, checked settings of a job and the layout of its records."""

    input: bytes            # as given: relative to the directory the job runs in
    output: bytes           # /O, or "ZAT.OUT"
    dbf: bool               # /D: a DBF table in, a DBF table out
    debug: bool             # /+: the work directory and the Dask log are kept
    record_length: int
    key_column: int
    key_length: int
    folded: bool            # /I: bytes compared through zat's fold table
    descending: bool        # /V an odd number of times
    records_in_buffer: int  # /B of every bucket's zat
    start_record: int
    total_records: int
    data_offset: int        # byte offset of record 0: a DBF table's header length
    input_bytes: int        # the input's length when zat-settings measured it
    selected: int           # the records the sort gets
    bucket_options: Tuple[str, ...]  # of a zat that sorts a bucket, without /O and input
    bucket_files: int       # the open-file limit that such a zat needs at least
    rank_map: bytes         # 256 bytes: each byte's rank in the key order (ascending)

    def __post_init__(self) -> None:
        if len(self.rank_map) != 256 or not self.bucket_options:
            raise ValueError("not zat's rules for the buckets")

    @property
    def first_byte(self) -> int:
        """The offset of the first selected record in the input."""
        return self.data_offset + self.start_record * self.record_length


def find_companion(places: Sequence[str]) -> Optional[str]:
    """The first zat-settings among `places` (directories), as an absolute path, or None."""
    for place in places:
        for candidate in (os.path.join(place, COMPANION),
                          os.path.join(place, os.pardir, "libexec", "zat", COMPANION)):
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return os.path.abspath(candidate)
    return None


def locate_companion(places: Sequence[str]) -> str:
    """The first zat-settings among `places`; code 2 when there is none, naming where it was
    looked for first."""
    found = find_companion(places)
    if found is None:
        raise JobEnd(OPEN_FAILED, os.path.join(os.path.abspath(places[0]), COMPANION),
                     os.strerror(2))
    return found


def locate_zat(path: str) -> str:
    """The zat binary at `path`, as an absolute path; code 2 naming it when it cannot run."""
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise JobEnd(OPEN_FAILED, path, os.strerror(2) if not os.path.exists(path)
                     else "not a regular file")
    if not os.access(path, os.X_OK):
        raise JobEnd(OPEN_FAILED, path, "not executable")
    return path


def _value(kind: object, raw: str) -> Any:
    """One fact as its field's type: hexadecimal bytes, 0 or 1, a decimal number, or words."""
    if kind is bytes:
        return bytes.fromhex(raw)
    if kind is bool:
        return raw == "1"
    if kind is int:
        return int(raw)
    return tuple(raw.split())  # the bucket's options


def _facts(text: str) -> Settings:
    facts = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    return Settings(**{field.name: _value(field.type, facts[field.name])
                       for field in fields(Settings)})


def read_settings(companion: str, zat_args: List[bytes],
                  cwd: Optional[str] = None) -> Tuple[Settings, bytes, bytes]:
    """(Settings, what zat prints before the sort, what zat writes on standard error after a
    sort that ends 0: its remarks on arguments it ignored, input bytes it left out) for zat's
    arguments (bytes); a refusal is raised as the JobEnd of zat's code."""
    pipe_ends = os.pipe()
    read_end: Optional[int] = pipe_ends[0]
    write_end: Optional[int] = pipe_ends[1]
    try:
        try:
            # --read-only: the job only reads its input, so a read-only one is sorted.
            child = subprocess.Popen([companion, "--read-only", str(pipe_ends[1]), *zat_args],
                                     cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=(pipe_ends[1],))
        except OSError as error:
            raise JobEnd(CREATE_FAILED, companion, os.strerror(error.errno)) from None
        os.close(pipe_ends[1])
        write_end = None
        with os.fdopen(pipe_ends[0], "rb") as pipe:
            read_end = None
            facts = pipe.read()
        console, report = child.communicate()
    finally:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)
    if child.returncode != 0:
        if not zat_code(child.returncode):
            raise JobEnd(TASK_FAILED, companion, f"ended with status {child.returncode}")
        raise JobEnd(child.returncode, console=console, report=report)
    try:
        return _facts(facts.decode("ascii")), console, report
    except (KeyError, ValueError, UnicodeDecodeError):
        raise JobEnd(TASK_FAILED, companion, "gave no settings") from None
