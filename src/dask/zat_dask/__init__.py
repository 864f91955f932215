"""zat-dask: one record file or DBF table sorted across a Dask cluster, zat sorting each
bucket. `command` is the command line, `interface` the Python interface (`sort`), `job` the
job both run; `output` the output's temporary file; `settings` asks zat-settings for zat's
verdict on a job; `order` holds zat's key order and the splitters; `stages` the
tasks and the check of every worker; `cluster` the link to Dask; `scheduler` which scheduler
a job runs on and whether its address can work; `identity` the input's identity that every
task checks; `own_files` what a job may look at or remove among others' names; `termination`
the codes, their exception types and the console."""

from .interface import sort  # noqa: F401
from .job import Counts  # noqa: F401
from .termination import ERRORS, JobEnd

globals().update({error.__name__: error for error in ERRORS.values()})
__all__ = ["sort", "Counts", "JobEnd", *(error.__name__ for error in ERRORS.values())]
