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

The client never waits on Dask without a deadline, and it looks at the cluster every `POLL`
seconds while it waits, in every stage (`_watch`):
- a call to the scheduler that has no answer within `ANSWER` seconds ends the job with code
  13; a worker that does not answer the check before the map within `ANSWER` seconds is named
  and ends it with code 14;
- a finished task's result is fetched from a worker that holds it within `FETCH` seconds, a
  deadline doubled on each try (`FETCH_TRIES` of them, then code 14 naming the task); between
  the tries the cluster is looked at, so a holder that stopped answering is removed and Dask
  fetches the result from another copy or computes it again;
- a worker that stopped answering (a stopped process, a hung node) may hold results that no
  other worker has, or run a task that will never end; once it has been silent for
  `UNRESPONSIVE` seconds the scheduler is told to remove it, as its own time-to-live check
  would after minutes, and Dask computes what it held and ran again on the others. A cluster
  left without workers for the connect timeout ends the job with code 14;
- a worker that left the cluster, whoever removed it (this watch, Dask, its nanny), is dropped
  by the client and by every live worker: their connections to it are closed, also those a
  transfer waits on, so that the transfer is made again from another copy (one still
  connecting to it gives up after Dask's connect timeout, which the workers' configuration
  sets and this job leaves alone);
- a bucket's expected time is the median of the finished buckets' (before any has finished,
  the time the map stage took). A reduce that has been running (from when its worker started
  it, not from when it was queued) past `STRAGGLER_FACTOR` x its expected time, and at least
  `STRAGGLER_FLOOR` seconds (the finished ones needed), gets a second attempt, once every
  reduce has been sent to a worker, on another worker with a free thread; the first attempt
  to finish counts and the other is cancelled, which kills its zat (stages._run_zat) and frees
  its thread. Both write the same bytes at the same place;
- a reduce attempt still running past `LOST_FACTOR` x its expected time, and at least
  `LOST_FLOOR` seconds, counts as lost with its worker, which answers but will not end that
  bucket: the scheduler removes and closes the worker, and Dask runs what it held and ran on
  the others. A bucket lost so on two workers, or on the only one, ends the job with code 14
  naming the bucket.

Example: 30 buckets on 3 workers, one of them stopped with SIGSTOP in the reduce: 15 s later
it is removed, its maps run again on the other two, and its buckets follow there; the job
ends with code 0 about 15 s later than it would have. A bucket's zat that stops itself while
the others take 0.3 s: 5 s after it started, its second attempt runs on another worker and
the job ends with code 0.

