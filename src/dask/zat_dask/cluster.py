"""The Dask cluster a job runs on: an existing one by its scheduler's address (or the Client
of a Dask user), or a local one of N worker processes started and stopped by the job.

Scheduling, data transfer, spilling, retries of lost tasks and the dashboard are Dask's. The
job's code goes to the workers with each task (pickled by value), so a worker needs Debian's
python3-distributed and python3-numpy and the zat binary at the path the job names, but not
this package. Workers run one task per thread; zat and the map's numpy both keep one core
busy, so a local cluster has one thread per worker process. A local cluster's workers keep
their files (Dask's spilled results, each reduce's directory) in the local directory the job
names, or in Dask's default, the system's temporary directory.

A local cluster listens on the loopback only (scheduler, workers, their dashboards, health
and metrics pages): anyone who reaches a worker can run code as its user. An address that
cannot be a scheduler's is code 7 before anything is made (scheduler.py); one that cannot be
reached within the connect timeout is code 13 "Scheduler not reachable" and says why
(connection refused, unknown host, timed out), as are too few workers joining it and the
connection to it lost while the job runs. A task that
Dask gives up on (its worker died too often, or its exception came back after the retries) is
code 14 "Task failed".

A reduce that runs far longer than the finished ones (`STRAGGLER_FACTOR` x their median, and
at least `STRAGGLER_FLOOR` seconds) gets a second attempt on another worker; the first attempt
to finish counts and the other is cancelled. Both write the same bytes at the same place.
A worker that stopped answering (a stopped process, a hung node) holds pieces that no other
worker has; once it has been silent for `UNRESPONSIVE` seconds the scheduler is told to
remove it, as its own time-to-live check would after minutes, and Dask computes its pieces
again on the others.

Every call to Dask that can meet a broken connection or a cancelled future goes through one
guard (`Cluster._guarded`), which ends the job as `_lost` says: code 13 when the scheduler is
gone, 14 when Dask lost a task's data with no way to make it again.
"""

import concurrent.futures
import contextlib
import logging
import pickle
import socket
import ssl
import statistics
import sys
import time
from typing import Any, Callable, Dict, Hashable, Iterator, List, Optional, Sequence, Set, Tuple

import cloudpickle  # type: ignore[import]  # Debian's has no type information
import distributed
from distributed import Client, LocalCluster

from .termination import INVALID_ARGUMENT, NO_SCHEDULER, TASK_FAILED, JobEnd

RETRIES = 2  # tries of a task whose code raised, beyond the first; lost workers are extra
STRAGGLER_FACTOR = 3
STRAGGLER_FLOOR = 5.0  # seconds: below this a second attempt costs more than it can save
POLL = 1.0  # seconds between looks at the running reduces
# A straggler's worker that has not been heard from for this long (its heartbeats come every
# second or so) is removed from the scheduler, as Dask's own worker-ttl would much later:
# Dask then computes what it held again elsewhere, which the second attempt needs.
UNRESPONSIVE = 15.0
PROBE_TIMEOUT = 5.0  # seconds, at most, for the one plain connection that says why Dask got none
LOOPBACK = "127.0.0.1"  # where a local cluster listens: nobody else reaches its workers
# What a call to Dask raises when its connection broke or Dask cancelled the future it waits
# on (a lost scheduler, or data lost for good); a task's own exception is not among them.
_LOST = (OSError, concurrent.futures.CancelledError, distributed.comm.CommClosedError)


def unreachable(address: str, error: BaseException, connect_timeout: float) -> JobEnd:
    """The ending of a scheduler that Dask could not reach within the connect timeout: code 13
    with "connection refused", "unknown host" or "timed out", or code 7 for a tls:// address
    whose scheduler does not speak TLS. Dask's own error says what its last attempt met,
    which under load is often its deadline; so the address is tried once more, plainly."""
    probe = _probe(address, min(PROBE_TIMEOUT, connect_timeout))
    if probe is not None:
        return JobEnd(NO_SCHEDULER, address, probe)
    seen: Optional[BaseException] = error
    while seen is not None:
        if isinstance(seen, ssl.SSLError) and seen.reason == "WRONG_VERSION_NUMBER":
            return JobEnd(INVALID_ARGUMENT, address, "the scheduler does not speak TLS (a "
                                                     "tcp:// one?)")
        if isinstance(seen, ssl.SSLError):
            return JobEnd(NO_SCHEDULER, address, f"TLS failed: {seen.reason or seen}")
        seen = seen.__cause__ or seen.__context__
    return JobEnd(NO_SCHEDULER, address, f"timed out after {connect_timeout:g} s")


def _probe(address: str, timeout: float) -> Optional[str]:
    """Why a TCP connection to `address` fails now ("unknown host", "connection refused"), or
    None when it is made, or cannot be tried (a transport not on TCP)."""
    try:
        scheme, location = distributed.comm.parse_address(address)
        host, port = distributed.comm.parse_host_port(location)
    except ValueError:
        return None
    if scheme not in ("tcp", "tls", "ws", "wss"):
        return None
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except socket.gaierror:
        return "unknown host"
    except ConnectionRefusedError:
        return "connection refused"
    except OSError:
        return None  # unanswered, or unreachable: the timeout is what the user set
    return None


