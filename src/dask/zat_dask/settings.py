"""A job's settings, as zat's own code reads, completes and checks them: zat-settings.

zat's command line, its defaults, the completion of the settings from the input (a DBF
table's header and key field), the summary, the settings check and the refusal of an output
that is not a regular file are zat's C++, run on the client by the companion program
zat-settings before any cluster is involved; nothing of them is written again here. It gets
zat's arguments as they are, prints what zat would print between its banner and its result
line, and hands the completed settings over on a pipe of their own as "name=value" lines
(numbers in decimal, file names in hexadecimal), so that no console text is parsed:

    zat-settings FD ZAT-OPTIONS infile

Its exit status is zat's code; a refusal becomes the JobEnd of that code, carrying what it
printed, which the command shows before its result line.
"""

import os
import subprocess
from dataclasses import dataclass, fields

from .termination import CREATE_FAILED, OPEN_FAILED, TASK_FAILED, JobEnd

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

    @property
    def first_byte(self):
        """The offset of the first selected record in the input."""
        return self.data_offset + self.start_record * self.record_length


def locate_companion(places):
    """The first zat-settings among `places` (directories), as an absolute path."""
    for place in places:
        for candidate in (os.path.join(place, COMPANION),
                          os.path.join(place, os.pardir, "libexec", "zat", COMPANION)):
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return os.path.abspath(candidate)
    raise JobEnd(OPEN_FAILED, COMPANION, os.strerror(2))


def _facts(text):
    facts = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    values = {}
    for field in fields(Settings):
        raw = facts[field.name]
        if field.type is bytes:
            values[field.name] = bytes.fromhex(raw)
        elif field.type is bool:
            values[field.name] = raw == "1"
        else:
            values[field.name] = int(raw)
    return Settings(**values)


def read_settings(companion, zat_args, cwd=None):
    """(Settings, what zat prints before the sort) for zat's arguments (bytes); a refusal is
    raised as the JobEnd of zat's code."""
    read_end, write_end = os.pipe()
    try:
        try:
            child = subprocess.Popen([companion, str(write_end), *zat_args], cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=(write_end,))
        except OSError as error:
            raise JobEnd(CREATE_FAILED, companion, os.strerror(error.errno)) from None
        os.close(write_end)
        write_end = None
        with os.fdopen(read_end, "rb") as pipe:
            read_end = None
            facts = pipe.read()
        console, report = child.communicate()
    finally:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)
    if child.returncode != 0:
        if not 1 <= child.returncode <= 12:
            raise JobEnd(TASK_FAILED, companion, f"ended with status {child.returncode}")
        raise JobEnd(child.returncode, console=console, report=report)
    try:
        return _facts(facts.decode("ascii")), console
    except (KeyError, ValueError, UnicodeDecodeError):
        raise JobEnd(TASK_FAILED, companion, "gave no settings") from None