Every call to Dask that can meet a broken connection or a cancelled future goes through one
guard (`Cluster._guarded`), which ends the job as `_lost` says: code 13 when the scheduler is
gone, 14 when Dask lost a task's data with no way to make it again.
"""

import asyncio
import concurrent.futures
import contextlib
import logging
import socket
import ssl
import statistics
import sys
import time
from typing import Any, Callable, Dict, Hashable, Iterable, Iterator, List, Optional, Sequence, \
    Set, Tuple

import cloudpickle  # type: ignore[import]  # Debian's has no type information
import distributed
from distributed import Client, LocalCluster
from distributed.scheduler import heartbeat_interval

from .stages import STARTED_TOPIC
from .termination import INVALID_ARGUMENT, NO_SCHEDULER, TASK_FAILED, Failure, JobEnd

RETRIES = 2  # tries of a task whose code raised, beyond the first; lost workers are extra
STRAGGLER_FACTOR = 3
STRAGGLER_FLOOR = 5.0  # seconds: below this a second attempt costs more than it can save
LOST_FACTOR = 10
LOST_FLOOR = 30.0  # seconds a reduce attempt runs, at least, before its worker counts as lost
ANSWER = 30.0  # seconds, at most, for the scheduler's answer to one call or a worker's check
FETCH = 5.0  # seconds for the first try to fetch a finished task's result; doubled each try
FETCH_TRIES = 5  # 5 + 10 + 20 + 40 + 80 s in all, with the cluster looked at between them
POLL = 1.0  # seconds between looks at the cluster
# A worker that has not been heard from for this long (its heartbeats come every second or
# so, on a small cluster) is removed from the scheduler, as Dask's own worker-ttl would much
# later.
UNRESPONSIVE = 15.0
PROBE_TIMEOUT = 5.0  # seconds, at most, for the one plain connection that says why Dask got none
LOOPBACK = "127.0.0.1"  # where a local cluster listens: nobody else reaches its workers
# What a call to Dask raises when its connection broke or Dask cancelled the future it waits
# on (a lost scheduler, or data lost for good); a task's own exception is not among them.
_LOST = (OSError, concurrent.futures.CancelledError, distributed.comm.CommClosedError)
_UNFETCHED = object()  # a finished task whose result this try could not fetch
# A deadline that passed: the built-in one, and asyncio's and Dask's, which are other classes
# on Pythons before 3.11.
_TIMEOUT = (TimeoutError, asyncio.TimeoutError, distributed.TimeoutError)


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
        if isinstance(seen, ValueError):  # a plain scheduler's handshake came before TLS began
            return JobEnd(INVALID_ARGUMENT, address, "the scheduler does not speak TLS (a "
                                                     "tcp:// one?)")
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


class Cluster:
    """A job's link to Dask: its client, and the local cluster it started, if any."""

    def __init__(self, scheduler: Optional[str], workers: Optional[int], connect_timeout: float,
                 local_directory: Optional[str] = None, client: Any = None,
                 source: str = "") -> None:
        # Dask pickles by value only what comes from a registered module by name (not its
        # package), and only a function, or an object of its own that is a whole message
        # (a scattered value): so every module is registered, the job's own objects travel
        # pickled (`pickled`), and the other arguments and results of the tasks are plain data.
        for name, module in list(sys.modules.items()):
            if name == __package__ or name.startswith(__package__ + "."):
                cloudpickle.register_pickle_by_value(module)
        self.local: Optional[LocalCluster] = None
        self.connect_timeout = connect_timeout
        self.empty_since: Optional[float] = None
        self.known: Set[str] = set()  # the workers in the cluster at the last look
        self.fetch_tries: Dict[Hashable, int] = {}  # a task's tries to fetch its result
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
                # Nobody at the address (refused, or no such host) is said at once, not after
                # the connect timeout, which is for a scheduler that is slow to answer.
                named = f"{scheduler} (from {source})" if source else scheduler
                refused = _probe(scheduler, min(PROBE_TIMEOUT, connect_timeout))
                if refused is not None:
                    raise JobEnd(NO_SCHEDULER, named, refused)
                self.client = Client(scheduler, timeout=connect_timeout)
        except (OSError, TimeoutError, ValueError) as error:
            # A ValueError only from a TLS connection to a plain scheduler, which speaks first.
            if isinstance(error, ValueError) and not (scheduler or "").startswith(("tls:",
                                                                                   "wss:")):
                raise
            self.close()
            if scheduler is None:
                raise JobEnd(NO_SCHEDULER, "", str(error) or type(error).__name__) from None
            ending = unreachable(scheduler, error, connect_timeout)
            if source:
                ending.name += f" (from {source})".encode()
            raise ending from None
        try:
            self.client.wait_for_workers(workers or 1, timeout=connect_timeout)
        except (OSError, TimeoutError):
            have = self.threads()[0]
            address = self.client.scheduler.address
            self.close()
            raise JobEnd(NO_SCHEDULER, address,
                         f"the scheduler answered, but only {have} of the {workers or 1} "
                         f"workers asked for joined within {connect_timeout:g} s") from None

    @property
    def address(self) -> str:
        return self.client.scheduler.address

    @property
    def dashboard(self) -> str:
        link = self.client.dashboard_link
        has_pages = self._on_scheduler(_scheduler_has_bokeh)
        return link if has_pages else f"{link} (no pages: the scheduler has no bokeh)"

    def threads(self) -> Tuple[int, int]:
        """(workers, threads) now in the cluster."""
        threads: Dict[str, int] = self._on_scheduler(_threads)
        self.known |= set(threads)
        return len(threads), sum(threads.values())

    def _on_scheduler(self, function: Callable[..., Any], *args: Any) -> Any:
        """function(*args, dask_scheduler=the scheduler), run there; code 13 when the
        scheduler has not answered within `ANSWER` seconds."""
        with self._guarded():
            try:
                return self.client.run_on_scheduler(function, *args, callback_timeout=ANSWER)
            except _TIMEOUT:  # an OSError: caught before the guard's
                raise JobEnd(NO_SCHEDULER, self.address,
                             f"no answer from the scheduler within {ANSWER:g} s") from None

    def run_everywhere(self, function: Callable[..., Any], *args: Any) -> Dict[str, Any]:
        """{worker: result of function(*args, dask_worker=the worker)} of every worker now in
        the cluster, all at once; a worker whose call raised, or that has not answered within
        `ANSWER` seconds, gives None. The arguments must be plain data: Dask sends them as
        they are, not as a task's."""
        workers = sorted(self._on_scheduler(_threads))
        answers = self._run_on(workers, function, *args)
        if answers is None:  # the silent ones did not, and one call each tells of the others
            silent = set(self._on_scheduler(_silent, UNRESPONSIVE))
            answers = self._run_each([w for w in workers if w not in silent], function, *args)
            answers.update((w, None) for w in workers if w in silent)
        return answers

    def _run_on(self, workers: Sequence[str], function: Callable[..., Any],
                *args: Any) -> Optional[Dict[str, Any]]:
        """run_everywhere on `workers`, in one call; None when not all answered in time."""
        with self._guarded():
            try:
                results = self.client.run(function, *args, workers=list(workers),
                                          on_error="return", callback_timeout=ANSWER)
            except _TIMEOUT:
                return None
        return {w: None if isinstance(r, BaseException) else r for w, r in results.items()}

    def _run_each(self, workers: Sequence[str], function: Callable[..., Any],
                  *args: Any) -> Dict[str, Any]:
        """run_everywhere on `workers`, one call each, so that one that does not answer holds
        up nobody else's answer."""
        client = self.client

        async def one(worker: str) -> Any:
            try:
                results = await asyncio.wait_for(
                    client.run(function, *args, workers=[worker], on_error="return",
                               asynchronous=True), ANSWER)
            except (*_TIMEOUT, *_LOST):
                return None
            result = results.get(worker)
            return None if isinstance(result, BaseException) else result

        async def every() -> List[Any]:
            return list(await asyncio.gather(*(one(w) for w in workers)))

        with self._guarded():
            try:
                answers = client.sync(every, callback_timeout=2 * ANSWER)
            except _TIMEOUT:  # the client's own loop is stuck: nobody answered
                answers = [None] * len(workers)
        return dict(zip(workers, answers))

    def pickled(self, value: Any) -> bytes:
        """`value` as the graph carries one of the job's own objects: pickled by value, as the
        tasks' functions are, and unpickled by a task (stages.value_of) whose result the
        other tasks take, so that Dask brings it to each worker once and makes it again
        should the workers that hold it be lost (why not scattered: bench/README.md, "Reading
        the figures" of the task graph)."""
        return bytes(cloudpickle.dumps(value))

    def submit_on(self, worker: str, function: Callable[..., Any],
                  *args: Any) -> distributed.Future:
        """A task of function(*args) on `worker` and nowhere else; futures among the
        arguments, also inside lists, are passed on as their results."""
        with self._guarded():
            return self.client.submit(function, *args, pure=False, retries=RETRIES,
                                      workers=[worker], allow_other_workers=False)

    def tasks_done(self, groups: Sequence[str]) -> int:
        """The tasks whose names begin with one of `groups` that have run (their results held,
        passed on or failed for good), as the scheduler counts them."""
        done: int = self.client.run_on_scheduler(_tasks_done, list(groups))
        return done

    def submit_graph(self, graph: Dict[Hashable, Any], keys: List[Any]) -> List[Any]:
        """Futures of `keys` (a list, lists in it kept) of the task graph `graph`, a dict of
        Dask tasks handed to the scheduler at once; the client holds only these."""
        with self._guarded():
            return list(self.client.get(graph, keys, sync=False, retries=RETRIES))

    def future_of(self, key: Hashable) -> distributed.Future:
        """A future of a task of the graph that is still held (an argument of a task not yet
        finished), for one more task to take."""
        return distributed.Future(key, self.client)

    def _cancel(self, future: distributed.Future) -> None:
        """Cancels `future` without waiting for the scheduler to confirm it."""
        self.client.loop.add_callback(self.client.cancel, [future], asynchronous=True)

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
        """A finished task's result, or `_UNFETCHED` when it could not be fetched from a
        worker that holds it within this try's deadline (`FETCH`, doubled each try); a task
        that Dask gave up on is code 14. Not under the guard: a task's own exception may be an
        OSError, which is the task's failure, not the link's."""
        tries = self.fetch_tries.get(future.key, 0)
        try:
            return future.result(timeout=FETCH * 2 ** tries)
        except _TIMEOUT as error:
            if future.status == "error":  # the task's own TimeoutError
                raise JobEnd(TASK_FAILED, "", f"{type(error).__name__}: {error}") from None
            if tries + 1 >= FETCH_TRIES:
                raise JobEnd(TASK_FAILED, "", f"the result of {future.key} could not be "
                             f"fetched in {FETCH_TRIES} tries") from None
            self.fetch_tries[future.key] = tries + 1
            return _UNFETCHED
        except distributed.scheduler.KilledWorker as error:
            raise JobEnd(TASK_FAILED, "", f"a worker died running {error.args[0]}") from None
        except (concurrent.futures.CancelledError, distributed.comm.CommClosedError):
            raise self._lost() from None
        except Exception as error:  # the task's own exception, after the retries
            if self.client.status != "running":
                raise self._lost() from None
            raise JobEnd(TASK_FAILED, "", f"{type(error).__name__}: {error}") from None

    def gather(self, futures: Sequence[distributed.Future]) -> List[Any]:
        """The results of `futures` in their order, watching the cluster meanwhile
        (`_watch`). A task that Dask gave up on is code 14, a lost scheduler code 13."""
        results = self.first_of_attempts(dict(enumerate(futures)), None)
        return [results[i] for i in range(len(futures))]

    def _wait(self, futures: Iterable[distributed.Future]) -> Set[distributed.Future]:
        """The futures among `futures` that finished within `POLL` seconds."""
        with self._guarded():
            try:
                done, _ = distributed.wait(list(futures), timeout=POLL,
                                           return_when="FIRST_COMPLETED")
            except _TIMEOUT:  # an OSError: caught before the guard's
                return set()
        return set(done)

    def _watch(self, lose: Sequence[str] = ()) -> Dict[str, Any]:
        """One look at the cluster, on the scheduler: removes and closes the workers `lose`,
        removes the workers that have been silent for `UNRESPONSIVE` seconds, has the client
        and every live worker drop the workers that left the cluster since the last look, and
        ends the job with code 14 when no worker has been left for the connect timeout.
        Returns the survey (`_survey`)."""
        survey: Dict[str, Any] = self._on_scheduler(_survey, UNRESPONSIVE, STARTED_TOPIC,
                                                    list(lose))
        present = set(survey["threads"])
        gone = sorted((self.known - present) | set(survey["removed"]))
        told = True
        if gone:
            for address in gone:
                self.client.loop.add_callback(self.client.rpc.remove, address)
            # Told to the workers heard from a moment ago only; if one of them did not answer
            # in time, all are told again at the next look.
            told = self._run_on(survey["heard"], _close_connections_to, gone) is not None
        self.known = present if told else self.known | present
        if survey["threads"]:
            self.empty_since = None
        elif self.empty_since is None:
            self.empty_since = time.monotonic()
        elif time.monotonic() - self.empty_since > self.connect_timeout:
            raise JobEnd(TASK_FAILED, "", f"no worker left in the cluster for "
                         f"{self.connect_timeout:g} s")
        return survey

    def first_of_attempts(
            self, attempts: Dict[int, distributed.Future],
            again: Optional[Callable[[int, str], distributed.Future]],
            expected: float = 0.0) -> Dict[int, Any]:
        """{key: result} of the tasks `attempts` ({key: future}), each taken from whichever
        of its attempts finishes first, watching the cluster meanwhile. With `again`, these
        are reduces: one that has been running (on its worker, not queued there) far longer
        than its expected time (the finished ones' median, or `expected` before any has
        finished) gets one more attempt, again(key, worker), on another worker that has
        nothing else to do, and only once no attempt waits to start; one that runs on past
        the lost time counts as lost with its worker (the module's note)."""
        pending = {future: key for key, future in attempts.items()}
        results: Dict[int, Any] = {}
        seconds: List[float] = []
        doubled: Set[int] = set()
        lost: Dict[int, Set[str]] = {}  # key: the workers it was lost on
        lose: List[str] = []
        while pending:
            for future in self._wait(pending):
                key = pending.get(future)
                if key is None:
                    continue
                result = self._result(future)
                if result is _UNFETCHED:
                    continue  # tried again after a look at the cluster
                del pending[future]
                if key in results:
                    continue
                results[key] = result
                if again is not None:
                    seconds.append(0.0 if isinstance(result, Failure) else result["seconds"])
                for other in [f for f, k in pending.items() if k == key]:
                    del pending[other]
                    self._cancel(other)
            if not pending:
                break
            survey = self._watch(lose)
            lose = []
            if again is None or self.client.status != "running":
                continue
            running: Dict[str, Tuple[float, str]] = survey["running"]
            base = statistics.median(seconds) if seconds else expected
            hung = max(LOST_FLOOR, LOST_FACTOR * base)
            for future, key in pending.items():
                took, worker = running.get(str(future.key), (0.0, ""))
                if took <= hung or worker in lost.setdefault(key, set()):
                    continue
                lost[key].add(worker)
                if len(lost[key]) > 1 or len(survey["threads"]) < 2:
                    raise JobEnd(TASK_FAILED, f"bucket {key}", f"zat did not end within "
                                 f"{hung:.0f} s on " + " nor on ".join(sorted(lost[key])))
                lose.append(worker)
            idle = [w for w, free in survey["free"].items() if free > 0 and w not in lose]
            assigned = set(survey["assigned"])
            if not seconds or not idle or any(str(f.key) not in assigned for f in pending):
                continue  # a duplicate would take a thread that work not yet started needs
            limit = max(STRAGGLER_FLOOR, STRAGGLER_FACTOR * base)
            for future, key in sorted(pending.items(),
                                      key=lambda p: -running.get(str(p[0].key), (0.0, ""))[0]):
                took, worker = running.get(str(future.key), (0.0, ""))
                others = [w for w in idle if w != worker]
                if key in doubled or took <= limit or not others:
                    continue
                idle.remove(others[0])
                doubled.add(key)
                pending[again(key, others[0])] = key
        return results

    def close(self) -> None:
        client = self.client if self.own_client else None
        if client is not None:
            try:
                client.close(timeout=5)
            except Exception:  # a client whose scheduler is gone: nothing left to close
                pass
        if self.local is not None:
            try:
                self.local.close(timeout=ANSWER)
            except _TIMEOUT:  # a worker that did not stop in time: left to Dask at our exit
                pass


