"""The command zat-dask: its command line, its console and its exit status.

    zat-dask [--scheduler ADDRESS | --scheduler-file FILE] [--workers N] [--partitions P]
             [--workdir DIR] [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS]
             ZAT-OPTIONS INPUT
    zat-dask --help | --version

Arguments beginning with "--" are this command's; all others are zat's, with zat's meaning
(an argument beginning with "/" is an option, so an input is named by a relative path). The
command prints the banner, runs a `Job` (job.py) and prints what it says; whatever ends the
job (a JobEnd, Ctrl-C or SIGTERM, an exception no stage expected) becomes one code, which
`finish` prints as the result line and returns as the exit status. A signal after the output
is delivered changes nothing.

Example: `zat-dask --workers 3 /R100 /L10 in.dat` runs the job on 3 local workers and ends
with "* Elapsed time: 0:04" and status 0; `zat-dask --workers 0 ...` ends with code 7
"--workers: not a positive number: 0" before anything is made.
"""

import math
import os
import signal
import sys
import time
from types import FrameType
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Type, Union

from . import settings as zat_settings
from .options import Options, require_dask
from .termination import ABORTED, INVALID_ARGUMENT, NO_SCHEDULER, SUCCESS, TASK_FAILED, \
    Console, JobEnd, contract, finish, use_companion

if TYPE_CHECKING:  # numpy and Dask: loaded only for a job that gets past require_dask
    from .job import Job

ABOUT = """\
Sorts one file of fixed-length records, or one DBF table, as zat would, across the workers of
a Dask cluster: it cuts the records into buckets of key ranges, zat sorts each bucket on a
worker, and each sorted bucket is written at its place in the output. Given no scheduler (see
below), it starts a local cluster of its own, one worker for each processor it may run on.

"""
USAGE = """\
 ZAT-DASK [--scheduler ADDRESS | --scheduler-file FILE] [--workers N] [--partitions P]
          [--workdir DIR] [--zat PATH] [--keep-workdir] [--connect-timeout SECONDS]
          ZAT-OPTIONS infile
     --scheduler       - Dask scheduler to use    (see below)
     --scheduler-file  - the JSON file a scheduler wrote, for its address
     --workers         - workers to start or wait for (processors of its affinity mask)
     --partitions      - buckets, one zat each    (2 per thread, or 64 MiB each)
     --workdir         - a local cluster's local directory (the temporary directory)
     --zat             - the zat binary           (the one beside zat-dask)
     --keep-workdir    - keep each bucket's directory (removed)
     --connect-timeout - seconds to reach the scheduler and workers (30)
 The scheduler: --scheduler, else --scheduler-file, else Dask's configured address
 (DASK_SCHEDULER_ADDRESS, or scheduler-address in Dask's configuration), else a local
 cluster on this machine, listening on 127.0.0.1 only.
 ZAT-OPTIONS are zat's"""


def usage() -> str:
    """The usage text, with zat's options as zat-settings lists them."""
    options = contract().options
    return USAGE + (": " + options if options else " (zat-settings not found)")



def _number(name: str, text: str, kind: Type[Union[int, float]]) -> Union[int, float]:
    try:
        value = kind(text)
    except (TypeError, ValueError):
        value = 0
    if not value > 0 or (kind is float and not math.isfinite(value)):
        raise JobEnd(INVALID_ARGUMENT, "", f"{name}: not a positive number: {text}")
    return value


def split_arguments(args: List[str]) -> Tuple[Options, List[bytes]]:
    """(this command's Options, zat's arguments as bytes)."""
    values: Dict[str, Any] = {}
    zat_args: List[bytes] = []
    valued = {"--scheduler", "--scheduler-file", "--workers", "--partitions", "--workdir",
              "--zat", "--connect-timeout"}
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if not arg.startswith("--"):
            zat_args.append(os.fsencode(arg))
            continue
        name, has_value, text = arg.partition("=")
        if name == "--keep-workdir" and not has_value:
            values["keep_workdir"] = True
            continue
        if name not in valued:
            raise JobEnd(INVALID_ARGUMENT, "", f"unknown option {arg}")
        if not has_value:
            if i == len(args):
                raise JobEnd(INVALID_ARGUMENT, "", f"{name} needs a value")
            text = args[i]
            i += 1
        value: Union[str, int, float] = text
        if name == "--workers":
            value = _number(name, text, int)
        elif name == "--partitions":
            value = _number(name, text, int)
        elif name == "--connect-timeout":
            value = _number(name, text, float)
        values[name[2:].replace("-", "_")] = value
    return Options(**values), zat_args


def _unexpected(job: Optional["Job"], error: Exception) -> JobEnd:
    """The ending of an exception that no stage turned into a JobEnd: code 13 when the client
    has lost its scheduler (Dask then fails whatever call was under way), code 14 otherwise."""
    cluster = job.cluster if job is not None else None
    if cluster is not None and cluster.client is not None and cluster.client.status != "running":
        return JobEnd(NO_SCHEDULER, "", "the connection to the scheduler was lost")
    return JobEnd(TASK_FAILED, "", f"unexpected {type(error).__name__}")


def _terminate(signum: int, frame: Optional[FrameType]) -> None:
    raise KeyboardInterrupt


def _ignore_signals() -> None:
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)


def main(argv: List[str]) -> int:
    args = argv[1:]
    here = os.path.dirname(os.path.abspath(argv[0]))
    # zat's release, options and codes' messages, asked once something needs them.
    use_companion(zat_settings.find_companion([here]))
    if args in (["--help"], ["-h"]):
        print("usage: zat-dask [OPTIONS] ZAT-OPTIONS infile\n" + ABOUT + usage())
        return SUCCESS
    release = contract().release or "unknown (zat-settings not found)"
    if args == ["--version"]:
        print(f"zat-dask release {release}")
        return SUCCESS
    console = Console(err=os.dup(2), log_errors=True)
    console.say(f"       Zatrix  release {release}  on Dask")
    console.say("       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _terminate)
    job: Optional["Job"] = None
    try:
        options, zat_args = split_arguments(args)
        if not zat_args:
            console.say(usage())
            return finish(console, SUCCESS, started)
        companion = zat_settings.locate_companion([here])
        require_dask()
        # zat's verdict on the settings first: a refusal needs none of numpy's or Dask's
        # modules, which job.py imports.
        read = zat_settings.read_settings(companion, zat_args)
        from .job import Job
        job = Job(console, options)
        job.run(read, options.zat or os.path.join(here, "zat"))
        console.write(err=job.remarks)
        code = SUCCESS
    except JobEnd as end:
        console.report(end)
        code = end.code
    except KeyboardInterrupt:
        code = SUCCESS if job is not None and job.delivered else ABORTED
    except Exception as error:  # noqa: BLE001: one line, and the traceback in the Dask log
        import traceback
        traceback.print_exc()  # to descriptor 2, the Dask log once the cluster is there
        unexpected = _unexpected(job, error)
        console.report(unexpected)
        code = unexpected.code
    if job is not None and job.delivered:
        _ignore_signals()  # the output is in place: nothing can change the job's code now
    try:
        if job is not None:
            job.clean_up()
    except KeyboardInterrupt:
        if job is not None and not job.delivered:
            code = ABORTED
    _ignore_signals()
    sys.stdout.flush()
    return finish(console, code, started)
