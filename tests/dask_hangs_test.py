"""zat-dask never hangs: a worker stopped with SIGSTOP in the map or in the reduce and never
resumed (also one that Dask removes at once), or before the job, a bucket's zat that sleeps,
one that stops itself. Each job ends with code 0 and
zat's output, or with code 14 naming what it waited for, within the manual's times.

Usage: dask_hangs_test.py ZAT ZAT_FAULTS ZAT_DASK BUILD_DIR CMAKE

Each case starts the scheduler and workers it needs and always stops them. A stopped worker
is tried ZAT_DASK_TRIALS times (1 unless set), each time stopped a little later than the one
before, so that it is caught running a task, holding a finished one, or between them.
"""

import os
import signal
import sys
import time

import dask_cluster_test as common
from dask_cluster_test import LocalDaskCluster, Workspace, distinct_records
from dask_faults_test import acted_in_the_map

TRIALS = int(os.environ.get("ZAT_DASK_TRIALS", "1"))
# What the manual promises: a silent worker is removed after 15 s, and the job ends once what
# it held is made again, or at the latest once a transfer that was connecting to it when it
# stopped gives up (Dask's connect timeout); a bucket's zat that never ends counts as lost
# after 30 s.
SILENT = 15
CONNECT = 30
LOST = 30
SLACK = 25  # what the rest of a job on a loaded machine may take


def random_input(count):
    """`count` records of 100 bytes with random 10-byte keys, made by numpy at once."""
    import numpy as np
    rows = np.full((count, 100), ord("."), dtype=np.uint8)
    rows[:, :10] = np.frombuffer(os.urandom(10 * count), dtype=np.uint8).reshape(-1, 10)
    rows[:, 99] = ord("\n")
    return rows.tobytes()


class StoppedWorker(Workspace):
    """A worker stopped with SIGSTOP and never resumed: once it has been silent for a while
    it is removed, Dask makes what it held again on the others (a result the client was
    fetching from it too), and the job ends there."""

    ROWS = [
        # stopped in, workers, buckets, records, each bucket's zat waits this long
        ("map", 2, 6, 3_200_000, 0),     # 320 MB: its map runs when it is stopped
        ("map", 2, 40, 3_200_000, 0),
        ("reduce", 3, 3, 6000, 2),       # one bucket a worker
        ("reduce", 3, 30, 6000, 0.3),    # ten buckets a worker, some finished when it stops
    ]

    def test_a_stopped_worker_does_not_hold_the_job(self):
        for stage, workers, buckets, count, seconds in self.ROWS:
            self.put("in.dat", random_input(count))
            common.run_zat(self.dir, ["/R100", "/L10", "/Oexpected.dat", "in.dat"])
            for trial in range(TRIALS):
                with self.subTest(stage=stage, buckets=buckets, trial=trial):
                    # In the map a moment after it is announced, while maps run (they take
                    # about a second); in the reduce from its first bucket on.
                    delay = 0.3 + 0.05 * trial if stage == "map" else 0.1 * trial
                    self.one_trial(stage, workers, buckets, seconds, delay)
            for name in ("expected.dat", "in.dat"):
                os.remove(os.path.join(self.dir, name))

    def one_trial(self, stage, workers, buckets, seconds, delay):
        cluster = LocalDaskCluster(workers)
        stopped = []

        def stop(pid):
            time.sleep(delay)
            stopped.append(pid)
            os.kill(pid, signal.SIGSTOP)

        try:
            args = ["--scheduler", cluster.address, "--workers", str(workers), "--partitions",
                    str(buckets), "--zat", self.slow_zat(seconds), "/P", "/R100", "/L10",
                    "/Oout.dat", "in.dat"]
            started = time.monotonic()
            if stage == "map":
                status, out, err = acted_in_the_map(
                    self.dir, args, lambda job: stop(cluster.workers[0].pid))
            else:
                status, out, err = self.interrupted_job(args, cluster,
                                                        lambda job, pid: stop(pid))
            took = time.monotonic() - started
            if TRIALS > 1:  # tried by hand: each trial's time, for the record
                sys.stderr.write(f"{buckets} buckets, stopped in the {stage} after "
                                 f"{delay:.1f} s: {took:.1f} s\n")
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            cluster.stop()
        self.assertEqual(status, 0, (out + err).decode(errors="replace"))
        self.assertEqual(err, b"")
        self.assertLess(took, SILENT + CONNECT + SLACK)
        self.assertEqual(self.read("out.dat"), self.read("expected.dat"))
        os.remove(os.path.join(self.dir, "out.dat"))

    def test_the_only_worker_stopped_ends_the_job(self):
        # Removed after its silence, it leaves no worker: the job waits the connect timeout for
        # one to join, then ends with code 14, the older output kept.
        self.put("in.dat", b"".join(distinct_records(3000, seed=15)))
        self.put("out.dat", b"older output")
        cluster = LocalDaskCluster(1)
        stopped = []
        try:
            started = time.monotonic()
            status, out, err = acted_in_the_map(
                self.dir, ["--scheduler", cluster.address, "--connect-timeout", "5", "--zat",
                           self.slow_zat(), "/P", "/R100", "/Oout.dat", "in.dat"],
                lambda job: (stopped.append(cluster.workers[0].pid),
                             os.kill(cluster.workers[0].pid, signal.SIGSTOP)))
            took = time.monotonic() - started
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            cluster.stop()
        self.assertEqual(status, 14, (out + err).decode(errors="replace"))
        self.assertIn(b"\n! ERROR: Task failed\n", out)
        self.assertEqual(err, b"no worker left in the cluster for 5 s\n")
        self.assertLess(took, SILENT + 5 + SLACK)
        self.assertEqual(self.read("out.dat"), b"older output")
        self.assertNoWorkFiles(self.dir)


