"""zat-dask: one record file or DBF table sorted across a Dask cluster, zat sorting each
bucket. `command` is the command line, `interface` the Python interface (`sort`), `job` the
job both run; `output` the output's temporary file; `settings` asks zat-settings for zat's
verdict on a job; `order` holds zat's key order and the splitters; `stages` the
tasks and the check of every worker; `cluster` the link to Dask; `scheduler` which scheduler
a job runs on and whether its address can work; `identity` the input's identity that every
task checks; `own_files` what a job may look at or remove among others' names; `termination`
the codes, their exception types and the console; `options` this command's own options
and what a job did."""

from typing import Any, List

from . import termination
from .interface import sort  # noqa: F401
from .options import Counts  # noqa: F401
from .termination import JobEnd  # noqa: F401


def __getattr__(name: str) -> Any:
    """The exception type of each code (zat_dask.InvalidArgument ...), named as zat names its
    codes, and `__all__` with them: zat-settings is asked on the first use."""
    if name == "__all__":
        return ["sort", "Counts", "JobEnd", *termination.error_types()]
    found = termination.error_types().get(name)
    if found is None:
        raise AttributeError(f"module 'zat_dask' has no attribute {name!r}")
    return found


def __dir__() -> List[str]:
    return sorted([*globals(), *termination.error_types()])
