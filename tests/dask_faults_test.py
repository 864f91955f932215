"""zat-dask's faults on real Dask processes: what it says about itself, workers that cannot
run the job, a lost scheduler, the leftovers of a dead job (a stopped worker: dask_hangs).

Usage: dask_faults_test.py ZAT ZAT_FAULTS ZAT_DASK BUILD_DIR CMAKE

Each case starts the scheduler and workers it needs (dask-scheduler, dask-worker, from the
cluster test's fixture) and always stops them.
"""

import fcntl
import os
import re
import signal
import subprocess
import sys
import time

import dask_cluster_test as common
from dask_cluster_test import LocalDaskCluster, Workspace, distinct_records, run

TRACEBACK = "Traceback"


def acted_in_the_map(cwd, args, action, delay=0.0):
    """Runs zat-dask with `args` and calls action(job) `delay` seconds after it announces
    the map. Returns (status, stdout, stderr)."""
    job = subprocess.Popen([common.ZAT_DASK, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    try:
        for line in job.stdout:
            out += line
            if line.startswith(b"> Step 2 of 3"):
                time.sleep(delay)
                action(job)
                break
        try:
            rest, err = job.communicate(timeout=common.TIMEOUT)
        except subprocess.TimeoutExpired:  # a hang: its console says where
            job.kill()
            rest, err = job.communicate()
    finally:
        if job.poll() is None:
            job.kill()
            job.wait()
    return job.returncode, out + rest, err


class Command(Workspace):
    def test_help_version_and_errors_found_before_any_file(self):
        for args, code, text in ((["--help"], 0, "(processors of its affinity mask)\n"),
                                 (["--version"], 0, "release 2.00")):
            result = run([common.ZAT_DASK, *args], self.dir)
            self.assertEqual(result.status, code, str(result))
            self.assertIn(text, result.out)
        self.put("in.dat", b"".join(distinct_records(10, seed=1)))
        rows = (
            # the interpreter's options, zat-dask's, code, the one line on standard error
            (["-S"], [], 13, "python3-numpy is not installed\n"),
            ([], ["--scheduler", "nonsense://x"], 7, "--scheduler: not a Dask address: "
                                                     "nonsense://x\n"),
        )
        for python, extra, code, err in rows:
            with self.subTest(extra=extra, python=python):
                result = run(["/usr/bin/python3", *python, common.ZAT_DASK, *extra, "/P", "/R100",
                              "/Oout.dat", "in.dat"], self.dir)
                self.assertEqual(result.status, code, str(result))
                self.assertEqual(result.err, err)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.dat"])


class LocalCluster(Workspace):
    """A local cluster, started by zat-dask itself under an affinity mask of two processors."""

    def test_workers_and_each_zat_from_the_affinity_mask(self):
        records = distinct_records(400, seed=7)
        self.put("in.dat", b"".join(records))
        probe = os.path.join(self.dir, "probe-zat")
        with open(probe, "w") as f:  # notes the processors each bucket's zat may use
            f.write(f'#!/bin/sh\nif [ $# -gt 0 ]; then grep Cpus_allowed_list /proc/self/status'
                    f' >> "{self.dir}/cpus"; fi\nexec "{common.ZAT}" "$@"\n')
        os.chmod(probe, 0o755)
        result = run(["taskset", "-c", "0,1", common.ZAT_DASK, "--zat", probe, "/P", "/R100",
                      "/L10", "/Oout.dat", "in.dat"], self.dir)
        self.assertEqual(result.status, 0, str(result))
        self.assertIn("* Workers:           2 (2 threads)\n", result.out)
        self.assertEqual(result.err, "")
        self.assertEqual(self.read("out.dat"), b"".join(sorted(records, key=lambda r: r[:10])))
        cpus = self.read("cpus").decode().split("\n")[:-1]
        self.assertEqual(len(cpus), 4)  # 2 x 2 threads buckets
        for line in cpus:
            self.assertRegex(line, r"^Cpus_allowed_list:\s+[01]$")

    def test_sigint_while_the_local_cluster_starts(self):
        self.put("in.dat", b"".join(distinct_records(100, seed=8)))
        self.put("out.dat", b"older output")
        job = subprocess.Popen([common.ZAT_DASK, "--workers", "2", "/P", "/R100", "/Oout.dat",
                                "in.dat"], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = b""
        for line in job.stdout:
            out += line
            if line == b"\n":  # the summary's end: the cluster is starting now
                time.sleep(0.5)
                job.send_signal(signal.SIGINT)
                break
        rest, err = job.communicate(timeout=common.TIMEOUT)
        out += rest
        self.assertEqual(job.returncode, 12, (out + err).decode(errors="replace"))
        self.assertRegex(out, rb"\n! ERROR: Aborted by user\n\* Elapsed time: \d+:\d\d\n$")
        self.assertEqual(err, b"")
        self.assertEqual(self.read("out.dat"), b"older output")
        self.assertNoWorkFiles(self.dir)


class WorkerChecks(Workspace):
    """One worker that cannot do its part: found before the map, named in one line."""

    def job(self, cluster, *args):
        return run([common.ZAT_DASK, "--scheduler", cluster.address, "--workers", "1",
                    "--connect-timeout", "60", *args], self.dir)

    def test_workers_that_cannot_run_the_job(self):
        self.put("in.dat", b"".join(distinct_records(300, seed=2)))
        self.put("out.dat", b"older output")
        hidden = os.path.join(self.dir, "bin")
        os.mkdir(hidden)
        zat = os.path.join(hidden, "zat")
        subprocess.run(["cp", common.ZAT, zat], check=True)
        os.chmod(self.dir, 0o700)
        rows = (
            # how the worker starts, what that needs (None: nothing), zat's options beside /R100,
            # the code, its line on standard error
            (["unshare", "-m", "sh", "-c", f'mount -t tmpfs tmpfs "{hidden}" && exec "$0" "$@"'],
             "needs root to mount a tmpfs in a namespace of its own", [],
             2, rf"^worker tcp://[\d.:]+: {re.escape(zat)}: No such file or directory\n$"),
            (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
             "needs root to start a worker as the user nobody", [],
             2, rf"^worker tcp://[\d.:]+: {re.escape(zat)}: Permission denied\n$"),
            (["sh", "-c", 'ulimit -n 64 && exec "$0" "$@"'], None, [],
             14, r"^worker tcp://[\d.:]+: open-file limit 64, the job needs \d+\n$"),
            # room for the worker, not for a bucket's zat: 3 standard streams, 300 runs and
            # the output of one merge
            (["sh", "-c", 'ulimit -n 200 && exec "$0" "$@"'], None, ["/M300"],
             14, r"^worker tcp://[\d.:]+: open-file limit 200, the job needs 304\n$"),
        )
        for wrap, needs_root, options, code, err in rows:
            with self.subTest(wrap=wrap[0], options=options):
                if needs_root and os.geteuid() != 0:
                    self.skipTest(needs_root)
                if wrap[0] == "unshare":
                    # In a chroot whose root is no mount point, unshare cannot set the new
                    # namespace's propagation, and no worker would start.
                    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
                    if probe.returncode != 0:
                        self.skipTest("cannot make a mount namespace here: "
                                      + probe.stderr.decode(errors="replace").strip())
                cluster = LocalDaskCluster(1, wrap=wrap, local_mode=0o777)
                try:
                    result = self.job(cluster, "--zat", zat, "/R100", *options, "/Oout.dat",
                                      "in.dat")
                finally:
                    cluster.stop()
                self.assertEqual(result.status, code, str(result))
                self.assertRegex(result.err, err)
                self.assertNotIn("> Step 2 of 3", result.out)
                self.assertEqual(self.read("out.dat"), b"older output")
                self.assertNoWorkFiles(self.dir)

    def test_shared_mount_too_small_for_the_output(self):
        if os.geteuid() != 0:
            self.skipTest("cannot mount a tmpfs here (needs root)")
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", shared], check=True)
        cluster = LocalDaskCluster(1)
        try:
            with open(os.path.join(shared, "in.dat"), "wb") as f:
                f.write(b"".join(distinct_records(2000, seed=3)))  # 200,000 of 262,144 bytes
            result = run([common.ZAT_DASK, "--scheduler", cluster.address, "/P", "/R100",
                          "/Oout.dat", "in.dat"], shared)
            self.assertEqual(result.status, 5, str(result))
            self.assertRegex(result.err, r"^\S*/~ZAT-dask\.\w+\.out: No space left on device\n$")
            self.assertNotIn("* Scheduler:", result.out)
            self.assertEqual(sorted(os.listdir(shared)), ["in.dat"])
        finally:
            cluster.stop()
            subprocess.run(["umount", "-l", shared], check=False)


class LostScheduler(Workspace):
    def test_scheduler_killed_in_the_map_and_in_the_reduce(self):
        self.put("in.dat", b"".join(distinct_records(3000, seed=4)))
        self.put("out.dat", b"older output")
        for stage in ("map", "reduce"):
            with self.subTest(stage=stage):
                cluster = LocalDaskCluster(2)
                try:
                    zat = self.slow_zat() if stage == "reduce" else common.ZAT
                    args = ["--scheduler", cluster.address, "--zat", zat, "--connect-timeout",
                            "5", "/P", "/R100", "/Oout.dat", "in.dat"]
                    if stage == "reduce":
                        status, out, err = self.interrupted_job(
                            args, cluster, lambda job, worker: cluster.scheduler.kill())
                    else:
                        # The map's records are read in a moment, so the scheduler is killed
                        # as soon as the map is announced.
                        status, out, err = acted_in_the_map(
                            self.dir, args, lambda job: cluster.scheduler.kill())
                finally:
                    cluster.stop()
                text = (out + err).decode(errors="replace")
                self.assertEqual(status, 13, text)
                self.assertIn(b"! ERROR: Scheduler not reachable\n", out)
                self.assertNotIn(TRACEBACK, text)
                self.assertEqual(out.split(b"! ERROR: ")[1].count(b"\n"), 2, text)
                self.assertEqual(self.read("out.dat"), b"older output")
                self.assertNoWorkFiles(self.dir)


class Stragglers(Workspace):
    # Run in the scheduler (--preload): notes every reduce attempt sent to a worker, whether
    # it ran or was cancelled before it could.
    ATTEMPTS = """
from dask.utils import key_split
from distributed.diagnostics.plugin import SchedulerPlugin


class Attempts(SchedulerPlugin):
    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "processing" and key_split(key) in ("reduce_bucket", "zat-reduce"):
            with open(PATH, "a") as f:
                f.write(repr(key) + "\\n")


def dask_setup(scheduler):
    scheduler.add_plugin(Attempts())
"""

    def test_no_second_attempt_when_no_worker_is_slow(self):
        # 24 buckets of 0.2 to 1.2 s on 2 workers: a worker's last buckets wait several
        # seconds in its queue, which is no slowness, and one worker runs out of work before
        # the other. Every bucket is sent to a worker once and sorted once.
        attempts = os.path.join(self.dir, "attempts")
        preload = os.path.join(self.dir, "attempts_plugin.py")
        with open(preload, "w") as f:
            f.write(f"PATH = {attempts!r}\n" + self.ATTEMPTS)
        cluster = LocalDaskCluster(2, scheduler_args=["--preload", preload])
        try:
            records = distinct_records(2400, seed=14)
            self.put("in.dat", b"".join(records))
            varied = os.path.join(self.dir, "varied-zat")
            with open(varied, "w") as f:
                f.write(f'#!/bin/sh\nif [ $# -gt 0 ]; then sleep $(awk "BEGIN {{print 0.2 + '
                        f'$(od -An -N1 -tu1 /dev/urandom) / 255}}"); fi\n'
                        f'exec "{common.ZAT}" "$@"\n')
            os.chmod(varied, 0o755)
            result = run([common.ZAT_DASK, "--scheduler", cluster.address, "--workers", "2",
                          "--partitions", "24", "--keep-workdir", "--zat", varied, "/P", "/R100",
                          "/L10", "/Oout.dat", "in.dat"], self.dir)
            self.assertEqual(result.status, 0, str(result))
            self.assertEqual(self.read("out.dat"), b"".join(sorted(records, key=lambda r: r[:10])))
            runs = sorted(d.split(".")[1] for _, dirs, _ in os.walk(cluster.dir)
                          for d in dirs if d.startswith("~ZAT-dask.bucket-0"))
            self.assertEqual(runs, [f"bucket-{b:05d}" for b in range(24)])
            with open(attempts) as f:
                self.assertEqual(len(set(f.read().split("\n")[:-1])), 24)
        finally:
            cluster.stop()


class Leftovers(Workspace):
    def test_dead_jobs_output_removed_running_jobs_kept(self):
        cluster = LocalDaskCluster(1)
        try:
            self.put("in.dat", b"".join(distinct_records(100, seed=6)))
            self.put("~ZAT-dask.dead.out", b"x" * 1000)
            self.put("~ZAT-dask.dead.log", b"log")
            self.put("~ZAT-dask.live.out", b"y")
            holder = open(os.path.join(self.dir, "~ZAT-dask.live.out"), "rb")
            fcntl.flock(holder.fileno(), fcntl.LOCK_EX)  # our own process stands for a live job
            live = subprocess.Popen(["sleep", "60"], pass_fds=(holder.fileno(),))
            holder.close()
            try:
                result = run([common.ZAT_DASK, "--scheduler", cluster.address, "/P", "/R100",
                              "/Oout.dat", "in.dat"], self.dir)
            finally:
                live.kill()
                live.wait()
            self.assertEqual(result.status, 0, str(result))
            self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("~")),
                             ["~ZAT-dask.live.out"])
        finally:
            cluster.stop()


if __name__ == "__main__":
    common.main(__name__, __doc__)