async def remove_worker_of(pid, dask_scheduler=None):
    """On the scheduler: removes the worker of process `pid`, as Dask does with one that it
    finds gone (its time-to-live, a retirement, an adaptive cluster's scaling)."""
    for address, ws in list(dask_scheduler.workers.items()):
        if ws.pid == pid:
            await dask_scheduler.remove_worker(address=address, close=False,
                                               stimulus_id="a-test-removes-it")
            return address
    return None


class RemovedByDask(Workspace):
    def test_a_stopped_worker_that_dask_removes_is_dropped_by_the_live_ones(self):
        # Stopped in the reduce and removed by the scheduler at once: its fetches in flight on
        # the other workers would wait on it for ever, and no silence is left to notice.
        import warnings

        import distributed
        # What Debian's tornado says when Dask's client starts its loop in this process.
        warnings.filterwarnings("ignore", "make_current is deprecated", DeprecationWarning)
        self.put("in.dat", random_input(6000))
        common.run_zat(self.dir, ["/R100", "/L10", "/Oexpected.dat", "in.dat"])
        cluster = LocalDaskCluster(3)
        stopped = []
        removed = []

        def stop_and_remove(job, pid):
            stopped.append(pid)
            os.kill(pid, signal.SIGSTOP)
            with distributed.Client(cluster.address, timeout=30) as client:
                removed.append(client.run_on_scheduler(remove_worker_of, pid))

        try:
            started = time.monotonic()
            status, out, err = self.interrupted_job(
                ["--scheduler", cluster.address, "--workers", "3", "--partitions", "30",
                 "--zat", self.slow_zat(0.3), "/P", "/R100", "/L10", "/Oout.dat", "in.dat"],
                cluster, stop_and_remove)
            took = time.monotonic() - started
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            cluster.stop()
        self.assertNotEqual(removed, [None])
        self.assertEqual(status, 0, (out + err).decode(errors="replace"))
        self.assertEqual(err, b"")
        self.assertLess(took, SILENT + CONNECT + SLACK)
        self.assertEqual(self.read("out.dat"), self.read("expected.dat"))


