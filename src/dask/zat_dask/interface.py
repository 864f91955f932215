"""The Python interface for Dask users: `sort`, the job of the command as a function that
takes zat's settings as keyword arguments, raises the JobEnd subclass of its code and prints
nothing.

    zat_dask.sort(input, output, record_length=..., key=(column, length), ...)

Its arguments become zat's command line (an input named by an absolute path is passed by a
relative one, since an argument beginning with "/" is an option), so that zat-settings
checks them as it checks the command's. zat and zat-settings are the ones beside `zat`, or
those of the prefix this package is installed in. What zat would not see is checked here
first, naming the argument: its type (TypeError: `key=(0, "ten")`, `record_length="100"`),
and numbers that zat's command line would wrap (InvalidArgument: `start_record=-1`).

Example: sort("data.dat", "sorted.dat", record_length=100, key=(0, 10), workers=4) runs
`/P /C0 /L10 /S0 /T0 /Osorted.dat /R100 data.dat` on 4 local workers and returns its Counts.
"""

import math
import os
from typing import Any, Dict, List, Optional, Tuple, Union

from . import settings as zat_settings
from .options import Counts, Options, require_dask
from .termination import INVALID_ARGUMENT, Console, JobEnd, use_companion


PathName = Union[str, bytes, "os.PathLike[str]"]

# zat's option of each argument that is one, in the order of the command line: a number or a
# name follows the option's letter, True gives the letter alone, None and False leave it out.
# `key` is two of them, `column` and `length`.
ZAT_OPTIONS = (("column", "/C"), ("length", "/L"), ("start_record", "/S"),
               ("total_records", "/T"), ("output", "/O"), ("dbf_field", "/D"),
               ("record_length", "/R"), ("records_in_buffer", "/B"), ("merge_fan_in", "/M"),
               ("ignore_case", "/I"), ("descending", "/V"))


def zat_options(values: Dict[str, Any]) -> List[str]:
    """zat's options for the arguments in `values` (by ZAT_OPTIONS' names), after /P: nobody
    is at a key."""
    options = ["/P"]
    for name, letter in ZAT_OPTIONS:
        value = values[name]
        if value is None or value is False:
            continue
        options.append(letter if value is True else letter + (
            os.fsdecode(value) if isinstance(value, (bytes, os.PathLike)) else str(value)))
    return options


def _here_and_prefix() -> List[str]:
    """Where this package's programs are: the package's directory and the bin/ of the prefix
    of an installed one (lib/python3/dist-packages/zat_dask, or lib/python3.X/...)."""
    package = os.path.dirname(os.path.abspath(__file__))
    return [package, os.path.join(package, *[os.pardir] * 4, "bin")]


# zat's release, options, and the names and messages of its codes, which name the exception
# types, from the zat-settings of this package; `sort` names the one beside its zat.
use_companion(zat_settings.find_companion(_here_and_prefix()))


