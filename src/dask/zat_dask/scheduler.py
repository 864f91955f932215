"""Which scheduler a job runs on, and whether its address can be one, found before any
connection and before anything is made.

Dask's own order: --scheduler ADDRESS; else --scheduler-file FILE, the JSON file a scheduler
writes with its --scheduler-file (its "address"), waited for as long as the connect timeout
while it does not exist or hold an address yet, since scheduler and job are often started
together; else Dask's configured address, its configuration's "scheduler-address" (which
DASK_SCHEDULER_ADDRESS sets); else none, and the job starts a local cluster.

An address that cannot be a scheduler's is code 7 with what is wrong, named by where it came
from: a scheme without a transport here (ucx:// without UCX-Py, inproc://, nonsense://), a
user name or password, a path, query or fragment, no host, no port or a port out of range, and
tls:// or wss:// without Dask's TLS settings. One that is well formed but has nobody behind it
is the connection's to find (code 13, cluster.py).

Example: DASK_SCHEDULER_ADDRESS=tcp://head:8786 and no option: the job connects to
tcp://head:8786; `--scheduler tcp://me:secret@head:8786` ends with code 7 and "--scheduler: a
user name or password in the address (a scheduler takes none)", printing no password.
"""

import ast
import importlib.util
import json
import os
import re
import stat
import time
from dataclasses import dataclass
from typing import Optional

from .termination import INVALID_ARGUMENT, NO_SCHEDULER, OPEN_FAILED, JobEnd

# The schemes of Dask's transports between processes; ucx:// only with UCX-Py installed.
TRANSPORTS = ("tcp", "tls", "ws", "wss", "ucx")
SECURED = ("tls", "wss")
FILE_POLL = 0.1  # seconds between looks for a scheduler file that is not there yet
# A scheduler file (Dask's: its address, id, services, start time and workers) is a small,
# flat JSON object; anything far larger or deeper is not one, and is not parsed.
SCHEDULER_FILE_BYTES = 1 << 20
SCHEDULER_FILE_DEPTH = 32


@dataclass(frozen=True)
class Scheduler:
    """A scheduler's address and where it came from, the name its refusals carry."""

    address: str
    source: str  # "--scheduler", "--scheduler-file FILE", "DASK_SCHEDULER_ADDRESS" ...


def choose_scheduler(scheduler: Optional[str], scheduler_file: Optional[str],
                     connect_timeout: float) -> Optional[Scheduler]:
    """The scheduler of a job, checked; None for a local cluster."""
    load_dask_configuration()
    if scheduler is not None:
        chosen = Scheduler(scheduler, "--scheduler")
    elif scheduler_file is not None:
        chosen = Scheduler(read_scheduler_file(scheduler_file, connect_timeout),
                           f"--scheduler-file {scheduler_file}")
    else:
        import dask.config  # Dask's configuration, with the DASK_* variables read at import
        configured = dask.config.get("scheduler-address", None)
        if not configured:
            return None
        source = ("DASK_SCHEDULER_ADDRESS" if os.environ.get("DASK_SCHEDULER_ADDRESS")
                  else "Dask's configured scheduler-address")
        chosen = Scheduler(str(configured), source)
    check_address(chosen)
    return chosen


def load_dask_configuration() -> None:
    """Loads Dask, which reads its configuration files as it is imported (~/.config/dask,
    /etc/dask ...); code 7 naming the file when one does not parse, as Dask names it."""
    try:
        import dask.config  # noqa: F401
    except ValueError as error:  # Dask's own error for a malformed configuration file
        text = str(error)
        named = re.match(r"A dask config file at ('[^\n]*'|\"[^\n]*\") is malformed", text)
        if named is None:
            raise
        where = re.findall(r"line (\d+), column (\d+)", text)
        reason = "Dask's configuration does not parse (YAML, a mapping at the top)"
        if where:
            reason += f": line {where[-1][0]}, column {where[-1][1]}"
        raise JobEnd(INVALID_ARGUMENT, ast.literal_eval(named.group(1)), reason) from None


