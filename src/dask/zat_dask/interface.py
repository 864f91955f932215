"""The Python interface for Dask users: `sort`, the job of the command as a function that
takes zat's settings as keyword arguments, raises the JobEnd subclass of its code and prints
nothing.

    zat_dask.sort(input, output, record_length=..., key=(column, length), ...)

Its arguments become zat's command line (an input named by an absolute path is passed by a
relative one, since an argument beginning with "/" is an option), so that zat-settings
checks them as it checks the command's. zat and zat-settings are the ones beside `zat`, or
those of the prefix this package is installed in.

Example: sort("data.dat", "sorted.dat", record_length=100, key=(0, 10), workers=4) runs
`/C0 /L10 /S0 /T0 /P /Osorted.dat /R100 data.dat` on 4 local workers and returns its Counts.
"""

import os
from typing import Any, List, Optional, Tuple, Union

from . import settings as zat_settings
from .job import Counts, Job, Options
from .termination import Console, use_companion


PathName = Union[str, bytes, "os.PathLike[str]"]


def _here_and_prefix() -> List[str]:
    """Where this package's programs are: the package's directory and the prefix of an
    installed one (share/zat-dask/zat_dask)."""
    package = os.path.dirname(os.path.abspath(__file__))
    return [package, os.path.join(package, os.pardir, os.pardir, os.pardir, "bin")]


def sort(input: PathName, output: PathName,
         record_length: Optional[int] = None, key: Tuple[int, int] = (0, 0),
         ignore_case: bool = False, descending: bool = False, dbf_field: Optional[str] = None,
         start_record: int = 0, total_records: int = 0, records_in_buffer: Optional[int] = None,
         client: Any = None, scheduler: Optional[str] = None, workers: Optional[int] = None,
         partitions: Optional[int] = None, zat: Optional[str] = None, keep_workdir: bool = False,
         connect_timeout: float = 30.0) -> Optional[Counts]:
    """Sorts the record file (or, with `dbf_field`, the DBF table) `input` into `output` on a
    Dask cluster, zat sorting each bucket: the records of `record_length` bytes by the key of
    `key` = (column, length) bytes (length 0: the rest of the record), as `zat /R /C /L`
    would, folded with `ignore_case` (/I), in descending order with `descending` (/V). The
    cluster is `client`'s, or the scheduler at `scheduler`, or `workers` local processes.
    Returns the Counts; raises the JobEnd subclass of the code (zat_dask.InvalidArgument,
    zat_dask.FieldNotFound, zat_dask.SchedulerNotReachable ...) with zat's checks. Prints
    nothing."""
    column, length = key
    args = [f"/C{column}", f"/L{length}", f"/S{start_record}", f"/T{total_records}",
            "/P", "/O" + os.fsdecode(output)]
    if dbf_field is not None:
        args.append("/D" + dbf_field)
    if record_length is not None:
        args.append(f"/R{record_length}")
    if records_in_buffer is not None:
        args.append(f"/B{records_in_buffer}")
    if ignore_case:
        args.append("/I")
    if descending:
        args.append("/V")
    name = os.fsdecode(input)
    if name.startswith("/"):
        name = os.path.relpath(name)  # a leading "/" would make it an option
    args.append(name)
    places = _here_and_prefix()
    if zat is None:
        zat = os.path.join(places[1], "zat")
    companion = zat_settings.locate_companion([os.path.dirname(os.path.abspath(zat))] + places)
    use_companion(companion)
    job = Job(Console(quiet=True), Options(scheduler=scheduler, workers=workers,
                                           partitions=partitions, zat=zat,
                                           keep_workdir=keep_workdir,
                                           connect_timeout=connect_timeout), client)
    try:
        return job.run([os.fsencode(a) for a in args], companion, zat)
    except KeyboardInterrupt:
        if not job.delivered:
            raise
        return None  # interrupted once the output was in place: sorted, not counted
    finally:
        job.clean_up()