class StoppedBeforeTheJob(Workspace):
    def test_a_worker_stopped_before_the_check_is_named(self):
        self.put("in.dat", b"".join(distinct_records(300, seed=22)))
        cluster = LocalDaskCluster(2)
        stopped = cluster.workers[0].pid
        try:
            # Both joined, then one stopped: the scheduler still counts it.
            common.run([common.ZAT_DASK, "--scheduler", cluster.address, "--workers", "2",
                        "/P", "/R100", "/Oout.dat", "in.dat"], self.dir)
            before = self.read("out.dat")
            os.kill(stopped, signal.SIGSTOP)
            started = time.monotonic()
            result = common.run([common.ZAT_DASK, "--scheduler", cluster.address, "/P", "/R100",
                                 "/Oout.dat", "in.dat"], self.dir)
            took = time.monotonic() - started
        finally:
            os.kill(stopped, signal.SIGCONT)
            cluster.stop()
        self.assertEqual(result.status, 14, str(result))
        self.assertLess(took, LOST + SLACK)
        self.assertIn("\n! ERROR: Task failed\n", result.out)
        self.assertNotIn("> Step 1 of 3", result.out)
        self.assertRegex(result.err, r"^worker tcp://[\d.:]+: did not answer the check within "
                                     r"30 s\n$")
        self.assertEqual(self.read("out.dat"), before)
        self.assertNoWorkFiles(self.dir)


class HungBucket(Workspace):
    """A bucket's zat that does not end while its worker answers: tried again on another
    worker once it runs far past the others, the first result counts; with nowhere else to
    go it counts as lost, and the job ends with code 14 naming the bucket."""

    def hanging_zat(self, how, once):
        """A zat that, for bucket 0, sleeps 60 s ("sleep") or stops itself ("stop"), noting
        its process id in `held` first; `once`: only its first attempt does."""
        marker = os.path.join(self.dir, "held")
        path = os.path.join(self.dir, f"{how}-zat")
        hang = "sleep 60" if how == "sleep" else "kill -STOP $$"
        guard = f'[ ! -e "{marker}" ]' if once else "true"
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\ncase "$PWD" in *bucket-00000.*) if {guard}; then\n'
                    f'  echo $$ >> "{marker}"; {hang}; fi;; esac\n'
                    f'exec "{common.ZAT}" "$@"\n')
        os.chmod(path, 0o755)
        return path

    def release(self):
        """Ends the hanging zats that are left (a stopped process ignores SIGTERM)."""
        try:
            with open(os.path.join(self.dir, "held")) as f:
                pids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_hung_buckets(self):
        records = distinct_records(2400, seed=21)
        self.put("in.dat", b"".join(records))
        expected = b"".join(sorted(records, key=lambda r: r[:10]))
        rows = (
            # how bucket 0's zat hangs, only its first attempt, workers, code, bound in s
            # (a second attempt after 5 s; the bound stays well below the 60 s of the sleep,
            # with room for a loaded machine, where 31.5 s has been seen)
            ("sleep", True, 2, 0, 5 + SLACK + 15),
            ("stop", True, 2, 0, 5 + SLACK + 15),
            ("stop", False, 1, 14, LOST + SLACK),
        )
        for how, once, workers, code, bound in rows:
            with self.subTest(how=how, once=once, workers=workers):
                self.put("out.dat", b"older output")
                cluster = LocalDaskCluster(workers)
                try:
                    started = time.monotonic()
                    result = common.run(
                        [common.ZAT_DASK, "--scheduler", cluster.address, "--workers",
                         str(workers), "--partitions", "12", "--zat",
                         self.hanging_zat(how, once), "/P", "/R100", "/L10", "/Oout.dat",
                         "in.dat"], self.dir)
                    took = time.monotonic() - started
                finally:
                    self.release()
                    cluster.stop()
                    for name in ("held",):
                        if os.path.exists(os.path.join(self.dir, name)):
                            os.remove(os.path.join(self.dir, name))
                self.assertEqual(result.status, code, str(result))
                self.assertLess(took, bound, str(result))
                if code == 0:
                    self.assertEqual(result.err, "")
                    self.assertRegex(result.out, r"\n> Sorted 12 buckets in \d+\.\d\d s\n")
                    self.assertEqual(self.read("out.dat"), expected)
                else:
                    self.assertIn("\n! ERROR: Task failed\n", result.out)
                    self.assertRegex(result.err, rf"^bucket 0: zat did not end within {LOST} s"
                                                 r" on tcp://[\d.:]+\n$")
                    self.assertEqual(self.read("out.dat"), b"older output")
                self.assertNoWorkFiles(self.dir)


if __name__ == "__main__":
    common.main(__name__, __doc__)