def _value_of(data: bytes) -> Any:
    return pickle.loads(data)


class Cluster:
    """A job's link to Dask: its client, and the local cluster it started, if any."""

    def __init__(self, scheduler: Optional[str], workers: Optional[int], connect_timeout: float,
                 local_directory: Optional[str] = None, client: Any = None) -> None:
        # Dask pickles by value only what comes from a registered module by name (not its
        # package), and only a function, or an object of its own that is a whole message
        # (a scattered value): so every module is registered, the job's own objects travel
        # pickled (`share`), and the other arguments and results of the tasks are plain data.
        for name, module in list(sys.modules.items()):
            if name == __package__ or name.startswith(__package__ + "."):
                cloudpickle.register_pickle_by_value(module)
        self.local: Optional[LocalCluster] = None
        self.own_client = client is None
        self.client: Any = client
        # A gather cut short by Ctrl-C or SIGTERM leaves Dask's waiting coroutines failed;
        # the job's own result line says what happened.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        if client is not None:
            return
        try:
            if scheduler is None:
                # Every listener on the loopback only, the workers' health and metrics pages
                # too (Dask's default for those is every interface).
                self.local = LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, host=LOOPBACK,
                                          dashboard_address=f"{LOOPBACK}:0",
                                          worker_dashboard_address=f"{LOOPBACK}:0",
                                          silence_logs=logging.ERROR,
                                          local_directory=local_directory)
                self.client = Client(self.local, timeout=connect_timeout)
            else:
                self.client = Client(scheduler, timeout=connect_timeout)
        except (OSError, TimeoutError) as error:
            self.close()
            if scheduler is None:
                raise JobEnd(NO_SCHEDULER, "", str(error) or type(error).__name__) from None
            raise unreachable(scheduler, error, connect_timeout) from None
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
    def address(self) -> str:
        return self.client.scheduler.address

    @property
    def dashboard(self) -> str:
        link = self.client.dashboard_link
        has_pages = self.client.run_on_scheduler(_scheduler_has_bokeh)
        return link if has_pages else f"{link} (no pages: the scheduler has no bokeh)"

    def threads(self) -> Tuple[int, int]:
        """(workers, threads) now in the cluster."""
        workers = self.client.scheduler_info()["workers"].values()
        return len(workers), sum(w["nthreads"] for w in workers)

    def run_everywhere(self, function: Callable[..., Any], *args: Any) -> Dict[str, Any]:
        """{worker: result of function(*args, dask_worker=the worker)} of every worker now in
        the cluster, all at once; a worker whose call raised gives None. The arguments must
        be plain data: Dask sends them as they are, not as a task's."""
        with self._guarded():
            results = self.client.run(function, *args, on_error="return")
        return {w: None if isinstance(r, BaseException) else r for w, r in results.items()}

    def share(self, value: Any) -> distributed.Future:
        """A future of `value` for tasks to take as an argument: a task that holds it, so that
        Dask brings it to each worker that runs one of them (once) and makes it again should
        the workers that hold it be lost. Tried: scattering it to every worker; Dask's memory
        manager then keeps one replica, and a job whose worker with that one is lost fails.
        The value travels pickled by value, as the task's functions do."""
        return self.client.submit(_value_of, cloudpickle.dumps(value), pure=False)

    def submit(self, function: Callable[..., Any], *args: Any, near: Optional[List[str]] = None,
               only: Optional[List[str]] = None) -> distributed.Future:
        """A task of function(*args); futures among the arguments, also inside lists, are
        passed on as their results, moved to the task's worker by Dask. With `near` (the
        workers that hold a result it takes, from `holders`), the task runs on one of them
        while one is there, so that the result is not moved whole to take a part of it. With
        `only`, it runs on one of those workers and nowhere else."""
        if near:
            return self.client.submit(function, *args, pure=False, retries=RETRIES,
                                      workers=near, allow_other_workers=True)
        if only:
            return self.client.submit(function, *args, pure=False, retries=RETRIES,
                                      workers=only, allow_other_workers=False)
        return self.client.submit(function, *args, pure=False, retries=RETRIES)

    def holders(self, futures: Sequence[distributed.Future]) -> List[List[str]]:
        """For each of `futures`, the addresses of the workers that hold its result now."""
        who = self.client.who_has(futures)
        return [list(who.get(f.key, ())) for f in futures]

    def _lost(self) -> JobEnd:
        """The ending of a cancelled task: the scheduler lost (code 13), or a task whose data
        Dask lost with no way to make it again (14)."""
        if self.client.status == "running":
            return JobEnd(TASK_FAILED, "", "Dask lost a task's data")
        return JobEnd(NO_SCHEDULER, "", "the connection to the scheduler was lost")

    @contextlib.contextmanager
    def _guarded(self) -> Iterator[None]:
        """The one guard of a call to Dask: a broken connection or a cancelled future ends
        the job as `_lost` says."""
        try:
            yield
        except _LOST:
            raise self._lost() from None

    def _result(self, future: distributed.Future) -> Any:
        """A task's result; a task that Dask gave up on is code 14. Not under the guard: a
        task's own exception may be an OSError, which is the task's failure, not the link's."""
        try:
            return future.result()
        except distributed.scheduler.KilledWorker as error:
            raise JobEnd(TASK_FAILED, "", f"a worker died running {error.args[0]}") from None
        except (concurrent.futures.CancelledError, distributed.comm.CommClosedError):
            raise self._lost() from None
        except Exception as error:  # the task's own exception, after the retries
            if self.client.status != "running":
                raise self._lost() from None
            raise JobEnd(TASK_FAILED, "", f"{type(error).__name__}: {error}") from None

    def gather(self, futures: Sequence[distributed.Future]) -> List[Any]:
        """The results of `futures` in their order; Dask's progress bar shows them on a
        terminal. A task that Dask gave up on is code 14, a lost scheduler code 13."""
        with self._guarded():
            if sys.stdout.isatty():
                distributed.progress(futures)
                sys.stdout.write("\n")
        return [self._result(f) for f in futures]

    def first_of_attempts(
            self, attempts: Dict[int, distributed.Future],
            again: Callable[[int, List[str]], distributed.Future]) -> Dict[int, Any]:
        """{key: result} of the tasks `attempts` ({key: future}), each taken from whichever
        of its attempts finishes first. A task running far longer than the finished ones gets
        one more attempt, again(key, workers) on the other workers."""
        pending = {future: key for key, future in attempts.items()}
        results: Dict[int, Any] = {}
        seconds: List[float] = []
        running_since: Dict[Hashable, float] = {}
        doubled: Set[int] = set()
        while pending:
            with self._guarded():
                try:
                    done, _ = distributed.wait(list(pending), timeout=POLL,
                                               return_when="FIRST_COMPLETED")
                except distributed.TimeoutError:  # an OSError: caught before the guard's
                    done = set()
            for future in done:
                key = pending.pop(future, None)
                if key is None or key in results:
                    continue
                results[key] = result = self._result(future)
                seconds.append(result.get("seconds", 0.0))
                for other in [f for f, k in pending.items() if k == key]:
                    del pending[other]
                    other.cancel()
            if not seconds or not pending or self.client.status != "running":
                continue
            now = time.monotonic()
            with self._guarded():
                where = {k: w for w, keys in self.client.processing().items() for k in keys}
                everyone = list(self.client.scheduler_info()["workers"])
            limit = max(STRAGGLER_FLOOR, STRAGGLER_FACTOR * statistics.median(seconds))
            for future, key in list(pending.items()):
                if future.key in where:
                    running_since.setdefault(future.key, now)
                started = running_since.get(future.key)
                if key in doubled or started is None or now - started <= limit:
                    continue
                others = [w for w in everyone if w != where.get(future.key)]
                if others:
                    doubled.add(key)
                    pending[again(key, others)] = key
            for worker in {where[f.key] for f, k in pending.items() if k in doubled
                           and f.key in where}:
                self._remove_if_silent(worker, everyone)
        return results

    def _remove_if_silent(self, worker: str, everyone: List[str]) -> None:
        """Removes `worker` from the cluster when it has been silent for `UNRESPONSIVE`
        seconds: the scheduler forgets it and has what it held made again, and the other
        workers close their connections to it, so that a transfer waiting on a process that
        will never answer fails, and Dask fetches the data from where it is made again."""
        with self._guarded():
            if self.client.run_on_scheduler(_remove_if_silent, worker, UNRESPONSIVE):
                self.client.run(_close_connections_to, worker,
                                workers=[w for w in everyone if w != worker], on_error="return")

    def close(self) -> None:
        client = self.client if self.own_client else None
        if client is not None:
            try:
                client.close(timeout=5)
            except Exception:  # a client whose scheduler is gone: nothing left to close
                pass
        if self.local is not None:
            self.local.close()


async def _remove_if_silent(address: str, seconds: float, dask_scheduler: Any = None) -> bool:
    """On the scheduler: removes the worker at `address` when its last heartbeat is more than
    `seconds` old, releasing what it held and ran for Dask to compute again elsewhere."""
    worker = dask_scheduler.workers.get(address)
    if worker is None or time.time() - worker.last_seen <= seconds:
        return False
    await dask_scheduler.remove_worker(address=address, stimulus_id="zat-dask-silent-worker",
                                       close=False)
    return True


def _close_connections_to(address: str, dask_worker: Any = None) -> None:
    """On a worker: closes its connections to `address`, also those a transfer waits on."""
    dask_worker.rpc.remove(address)


def _scheduler_has_bokeh() -> bool:
    import importlib.util
    return importlib.util.find_spec("bokeh") is not None