def _threads(dask_scheduler: Any = None) -> Dict[str, int]:
    """On the scheduler: {worker: threads} of the workers now in the cluster."""
    return {a: ws.nthreads for a, ws in dask_scheduler.workers.items()}


def _silent(seconds: float, dask_scheduler: Any = None) -> List[str]:
    """On the scheduler: the workers not heard from for `seconds`."""
    now = time.time()
    return [a for a, ws in dask_scheduler.workers.items() if now - ws.last_seen > seconds]


async def _survey(silent: float, topic: str, lose: List[str],
                  dask_scheduler: Any = None) -> Dict[str, Any]:
    """On the scheduler: removes and closes the workers `lose`, and removes (leaving them to
    run) the workers whose last heartbeat is more than `silent` seconds old, releasing what
    they held and ran for Dask to compute again elsewhere, and sends what waits in its queue
    to the others (Dask does not on a removal). Returns {"removed": their addresses,
    "heard": the workers heard from a moment ago, "threads": {worker: threads}, "free":
    {worker: threads not busy}, "assigned": [str(key)] of the tasks sent to a worker, and
    "running": {str(key): (seconds running, worker)}} for the
    tasks that said they started (event `topic`, with str(key): a key is a string in the
    scheduler of some Dask releases, a tuple in others) and are still being processed
    there."""
    now = time.time()
    # Dask spaces the heartbeats out on large clusters (9 s apart with 1,600 workers): silent
    # means three of them missed, and never less than `silent`.
    silent = max(silent, 3 * heartbeat_interval(len(dask_scheduler.workers)))
    workers = dask_scheduler.workers
    removed = [a for a in lose if a in workers]
    for address in removed:
        await dask_scheduler.remove_worker(address=address, close=True,
                                           stimulus_id=f"zat-dask-lost-worker-{now}")
    silenced = _silent(silent, dask_scheduler)
    for address in silenced:
        await dask_scheduler.remove_worker(address=address, close=False,
                                           stimulus_id=f"zat-dask-silent-worker-{now}")
    removed += silenced
    if removed and hasattr(dask_scheduler, "stimulus_queue_slots_maybe_opened"):
        dask_scheduler.stimulus_queue_slots_maybe_opened(stimulus_id=f"zat-dask-removed-{now}")
    processing = {str(ts.key): (ts, ws.address) for ws in workers.values()
                  for ts in ws.processing}
    running = {}
    for when, msg in dask_scheduler.events.get(topic, ()):
        ts, on = processing.get(str(msg["key"]), (None, None))
        if ts is not None and on == msg["worker"]:
            running[str(msg["key"])] = (now - when, msg["worker"])
    beat = heartbeat_interval(len(workers))
    return {"removed": removed,
            "heard": [a for a, ws in workers.items() if now - ws.last_seen <= 2 * beat + 1],
            "threads": {a: ws.nthreads for a, ws in workers.items()},
            "free": {a: ws.nthreads - len(ws.processing) for a, ws in workers.items()},
            "running": running, "assigned": list(processing)}


def _close_connections_to(addresses: List[str], dask_worker: Any = None) -> None:
    """On a worker: closes its connections to `addresses`, also those a transfer waits on."""
    for address in addresses:
        dask_worker.rpc.remove(address)


def _tasks_done(groups: List[str], dask_scheduler: Any = None) -> int:
    """On the scheduler: the tasks of the task groups named by `groups` (prefixes) that have
    run: held in memory, released or forgotten since, or erred."""
    done = 0
    for name, group in dask_scheduler.task_groups.items():
        if name.startswith(tuple(groups)):
            states = group.states
            done += sum(states.get(state, 0) for state in ("memory", "released", "forgotten",
                                                           "erred"))
    return done


def _scheduler_has_bokeh() -> bool:
    import importlib.util
    return importlib.util.find_spec("bokeh") is not None
