"""How a zat-dask job ends: the codes and their messages, the console, the result line.

Codes 0 to 12 are zat's, with zat's messages, and mean what they mean in zat; 13 and 14 are
the cluster's own. zat's messages are zat's to say: `message` asks zat-settings for them
(`use_companion` names it) the first time a failure needs one, and keeps them for the
process. Every way out of a job, success included, goes through `finish`: the
result line ("" or "! ERROR: " and the message), then "* Elapsed time: m:ss", and the code as
the exit status. A failure is raised as `JobEnd` anywhere on the client and caught once, in
the job's driver, which removes what the job made before `finish` prints.

Console text is written as bytes, so file names reach the screen exactly as given, the way
zat prints them, and standard output is flushed before standard error, so that a terminal
shows the lines in the order they were written.
"""

import os
import subprocess
import sys
import time
from typing import Dict, Optional, Union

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

# The messages of the cluster's own codes; those of zat's codes come from zat-settings.
OWN_MESSAGES = {NO_SCHEDULER: "Scheduler not reachable", TASK_FAILED: "Task failed"}

_companion: Optional[str] = None  # zat-settings, once the command or the interface found it
_zat_messages: Optional[Dict[int, str]] = None  # asked once, on the first failure


def use_companion(companion: str) -> None:
    """Names the zat-settings whose messages the codes 1 to 12 get."""
    global _companion
    _companion = companion


def _ask_messages(companion: Optional[str]) -> Dict[int, str]:
    """zat's messages, "code=message" lines of `zat-settings --messages`; none when it cannot
    be run (an installation without it, which its own failure then says)."""
    if companion is None:
        return {}
    try:
        result = subprocess.run([companion, "--messages"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    except OSError:
        return {}
    if result.returncode != 0:
        return {}
    messages = {}
    for line in result.stdout.decode("utf-8", "surrogateescape").splitlines():
        code, _, text = line.partition("=")
        if code.isdigit():
            messages[int(code)] = text
    return messages


def message(code: int) -> str:
    """The message of `code` after "! ERROR: " ("" for success)."""
    global _zat_messages
    if code == SUCCESS:
        return ""
    if code in OWN_MESSAGES:
        return OWN_MESSAGES[code]
    if _zat_messages is None or (not _zat_messages and _companion is not None):
        _zat_messages = _ask_messages(_companion)
    return _zat_messages.get(code, f"code {code}")


class JobEnd(Exception):
    """Ends the job with `code`; each code has a subclass of its own (`ERRORS`), which is what
    the Python interface raises. With a `reason`, the job reports "name: reason" (or the reason
    alone, for an empty name) after an empty line, as zat reports a failed file operation.
    `console` and `report` are what zat's own rules printed for a refusal (zat-settings'
    standard output and standard error), shown before the result line."""

    code: int = 0  # the subclass's

    def __new__(cls, code: int = 0, *args: object, **kwargs: object) -> "JobEnd":
        if cls is JobEnd:
            cls = ERRORS[code]
        return super().__new__(cls)

    def __init__(self, code: int, name: Union[bytes, str] = b"", reason: Optional[str] = None,
                 console: bytes = b"", report: bytes = b"") -> None:
        super().__init__(code, message(code))
        self.code = code
        self.message = message(code)
        self.name = name if isinstance(name, bytes) else os.fsencode(name)
        self.reason = reason
        self.console = console
        self.report = report

    def __str__(self) -> str:
        detail = self.report.decode("utf-8", "surrogateescape").strip()
        if self.reason is not None:
            detail = (os.fsdecode(self.name) + ": " if self.name else "") + self.reason
        return f"{self.message} (code {self.code})" + (f": {detail}" if detail else "")


ERRORS: Dict[int, type] = {}
for _code, _name in enumerate(("Success", "CreateFailed", "OpenFailed", "NoMemory", "ReadFailed",
                               "WriteFailed", "RenameFailed", "InvalidArgument", "MissingLength",
                               "IncompatibleArgs", "MissingInputName", "FieldNotFound",
                               "Aborted", "SchedulerNotReachable", "TaskFailed")):
    if _code:
        ERRORS[_code] = type(_name, (JobEnd,), {"__doc__": f"Code {_code}: {_name}.",
                                                "__module__": "zat_dask"})


def from_os_error(error: OSError, code: int, name: Union[bytes, str]) -> JobEnd:
    """The JobEnd for a failed system call, with the system's text for its errno."""
    return JobEnd(code, name, os.strerror(error.errno) if error.errno else str(error))


def _write_all(fd: int, data: bytes) -> None:
    while data:
        data = data[os.write(fd, data):]


class Console:
    """Where a job's lines go: standard output, and standard error as descriptor `err` (the
    command keeps its own copy of it while descriptor 2 goes to the Dask log); or nowhere, for
    the Python interface (`quiet`)."""

    def __init__(self, err: int = 2, quiet: bool = False, log_errors: bool = False) -> None:
        self.err = err
        self.quiet = quiet
        self.log_errors = log_errors

    def send_errors_to(self, path: str) -> None:
        """Descriptor 2, and with it Dask's warnings and log lines (its local workers' too,
        which inherit it), to the file `path`, which this makes: FileExistsError when the name
        is taken (by anything, a symbolic link included, which is never followed). This
        console keeps its own standard error."""
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_APPEND
                     | os.O_CLOEXEC, 0o600)
        os.dup2(fd, 2)
        os.close(fd)

    def say(self, text: Union[bytes, str] = b"") -> None:
        """Writes one line (bytes or text) to standard output."""
        if self.quiet:
            return
        if isinstance(text, str):
            text = text.encode("utf-8", "surrogateescape")
        sys.stdout.flush()  # whatever a library wrote through the text layer comes first
        _write_all(1, text + b"\n")

    def write(self, out: bytes = b"", err: bytes = b"") -> None:
        """Bytes as they are, to standard output and then to standard error."""
        if self.quiet:
            return
        sys.stdout.flush()
        _write_all(1, out)
        _write_all(self.err, err)

    def complain(self, name: bytes, reason: str) -> None:
        """zat's report of a failed file operation: an empty line, then the reason on stderr."""
        line = reason.encode("utf-8", "surrogateescape")
        if name:
            line = name + b": " + line
        self.write(b"\n", line + b"\n")

    def report(self, end: JobEnd) -> None:
        """What a JobEnd has to show before the result line."""
        self.write(end.console, end.report)
        if end.reason is not None:
            self.complain(end.name, end.reason)


def format_elapsed(seconds: float) -> str:
    """m:ss from a duration in seconds: hundredths dropped, minutes not reduced modulo 60."""
    whole = int(seconds * 100) // 100
    return f"{whole // 60}:{whole % 60:02d}"


def finish(console: Console, code: int, started: float) -> int:
    """Prints the result line and the elapsed time, and returns the exit status."""
    console.say(("! ERROR: " if code != SUCCESS else "") + message(code))
    console.say("* Elapsed time: " + format_elapsed(time.monotonic() - started))
    return code
