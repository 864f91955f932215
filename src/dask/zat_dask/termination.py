"""How a zat-dask job ends: the codes and their messages, the console, the result line.

Codes 0 to 12 are zat's and mean what they mean in zat; their names and messages are zat's to
say: `contract` asks zat-settings for them (`use_companion` names it), with zat's release and
the options it takes, the first time something needs one, and keeps them for the process.
Only 13 and 14, the cluster's own codes, are named here. Every way out of a job, success
included, goes through `finish`: the result line ("" or "! ERROR: " and the message), then
"* Elapsed time: m:ss", and the code as the exit status. A failure is raised as `JobEnd`
anywhere on the client and caught once, in the job's driver, which removes what the job made
before `finish` prints; a task returns a `Failure`, which the client raises as its JobEnd.

Console text is written as bytes, so file names reach the screen exactly as given, the way
zat prints them, and standard output is flushed before standard error, so that a terminal
shows the lines in the order they were written.
"""

import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple, Union

# zat's codes that zat-dask itself ends a job with; their names and messages are zat's.
SUCCESS = 0
CREATE_FAILED = 1
OPEN_FAILED = 2
READ_FAILED = 4
WRITE_FAILED = 5
RENAME_FAILED = 6
INVALID_ARGUMENT = 7
ABORTED = 12
# The cluster's own codes, with their names and messages.
NO_SCHEDULER = 13
TASK_FAILED = 14
OWN_CODES = {NO_SCHEDULER: ("SchedulerNotReachable", "Scheduler not reachable"),
             TASK_FAILED: ("TaskFailed", "Task failed")}


@dataclass(frozen=True)
class Contract:
    """What zat-settings says of zat: its release, the options it takes (the form of its usage
    line) and each code's (name, message); empty when it cannot be run (an installation
    without it, which its own failure then says)."""

    release: str = ""
    options: str = ""
    codes: Dict[int, Tuple[str, str]] = field(default_factory=dict)


@dataclass(frozen=True)
class Failure:
    """A failure that zat has a code for, as a task returns it instead of its result: the
    tasks after it pass it on and the client raises it (`end`), as zat would report it."""

    code: int
    name: bytes  # the file, the bucket or the worker named in the report; b"" for none
    reason: str

    def end(self) -> "JobEnd":
        return JobEnd(self.code, self.name, self.reason)


_companion: Optional[str] = None  # zat-settings, once the command or the interface found it
_contract: Optional[Contract] = None  # asked once, when first needed


def use_companion(companion: Optional[str]) -> None:
    """Names the zat-settings that says zat's release, options, and codes' names and messages."""
    global _companion
    _companion = companion


def _ask_contract(companion: Optional[str]) -> Contract:
    """zat-settings --contract: "release=", "options=" and "code=N Name message" lines."""
    if companion is None:
        return Contract()
    try:
        result = subprocess.run([companion, "--contract"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    except OSError:
        return Contract()
    if result.returncode != 0:
        return Contract()
    facts: Dict[str, str] = {}
    codes: Dict[int, Tuple[str, str]] = {}
    for line in result.stdout.decode("utf-8", "surrogateescape").splitlines():
        key, _, value = line.partition("=")
        if key != "code":
            facts[key] = value
            continue
        number, name, text = (value.split(" ", 2) + ["", ""])[:3]
        if number.isdigit():
            codes[int(number)] = (name, text)
    return Contract(facts.get("release", ""), facts.get("options", ""), codes)


def contract() -> Contract:
    """zat's contract, asked once (again, should it have been asked before any companion was
    named)."""
    global _contract
    if _contract is None or (not _contract.codes and _companion is not None):
        _contract = _ask_contract(_companion)
    return _contract


def zat_code(code: int) -> bool:
    """Whether `code` is one of zat's failure codes (1 to 12, as zat-settings lists them)."""
    return code in contract().codes


def _name_and_message(code: int) -> Tuple[str, str]:
    if code in OWN_CODES:
        return OWN_CODES[code]
    return contract().codes.get(code, (f"Code{code}", f"code {code}"))


def message(code: int) -> str:
    """The message of `code` after "! ERROR: " ("" for success)."""
    return "" if code == SUCCESS else _name_and_message(code)[1]


class JobEnd(Exception):
    """Ends the job with `code`; each code has a subclass of its own (`error_type`), which is
    what the Python interface raises. With a `reason`, the job reports "name: reason" (or the
    reason alone, for an empty name) after an empty line, as zat reports a failed file
    operation. `console` and `report` are what zat's own rules printed for a refusal
    (zat-settings' standard output and standard error), shown before the result line."""

    code: int = 0  # the subclass's

    def __new__(cls, code: int = 0, *args: object, **kwargs: object) -> "JobEnd":
        if cls is JobEnd:
            cls = error_type(code)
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


_types: Dict[int, type] = {}


def error_type(code: int) -> type:
    """The JobEnd subclass of `code`, named as zat names the code (zat_dask.InvalidArgument),
    made once."""
    if code in _types:
        return _types[code]
    name = _name_and_message(code)[0]
    made = type(name, (JobEnd,), {"__doc__": f"Code {code}: {name}.", "__module__": "zat_dask"})
    if code in OWN_CODES or code in contract().codes:  # kept once it has zat's name
        _types[code] = made
    return made


def error_types() -> Dict[str, type]:
    """Every code's JobEnd subclass by its name: zat's codes and the cluster's own."""
    return {error_type(code).__name__: error_type(code)
            for code in sorted(set(contract().codes) | set(OWN_CODES)) if code != SUCCESS}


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

    def is_terminal(self) -> bool:
        """Whether standard error is a terminal, which `on_terminal` writes to."""
        return not self.quiet and os.isatty(self.err)

    def on_terminal(self, text: bytes) -> None:
        """Bytes for a terminal only (a line drawn over again), to standard error."""
        if self.is_terminal():
            _write_all(self.err, text)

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