def sort(input: PathName, output: PathName,
         record_length: Optional[int] = None, key: Tuple[int, int] = (0, 0),
         ignore_case: bool = False, descending: bool = False, dbf_field: Optional[str] = None,
         start_record: int = 0, total_records: int = 0, records_in_buffer: Optional[int] = None,
         merge_fan_in: Optional[int] = None,
         client: Any = None, scheduler: Optional[str] = None,
         scheduler_file: Optional[PathName] = None, workers: Optional[int] = None,
         partitions: Optional[int] = None, zat: Optional[PathName] = None,
         keep_workdir: bool = False, connect_timeout: float = 30.0) -> Optional[Counts]:
    """Sorts the record file (or, with `dbf_field`, the DBF table) `input` into `output` on a
    Dask cluster, zat sorting each bucket: the records of `record_length` bytes by the key of
    `key` = (column, length) bytes (length 0: the rest of the record), as `zat /R /C /L`
    would, folded with `ignore_case` (/I), in descending order with `descending` (/V), each
    bucket's zat merging `merge_fan_in` runs at once (/M: 0 lets zat choose; None, two). The
    cluster is `client`'s (a distributed.Client, or a scheduler's address), or the scheduler
    at `scheduler`, or the one `scheduler_file` names, or Dask's configured one
    (DASK_SCHEDULER_ADDRESS), or else `workers` local processes. Returns the Counts; raises
    TypeError for an argument of the wrong type and the JobEnd subclass of the code
    (zat_dask.InvalidArgument, zat_dask.FieldNotFound, zat_dask.SchedulerNotReachable ...)
    with zat's checks, naming the argument that is wrong (for zat's settings check, the key,
    the record length and the buffer it weighed together). Prints nothing."""
    if zat is not None:
        _check_name("zat", zat)
    places = _here_and_prefix()
    zat_path = os.path.join(places[1], "zat") if zat is None else os.fsdecode(zat)
    looked_in = [os.path.dirname(os.path.abspath(zat_path))] + places
    found = zat_settings.find_companion(looked_in)
    if found is not None:
        use_companion(found)  # zat's messages, for the exceptions too
    zat_settings.locate_zat(zat_path)  # code 2 naming the path, should it not run
    companion = zat_settings.locate_companion(looked_in)
    _check_name("input", input)
    _check_name("output", output)
    numbers: List[Tuple[str, Optional[int], int]] = [
        ("start_record", start_record, 0), ("total_records", total_records, 0),
        ("record_length", record_length, 1), ("records_in_buffer", records_in_buffer, 1),
        ("workers", workers, 1), ("partitions", partitions, 1)]
    for name, value, least in numbers:
        if value is not None or least == 0:  # None: zat's default, or the cluster's
            _check_whole(name, value, least)
    if merge_fan_in is not None:
        _check_whole("merge_fan_in", merge_fan_in, 0)
    if not (isinstance(key, (tuple, list)) and len(key) == 2):
        raise TypeError(f"key: (column, length), two whole numbers, not {key!r}")
    column, length = key
    _check_whole("key", column, 0)
    _check_whole("key", length, 0)
    for name, flag in (("ignore_case", ignore_case), ("descending", descending),
                       ("keep_workdir", keep_workdir)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name}: True or False, not {flag!r}")
    if dbf_field is not None and not isinstance(dbf_field, str):
        raise TypeError(f"dbf_field: a field name (str), not {dbf_field!r}")
    if scheduler is not None and not isinstance(scheduler, str):
        raise TypeError(f"scheduler: an address (str), not {scheduler!r}")
    if scheduler_file is not None:
        _check_name("scheduler_file", scheduler_file)
    if isinstance(connect_timeout, bool) or not isinstance(connect_timeout, (int, float)):
        raise TypeError(f"connect_timeout: seconds (a number), not {connect_timeout!r}")
    if not (math.isfinite(connect_timeout) and connect_timeout > 0):
        raise JobEnd(INVALID_ARGUMENT, "", f"connect_timeout: not a positive number: "
                                           f"{connect_timeout!r}")
    if isinstance(client, str):  # a scheduler's address, as Dask's own Client takes it
        if scheduler is not None:
            raise JobEnd(INVALID_ARGUMENT, "", "client, scheduler: two addresses; give one")
        scheduler, client = client, None
    elif client is not None:
        _check_client(client)

    args = zat_options(dict(column=column, length=length, start_record=start_record,
                            total_records=total_records, output=output, dbf_field=dbf_field,
                            record_length=record_length, records_in_buffer=records_in_buffer,
                            merge_fan_in=merge_fan_in, ignore_case=ignore_case,
                            descending=descending))
    name = os.fsdecode(input)
    if name.startswith("/"):
        name = os.path.relpath(name)  # a leading "/" would make it an option
    args.append(name)
    require_dask()
    from .job import Job  # numpy's and Dask's modules, now that they are there
    job = Job(Console(quiet=True),
              Options(scheduler=scheduler,
                      scheduler_file=None if scheduler_file is None else os.fsdecode(
                          scheduler_file),
                      workers=workers, partitions=partitions, zat=zat_path,
                      keep_workdir=keep_workdir, connect_timeout=float(connect_timeout)),
              client, option_prefix="")
    try:
        return job.run(zat_settings.read_settings(companion, [os.fsencode(a) for a in args]),
                       zat_path)
    except JobEnd as end:
        if end.code != INVALID_ARGUMENT or end.reason is not None:
            raise
        # zat's settings check, which says no more than its code: the arguments it weighed.
        weighed = f"record_length={record_length!r}"
        if merge_fan_in is not None:
            weighed += f", merge_fan_in={merge_fan_in!r}"
        raise JobEnd(INVALID_ARGUMENT, "", f"zat refuses key={key!r} with {weighed} and "
                     f"records_in_buffer={records_in_buffer!r}",
                     console=end.console, report=end.report) from None
    except KeyboardInterrupt:
        if not job.delivered:
            raise
        return None  # interrupted once the output was in place: sorted, not counted
    finally:
        job.clean_up()


LARGEST = 0xFFFFFFFF  # zat's numbers are 32 bits wide


def _check_name(name: str, value: Any) -> None:
    """TypeError unless `value` is a file name; InvalidArgument for an empty one, or one that
    holds a zero byte."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name}: a file name (str, bytes or os.PathLike), not {value!r}")
    text = os.fsdecode(value)
    if not text or "\0" in text:
        raise JobEnd(INVALID_ARGUMENT, "", f"{name}: not a file name: {text!r}")


def _check_whole(name: str, value: Any, least: int) -> None:
    """TypeError unless `value` is a whole number (not a bool); InvalidArgument unless it is
    from `least` to zat's largest."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name}: a whole number, not {value!r}")
    if not least <= value <= LARGEST:
        raise JobEnd(INVALID_ARGUMENT, "", f"{name}: not a whole number from {least} to "
                                           f"{LARGEST}: {value}")


def _check_client(client: Any) -> None:
    """TypeError unless `client` is a distributed.Client."""
    try:
        from distributed import Client
    except ImportError:
        return  # the job's own check says that Dask is missing
    if not isinstance(client, Client):
        raise TypeError(f"client: a distributed.Client or a scheduler's address, not "
                        f"{client!r}")