def read_scheduler_file(path: str, connect_timeout: float) -> str:
    """The address in a scheduler file; code 13 when it does not appear within the connect
    timeout, 2 when it cannot be read, 7 when it holds no address (looked at again until the
    timeout: a scheduler that is starting may not have written all of it yet), or at once when
    it cannot be one: not a regular file (opened without blocking, so a FIFO holds nothing
    up), larger than `SCHEDULER_FILE_BYTES` or nested deeper than `SCHEDULER_FILE_DEPTH`."""
    deadline = time.monotonic() + connect_timeout
    while True:
        text = _scheduler_file_text(path)
        address = _address_in(text) if text is not None else None
        if address is not None:
            return address
        if time.monotonic() >= deadline:
            break
        time.sleep(FILE_POLL)
    if text is None:
        raise JobEnd(NO_SCHEDULER, path, f"no such file within {connect_timeout:g} s")
    raise JobEnd(INVALID_ARGUMENT, path, "not a scheduler file (no address in it)")


def _scheduler_file_text(path: str) -> Optional[bytes]:
    """The bytes of the scheduler file, None while it does not exist; code 2 when it cannot be
    read, 7 when it cannot be a scheduler file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise JobEnd(OPEN_FAILED, path, os.strerror(error.errno or 0)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise JobEnd(INVALID_ARGUMENT, path, "not a scheduler file (not a regular file)")
        text = b""
        while len(text) <= SCHEDULER_FILE_BYTES:
            block = os.read(fd, SCHEDULER_FILE_BYTES + 1 - len(text))
            if not block:
                break
            text += block
    except OSError as error:
        raise JobEnd(OPEN_FAILED, path, os.strerror(error.errno or 0)) from None
    finally:
        os.close(fd)
    if len(text) > SCHEDULER_FILE_BYTES:
        raise JobEnd(INVALID_ARGUMENT, path, f"not a scheduler file (larger than "
                                             f"{SCHEDULER_FILE_BYTES >> 10} KiB)")
    if _depth(text) > SCHEDULER_FILE_DEPTH:
        raise JobEnd(INVALID_ARGUMENT, path, f"not a scheduler file (nested deeper than "
                                             f"{SCHEDULER_FILE_DEPTH})")
    return text


def _depth(text: bytes) -> int:
    """The deepest nesting of JSON arrays and objects in `text`, strings skipped."""
    depth = deepest = 0
    in_string = escaped = False
    for byte in text:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # a backslash
                escaped = True
            elif byte == 0x22:  # a quote
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in b"[{":
            depth += 1
            deepest = max(deepest, depth)
        elif byte in b"]}":
            depth -= 1
    return deepest


def _address_in(text: bytes) -> Optional[str]:
    try:
        address = json.loads(text).get("address")
    except (ValueError, AttributeError, RecursionError):
        return None
    return address if isinstance(address, str) and address else None


def _refuse(scheduler: Scheduler, reason: str) -> JobEnd:
    return JobEnd(INVALID_ARGUMENT, scheduler.source, reason)


def check_address(scheduler: Scheduler) -> None:
    """Code 7, saying what is wrong, for an address that cannot be a scheduler's here."""
    address = scheduler.address
    scheme, has_scheme, location = address.partition("://")
    if not has_scheme:
        scheme, location = "tcp", address  # Dask's default, as Client takes it
    if "@" in location:  # never echoed: it may hold a password
        raise _refuse(scheduler, "a user name or password in the address (a scheduler takes"
                                 " none)")
    if scheme not in TRANSPORTS:
        raise _refuse(scheduler, f"not a Dask address: {address}")
    if scheme == "ucx" and importlib.util.find_spec("ucp") is None:
        raise _refuse(scheduler, f"ucx:// needs UCX-Py (the module ucp), not installed: "
                                 f"{address}")
    if any(c in location for c in "/?#"):
        raise _refuse(scheduler, f"a path, query or fragment after the port: {address}")
    if location.startswith("["):  # an IPv6 host: [::1]:8786
        host, _, rest = location.partition("]")
        colon, port = rest[:1], rest[1:]
    else:
        host, colon, port = location.rpartition(":")
        if ":" in host:
            raise _refuse(scheduler, f"an IPv6 host needs brackets, [::1]:8786: {address}")
    if colon != ":":
        raise _refuse(scheduler, f"no port in the address: {address}")
    if not host.strip("["):
        raise _refuse(scheduler, f"no host in the address: {address}")
    if not (port.isascii() and port.isdigit() and 0 < int(port) < 65536):
        raise _refuse(scheduler, f"not a port number: {address}")
    if scheme in SECURED:
        from distributed.security import Security  # Dask's TLS settings, from its configuration
        if Security().get_connection_args("client").get("ssl_context") is None:
            raise _refuse(scheduler, f"{scheme}:// needs Dask's TLS settings "
                                     f"(distributed.comm.tls), which are not configured: "
                                     f"{address}")
