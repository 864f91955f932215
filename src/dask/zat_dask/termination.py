"""How a zat-dask job ends: the codes and their messages, the console, the result line.

Codes 0 to 12 are zat's, with zat's messages, and mean what they mean in zat; 13 and 14 are
the cluster's own. Every way out of a job, success included, goes through `finish`: the
result line ("" or "! ERROR: " and the message), then "* Elapsed time: m:ss", and the code as
the exit status. A failure is raised as `JobEnd` anywhere on the client and caught once, in
the job's driver, which removes what the job made before `finish` prints.

Console text is written as bytes, so file names reach the screen exactly as given, the way
zat prints them, and standard output is flushed before standard error, so that a terminal
shows the lines in the order they were written.
"""

import os
import sys
import time

SUCCESS = 0
CREATE_FAILED = 1
OPEN_FAILED = 2
NO_MEMORY = 3
READ_FAILED = 4
WRITE_FAILED = 5
RENAME_FAILED = 6
INVALID_ARGUMENT = 7
MISSING_LENGTH = 8
INCOMPATIBLE_ARGS = 9
MISSING_INPUT_NAME = 10
FIELD_NOT_FOUND = 11
ABORTED = 12
NO_SCHEDULER = 13
TASK_FAILED = 14

MESSAGES = (
    "",
    "Error create file",
    "Error opening file",
    "No free memory",
    "Error reading file",
    "Error writing file (Disk full?)",
    "Can't rename file",
    "Invalid argument",
    "Missing argument /D or /Rn",
    "Incompatible arguments /D and /Rn",
    "Missing input filename",
    "Name of field not found",
    "Aborted by user",
    "Scheduler not reachable",
    "Task failed",
)


class JobEnd(Exception):
    """Ends the job with `code`. With a `reason`, an empty line goes to standard output and
    "name: reason" (or the reason alone, for an empty name) to standard error first, as zat
    reports a failed file operation."""

    def __init__(self, code, name=b"", reason=None):
        super().__init__(code, name, reason)
        self.code = code
        self.name = name if isinstance(name, bytes) else os.fsencode(name)
        self.reason = reason


def from_os_error(error, code, name):
    """The JobEnd for a failed system call, with the system's text for its errno."""
    return JobEnd(code, name, os.strerror(error.errno) if error.errno else str(error))


def say(text=b""):
    """Writes one line (bytes or text) to standard output."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    sys.stdout.flush()  # whatever a library wrote through the text layer comes first
    sys.stdout.buffer.write(text + b"\n")
    sys.stdout.buffer.flush()


def complain(name, reason):
    """zat's report of a failed file operation: an empty line, then the reason on stderr."""
    say()
    line = reason.encode("utf-8", "surrogateescape")
    if name:
        line = name + b": " + line
    sys.stderr.buffer.write(line + b"\n")
    sys.stderr.buffer.flush()


def format_elapsed(seconds):
    """m:ss from a duration in seconds: hundredths dropped, minutes not reduced modulo 60."""
    whole = int(seconds * 100) // 100
    return f"{whole // 60}:{whole % 60:02d}"


def finish(code, started):
    """Prints the result line and the elapsed time, and returns the exit status."""
    say(("! ERROR: " if code != SUCCESS else "") + MESSAGES[code])
    say("* Elapsed time: " + format_elapsed(time.monotonic() - started))
    return code
