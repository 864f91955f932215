"""This command's own options (and the Python interface's), what a job did, and the check that
the job's modules can be loaded: all of it without numpy or Dask, which only a job that gets
as far as the cluster loads (job.py and what it imports)."""

import importlib.util
from dataclasses import dataclass
from typing import Optional

from .termination import NO_SCHEDULER, JobEnd


@dataclass(frozen=True)
class Options:
    """This command's own options (and the Python interface's)."""

    scheduler: Optional[str] = None
    scheduler_file: Optional[str] = None
    workers: Optional[int] = None
    partitions: Optional[int] = None
    workdir: Optional[str] = None
    zat: Optional[str] = None
    keep_workdir: bool = False
    connect_timeout: float = 30.0


@dataclass(frozen=True)
class Counts:
    """What a job did: the records sorted, the buckets sorted with zat, the cluster's size."""

    records: int
    partitions: int
    buckets: int
    workers: int
    threads: int


def require_dask() -> None:
    """Code 13 when Dask or numpy cannot be loaded: found before anything is made, and before
    job.py, which needs them, is imported."""
    for module, package in (("numpy", "python3-numpy"), ("dask", "python3-dask"),
                            ("distributed", "python3-distributed")):
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            raise JobEnd(NO_SCHEDULER, "", f"{package} is not installed")
