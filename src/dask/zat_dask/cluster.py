"""The Dask cluster a job runs on: an existing one by its scheduler's address, or a local one
of N worker processes started and stopped by the job.

Scheduling, data transfer, spilling, retries of lost tasks and the dashboard are Dask's. The
job's code goes to the workers with each task (pickled by value), so a worker needs Debian's
python3-distributed and python3-numpy and the zat binary at the path the job names, but not
this package. Workers run one task per thread; zat and the map's numpy both keep one core
busy, so a local cluster has one thread per worker process. A local cluster's workers keep
their files (Dask's spilled results, each reduce's directory) in the local directory the job
names, or in Dask's default, the system's temporary directory.

A scheduler that cannot be reached within the connect timeout, or too few workers joining
it, is code 13 "Scheduler not reachable". A task that Dask gives up on (its worker died too
often, or its exception came back after the retries) is code 14 "Task failed".
"""

import logging
import sys

import cloudpickle
import distributed
from distributed import Client, LocalCluster

from .termination import NO_SCHEDULER, TASK_FAILED, JobEnd

RETRIES = 2  # tries of a task whose code raised, beyond the first; lost workers are extra


class Cluster:
    def __init__(self, scheduler, workers, connect_timeout, local_directory=None):
        # Dask pickles by value only what comes from a registered module by name (not its
        # package), and only a function, or an object of its own that is a whole message
        # (a scattered value): so every module is registered, the job's own objects are
        # broadcast, and the other arguments and results of the tasks are plain data.
        for name, module in list(sys.modules.items()):
            if name == __package__ or name.startswith(__package__ + "."):
                cloudpickle.register_pickle_by_value(module)
        self.local = None
        # A gather cut short by Ctrl-C or SIGTERM leaves Dask's waiting coroutines failed;
        # the job's own result line says what happened.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        try:
            if scheduler is None:
                self.local = LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, host="127.0.0.1",
                                          dashboard_address="127.0.0.1:0",
                                          silence_logs=logging.ERROR,
                                          local_directory=local_directory)
                self.client = Client(self.local, timeout=connect_timeout)
            else:
                self.client = Client(scheduler, timeout=connect_timeout)
        except (OSError, TimeoutError) as error:
            self.close()
            raise JobEnd(NO_SCHEDULER, scheduler or "", str(error) or type(error).__name__) from None
        try:
            self.client.wait_for_workers(workers or 1, timeout=connect_timeout)
        except (OSError, TimeoutError):
            have = len(self.client.scheduler_info()["workers"])
            address = self.client.scheduler.address
            self.close()
            raise JobEnd(NO_SCHEDULER, address,
                         f"{have} of {workers or 1} workers joined within {connect_timeout} s") \
                from None

    @property
    def address(self):
        return self.client.scheduler.address

    @property
    def dashboard(self):
        link = self.client.dashboard_link
        has_pages = self.client.run_on_scheduler(_scheduler_has_bokeh)
        return link if has_pages else f"{link} (no pages: the scheduler has no bokeh)"

    def threads(self):
        """(workers, threads) now in the cluster."""
        workers = self.client.scheduler_info()["workers"].values()
        return len(workers), sum(w["nthreads"] for w in workers)

    def broadcast(self, value):
        """A future of `value`, sent once to every worker now in the cluster, for tasks to
        take as an argument."""
        return self.client.scatter(value, broadcast=True, hash=False)

    def submit(self, function, *args, near=None):
        """A task of function(*args); futures among the arguments, also inside lists, are
        passed on as their results, moved to the task's worker by Dask. With `near` (the
        workers that hold a result it takes, from `holders`), the task runs on one of them
        while one is there, so that the result is not moved whole to take a part of it."""
        if near:
            return self.client.submit(function, *args, pure=False, retries=RETRIES,
                                      workers=near, allow_other_workers=True)
        return self.client.submit(function, *args, pure=False, retries=RETRIES)

    def holders(self, futures):
        """For each of `futures`, the addresses of the workers that hold its result now."""
        who = self.client.who_has(futures)
        return [list(who.get(f.key, ())) for f in futures]

    def gather(self, futures):
        """The results of `futures` in their order; Dask's progress bar shows them on a
        terminal. A task that Dask gave up on is code 14."""
        try:
            if sys.stdout.isatty():
                distributed.progress(futures)
                sys.stdout.write("\n")
            return self.client.gather(futures)
        except distributed.scheduler.KilledWorker as error:
            raise JobEnd(TASK_FAILED, "", f"a worker died running {error.args[0]}") from None
        except Exception as error:  # the task's own exception, after the retries
            raise JobEnd(TASK_FAILED, "", f"{type(error).__name__}: {error}") from None

    def close(self):
        client = getattr(self, "client", None)
        if client is not None:
            client.close()
        if self.local is not None:
            self.local.close()


def _scheduler_has_bokeh():
    import importlib.util
    return importlib.util.find_spec("bokeh") is not None
