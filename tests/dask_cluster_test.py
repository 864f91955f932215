"""zat-dask on a real Dask cluster on this machine, held against zat on the same input.

Usage: dask_cluster_test.py ZAT ZAT_FAULTS ZAT_DASK BUILD_DIR CMAKE

A scheduler (dask-scheduler on 127.0.0.1, a free port) and three worker processes
(dask-worker), each with a local directory of its own, are started for the module and always
stopped; the killed-worker case starts a cluster of its own. Every job runs in a fresh
temporary directory with no standard input.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbf
import dbfread

ZAT = ZAT_FAULTS = ZAT_DASK = BUILD_DIR = CMAKE = SOURCE_PACKAGE = None  # from the command line
CLUSTER = None
TIMEOUT = 120


class LocalDaskCluster:
    """dask-scheduler and `workers` dask-worker processes (no nanny: a killed worker stays
    dead), each in a session of its own, so stopping them stops their children too."""

    def __init__(self, workers, env=None, wrap=(), local_mode=None, scheduler_args=()):
        self.dir = tempfile.mkdtemp(prefix="zat-dask-cluster-")
        if local_mode is not None:  # workers of another user: their local directories open
            os.chmod(self.dir, 0o755)
        self.log = open(os.path.join(self.dir, "cluster.log"), "wb")
        self.scheduler = None
        self.workers = []
        file = os.path.join(self.dir, "scheduler.json")
        try:
            self.scheduler = self._start(
                ["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--dashboard-address", "127.0.0.1:0", "--scheduler-file", file,
                 *scheduler_args], env)
            deadline = time.monotonic() + 60
            while not os.path.exists(file) or not os.path.getsize(file):
                if time.monotonic() > deadline or self.scheduler.poll() is not None:
                    raise RuntimeError("the scheduler did not start:\n" + self.read_log())
                time.sleep(0.05)
            time.sleep(0.1)  # the file is written in one go, but give it a moment to close
            with open(file) as f:
                self.address = json.load(f)["address"]
            for i in range(workers):
                local = os.path.join(self.dir, f"worker-{i}")
                if local_mode is not None:
                    os.mkdir(local)
                    os.chmod(local, local_mode)
                self.workers.append(self._start(
                    [*wrap, "dask-worker", self.address, "--nthreads", "1", "--no-nanny",
                     "--host", "127.0.0.1", "--no-dashboard", "--local-directory", local], env))
        except BaseException:
            self.stop()
            raise

    def _start(self, argv, env):
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                stderr=subprocess.STDOUT, cwd=self.dir, env=env,
                                start_new_session=True)

    def read_log(self):
        with open(os.path.join(self.dir, "cluster.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        processes = self.workers + ([self.scheduler] if self.scheduler else [])
        for p in processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in processes:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def setUpModule():
    global CLUSTER
    # Only zat_faults reads this: its first write to a file fails as on a full disk.
    CLUSTER = LocalDaskCluster(3, env=dict(os.environ, ZAT_FAULT="write:1:ENOSPC"))


def tearDownModule():
    if CLUSTER is not None:
        CLUSTER.stop()


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout.decode("utf-8", "replace")
        self.err = completed.stderr.decode("utf-8", "replace")

    def __str__(self):
        return f"status {self.status}\n{self.out}{self.err}"


def run(argv, cwd, env=None):
    return Result(subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=TIMEOUT, env=env))


def run_zat(cwd, args):
    return run([ZAT, "/P", *args], cwd)


def run_dask(cwd, args, scheduler=None, extra=()):
    return run([ZAT_DASK, "--scheduler", scheduler or CLUSTER.address, "--workers", "3",
                *extra, "/P", *args], cwd)


def settings_part(result):
    """The console lines that settle a job's verdict: all after the banner, up to the first
    line of the sort itself, without the elapsed time."""
    lines = result.out.split("\n")[2:]
    for i, line in enumerate(lines):
        if line.startswith(("> Step 1 of", "* Scheduler:")):
            return lines[:i]
    return [line for line in lines if not line.startswith("* Elapsed time:")]


RECORD = 100
# The tests' own view of zat's fold: lower case to upper case, Latin a-z, Cyrillic а-п and р-я;
# Ё and ё stay apart. zat-dask keeps no copy: zat-settings hands it zat's.
FOLD = bytes(
    c - 0x20 if 0x61 <= c <= 0x7A or 0xA0 <= c <= 0xAF else c - 0x50 if 0xE0 <= c <= 0xEF else c
    for c in range(256)
)


def distinct_records(count, seed):
    """Records of 100 bytes whose 10-byte key at column 0 (any bytes, zero included) and
    whose 10 letters of mixed case at column 20 are each distinct, folded or not."""
    rng = random.Random(seed)
    keys = set()
    out = []
    letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    while len(out) < count:
        key = bytes(rng.choice(b"\x00\x01\x7f\x80\xffaAzZ") for _ in range(10))
        word = bytes(rng.choice(letters) for _ in range(10))
        if key in keys or word.translate(FOLD) in keys:
            continue
        keys.update((key, word.translate(FOLD)))
        out.append(key + b" " * 10 + word + b"." * 69 + b"\n")
    return out


def write_table(path, count, seed):
    """A DBF table (code page 866) written by python3-dbf; ID makes every record distinct."""
    rng = random.Random(seed)
    table = dbf.Table(path, "NAME C(12); CUSTOMERNA C(8); ID N(6,0)", codepage="cp866",
                      dbf_type="db3")
    table.open(dbf.READ_WRITE)
    names = ["Анна", "АННА", "анна", "Anna", "anna", "Борис", "борис", "Ёлкин", "ёлкин", "Zed"]
    for i in range(count):
        table.append((rng.choice(names), rng.choice(["Minsk", "riga", "Тверь"]), i))
    table.close()


class Workspace(unittest.TestCase):
    """Fixtures in a fresh directory per test; zat and zat-dask run in copies of it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zat-dask-test-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def read(self, name, where=None):
        with open(os.path.join(where or self.dir, name), "rb") as f:
            return f.read()

    def copy(self, name):
        target = os.path.join(self.dir, name)
        shutil.copytree(os.path.join(self.dir, "fixtures"), target)
        return target

    def assertNoWorkFiles(self, directory):
        left = [n for n in os.listdir(directory) if n.startswith("~ZAT")]
        self.assertEqual(left, [], f"work files left in {directory}")

    def assertWorkersClean(self, cluster, but=None):
        """No bucket directory left in the workers' local directories (but in `but`'s, a
        killed worker's), once the reduces still running have ended."""
        deadline = time.monotonic() + 20
        while True:
            left = [root for root, dirs, _ in os.walk(cluster.dir) for d in dirs
                    if d.startswith("~ZAT") and not (but and root.startswith(but))]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(left, [], "bucket directories left in the workers' local directories")

    def slow_zat(self, seconds=2):
        """A zat that notes its worker's process id and waits, so a reduce can be caught; run
        without arguments (to show its release) it is zat at once."""
        slow = os.path.join(self.dir, "slow-zat")
        with open(slow, "w") as f:
            f.write(f'#!/bin/sh\nif [ $# -gt 0 ]; then echo $PPID > worker.pid; sleep {seconds};'
                    f' fi\nexec "{ZAT}" "$@"\n')
        os.chmod(slow, 0o755)
        return slow

    def interrupted_job(self, args, cluster, action):
        """Runs zat-dask with `args`; once a reduce runs (in a worker's local directory),
        calls action(job, pid of that reduce's worker). Returns (status, stdout, stderr)."""
        job = subprocess.Popen([ZAT_DASK, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            action(job, self.wait_for_a_reduce(cluster.dir, {p.pid for p in cluster.workers}))
            out, err = job.communicate(timeout=TIMEOUT)
        finally:
            if job.poll() is None:
                job.kill()
                job.wait()
        return job.returncode, out, err

    def wait_for_a_reduce(self, work, workers):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for root, _, files in os.walk(work):
                if "worker.pid" in files:
                    with open(os.path.join(root, "worker.pid")) as f:
                        text = f.read().strip()
                    if text and int(text) in workers:
                        return int(text)
            time.sleep(0.02)
        self.fail("no reduce started")


class SettingsAndOrderLikeZat(Workspace):
    """A table of command lines run by zat and by zat-dask: the same exit status, the same
    summary and messages, and for the jobs that sort, the same output bytes (distinct keys)."""

    ROWS = [
        # arguments                                             status
        (["/R100", "/L10", "in.dat"],                             0),
        (["/r100", "/c20", "/l10", "/v", "/i", "in.dat"],         0),
        (["/R100", "/C20", "/L10", "/I", "/Ofolded.dat", "in.dat"], 0),
        (["/R100", "/L10", "/V", "/V", "/V", "in.dat", "other.dat"], 0),
        (["/R100", "/R80", "/S100", "/T500", "/B7", "in.dat"],    0),
        (["/R100", "/L10", "/B7", "/M3", "in.dat"],               0),  # each bucket's zat: /M3
        (["/R100", "/M1", "in.dat"],                              7),
        (["/R100", "/S1990", "/T0", "/L0", "in.dat"],             0),
        (["/R100", "/S5000", "in.dat"],                           0),
        (["/R100", "/L10", "/B-1", "in.dat"],                     7),
        (["/R100", "/C100", "in.dat"],                            7),
        (["/R100", "/C95", "/L10", "in.dat"],                     7),
        (["/R100", "/B0", "/+", "in.dat"],                        7),
        (["/R100000", "/B100000", "in.dat"],                      7),
        (["/X", "/R10", "in.dat"],                                7),
        (["/"],                                                   7),
        (["missing.bin", "/R10"],                                 2),
        (["-R10", "/R100"],                                       2),
        (["/R100", "sub"],                                        2),
        (["/R100", "/Osub", "in.dat"],                            6),
        (["/R10"],                                                10),
        (["in.dat"],                                              8),
        (["/Rx", "in.dat"],                                       8),
        (["/D", "/R10", "t.dbf"],                                 9),
        (["/DNAME", "/I", "/Osorted.dbf", "t.dbf"],               0),
        (["/DCUSTOMERNAME1", "/V", "/S3", "/T40", "/Osorted.dbf", "t.dbf"], 0),
        (["/Dname", "/Ot.dbf", "t.dbf"],                          0),
        (["/D", "/Osorted.dbf", "t.dbf"],                         0),
        (["/DNOSUCH", "t.dbf"],                                   11),
        (["/DNAME", "short.dbf"],                                 4),
    ]

    def test_table_of_command_lines(self):
        fixtures = os.path.join(self.dir, "fixtures")
        os.mkdir(fixtures)
        os.mkdir(os.path.join(fixtures, "sub"))
        records = distinct_records(2000, seed=1)
        with open(os.path.join(fixtures, "in.dat"), "wb") as f:
            f.write(b"".join(records) + b"partial")  # a trailing partial record is not sorted
        write_table(os.path.join(fixtures, "t.dbf"), 60, seed=2)
        with open(os.path.join(fixtures, "t.dbf"), "rb") as f:
            table = f.read()
        with open(os.path.join(fixtures, "short.dbf"), "wb") as f:
            f.write(table[:40])
        for i, (args, status) in enumerate(self.ROWS):
            with self.subTest(args=args):
                alone, spread = self.copy(f"zat-{i}"), self.copy(f"dask-{i}")
                expected = run_zat(alone, args)
                got = run_dask(spread, args)
                self.assertEqual(expected.status, status, str(expected))
                self.assertEqual(got.status, status, str(got))
                self.assertEqual(settings_part(got), settings_part(expected), str(got))
                self.assertEqual(got.err, expected.err)
                outputs = {n for n in os.listdir(alone) if n not in os.listdir(fixtures)}
                outputs |= {n for n in ("t.dbf",) if self.read(n, alone) != table}
                self.assertEqual(outputs == set(), status != 0)
                for name in outputs:
                    self.assertEqual(self.read(name, spread), self.read(name, alone), name)
                self.assertNoWorkFiles(spread)

    def test_fold_table_is_zats(self):
        # At /B1 every record is a run of its own and the merge keeps ties in input order,
        # so zat sorts stably: ties and non-ties of all 256 bytes show in two inputs.
        for name, data in (("up.dat", bytes(range(256))), ("down.dat", bytes(range(255, -1, -1)))):
            self.put(name, data)
            result = run_zat(self.dir, ["/R1", "/I", "/B1", "/O" + name + ".srt", name])
            self.assertEqual(result.status, 0, str(result))
            expected = bytes(sorted(data, key=lambda b: FOLD[b]))
            self.assertEqual(self.read(name + ".srt"), expected, name)
            result = run_dask(self.dir, ["/R1", "/I", "/B1", "/O" + name + ".dask", name])
            self.assertEqual(result.status, 0, str(result))
            self.assertEqual(self.read(name + ".dask"), expected, name)

    def test_equal_keys_keep_input_order(self):
        # 16 keys of 2 letters for 3000 records, a serial number behind each. With /B1 zat's
        # order is the stable one, so zat-dask must give exactly the stable sort of the input.
        rng = random.Random(3)
        records = [bytes(rng.choice(b"aBcD") for _ in range(2)) + b"%06d\n" % i
                   for i in range(3000)]
        self.put("eq.dat", b"".join(records))
        for options, key, reverse in (([], lambda r: r[:2], False),
                                      (["/I"], lambda r: r[:2].translate(FOLD), False),
                                      (["/V"], lambda r: r[:2], True),
                                      (["/I", "/V"], lambda r: r[:2].translate(FOLD), True)):
            with self.subTest(options=options):
                args = ["/R9", "/L2", "/B1", *options, "/Oeq.srt", "eq.dat"]
                result = run_dask(self.dir, args, extra=["--partitions", "5"])
                self.assertEqual(result.status, 0, str(result))
                got = self.read("eq.srt")
                expected = b"".join(sorted(records, key=key, reverse=reverse))
                self.assertEqual(got, expected)
                result = run_zat(self.dir, args)
                self.assertEqual(self.read("eq.srt"), expected, "zat's own order")


class Tables(Workspace):
    def test_table_read_back_by_a_dbf_reader(self):
        write_table(os.path.join(self.dir, "t.dbf"), 500, seed=4)
        before = self.read("t.dbf")
        result = run_dask(self.dir, ["/DNAME", "/I", "/S10", "/T400", "/Osorted.dbf", "t.dbf"])
        self.assertEqual(result.status, 0, str(result))
        table = dbfread.DBF(os.path.join(self.dir, "sorted.dbf"), encoding="cp866",
                            char_decode_errors="strict", load=True)
        self.assertEqual(table.header.numrecords, 400)
        keys = [(r["NAME"].encode("cp866").ljust(12) + r["CUSTOMERNA"].encode("cp866").ljust(8)
                 + b"%6d" % r["ID"]).translate(FOLD) for r in table.records]
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(sorted(r["ID"] for r in table.records), list(range(10, 410)))
        header_length = int.from_bytes(before[8:10], "little")
        data = self.read("sorted.dbf")
        self.assertEqual(data[:4] + data[8:header_length], before[:4] + before[8:header_length])
        self.assertEqual(len(data), header_length + 400 * int.from_bytes(before[10:12], "little"))


class Failures(Workspace):
    def test_full_disk_in_a_bucket_sort(self):
        records = distinct_records(3000, seed=5)
        self.put("in.dat", b"".join(records))
        self.put("out.dat", b"older output")
        result = run_dask(self.dir, ["/R100", "/Oout.dat", "in.dat"],
                          extra=["--zat", ZAT_FAULTS])
        self.assertEqual(result.status, 5, str(result))
        self.assertIn("! ERROR: Error writing file (Disk full?)\n", result.out)
        self.assertRegex(result.err, r"^bucket \d+: ~ZAT1\.1: No space left on device\n")
        self.assertEqual(self.read("out.dat"), b"older output")
        self.assertNoWorkFiles(self.dir)

    def test_unreachable_scheduler_and_bad_options(self):
        self.put("in.dat", b"".join(distinct_records(10, seed=6)))
        with socket_port() as port:
            address = f"tcp://127.0.0.1:{port}"
            result = run_dask(self.dir, ["/R100", "in.dat"], scheduler=address,
                              extra=["--connect-timeout", "2"])
        self.assertEqual(result.status, 13, str(result))
        self.assertIn("! ERROR: Scheduler not reachable\n", result.out)
        self.assertIn(address, result.err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ZAT.OUT")))
        self.assertNoWorkFiles(self.dir)
        for extra in (["--workers", "0"], ["--partitions", "x"], ["--bogus"], ["--zat"]):
            with self.subTest(extra=extra):
                result = run([ZAT_DASK, "/R100", "in.dat", *extra], self.dir)
                self.assertEqual(result.status, 7, str(result))
                self.assertIn("! ERROR: Invalid argument\n", result.out)
                self.assertNotEqual(result.err, "")


    def test_sigterm_during_the_reduce(self):
        self.put("in.dat", b"".join(distinct_records(3000, seed=9)))
        self.put("out.dat", b"older output")
        status, out, err = self.interrupted_job(
            ["--scheduler", CLUSTER.address, "--workers", "3", "--zat", self.slow_zat(), "/R100",
             "/Oout.dat", "in.dat"],
            CLUSTER, lambda job, worker: job.send_signal(signal.SIGTERM))
        self.assertEqual(status, 12, (out + err).decode(errors="replace"))
        self.assertIn(b"! ERROR: Aborted by user\n", out)
        self.assertEqual(err, b"")
        self.assertEqual(self.read("out.dat"), b"older output")
        # The zat runs under way end on their own; then nothing of the job may be left.
        self.assertWorkersClean(CLUSTER)
        self.assertNoWorkFiles(self.dir)
        self.assertEqual(self.read("out.dat"), b"older output")


class socket_port:
    """A free port on 127.0.0.1 that nothing listens on while it is held."""

    def __enter__(self):
        import socket
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class LostWorker(Workspace):
    def test_worker_killed_holding_pieces(self):
        # 6 buckets on 3 single-threaded workers: while the first 3 reduces run, the killed
        # worker holds its map's pieces of the buckets not yet sorted, and only it has them.
        cluster = LocalDaskCluster(3)
        try:
            records = distinct_records(6000, seed=7)
            self.put("in.dat", b"".join(records))
            killed = []

            def kill(job, worker):
                killed.append(worker)
                os.kill(worker, signal.SIGKILL)

            status, out, err = self.interrupted_job(
                ["--scheduler", cluster.address, "--workers", "3", "--partitions", "6",
                 "--zat", self.slow_zat(), "/R100", "/L10", "/Oout.dat", "in.dat"], cluster, kill)
            self.assertEqual(status, 0, (out + err).decode(errors="replace"))
            self.assertEqual(self.read("out.dat"), b"".join(sorted(records, key=lambda r: r[:10])))
            self.assertNoWorkFiles(self.dir)
            (index,) = [i for i, p in enumerate(cluster.workers) if p.pid == killed[0]]
            self.assertWorkersClean(cluster, but=os.path.join(cluster.dir, f"worker-{index}"))
        finally:
            cluster.stop()


class SharedDisk(Workspace):
    """The shared directory on a tmpfs that holds the input, the output and a little more."""

    def test_shared_disk_carries_input_and_output_only(self):
        if os.geteuid() != 0:
            self.skipTest("cannot mount a tmpfs here (needs root)")
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        records = distinct_records(20000, seed=10)  # 2,000,000 bytes
        size = 2 * len(records) * RECORD // 1024 + 256  # KiB: input, output, 256 KiB spare
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}k", "tmpfs", shared],
                       check=True, timeout=TIMEOUT)
        try:
            for where in (self.dir, shared):
                with open(os.path.join(where, "in.dat"), "wb") as f:
                    f.write(b"".join(records))
            # The second job replaces its input: the tmpfs then holds it and the new output.
            for output, args in (("out.dat", ["/R100", "/L10", "/Oout.dat", "in.dat"]),
                                 ("in.dat", ["/R100", "/C20", "/L10", "/I", "/V", "/Oin.dat",
                                             "in.dat"])):
                with self.subTest(args=args):
                    expected = run_zat(self.dir, args)
                    self.assertEqual(expected.status, 0, str(expected))
                    result = run_dask(shared, args, extra=["--partitions", "4"])
                    self.assertEqual(result.status, 0, str(result))
                    self.assertEqual(self.read(output, shared), self.read(output))
                    self.assertNoWorkFiles(shared)
                    if output == "out.dat":
                        os.remove(os.path.join(shared, output))
        finally:
            subprocess.run(["umount", "-l", shared], check=False, timeout=TIMEOUT)


class HeavyKeys(Workspace):
    # 20,000 records, 90 % of them with one key: its run is spread over consecutive buckets by
    # place, so no bucket is much larger than the others. At /B1 zat keeps equal keys in input
    # order, so there the whole output must be the stable sort, the long run included; 1,100
    # buckets from 3 ranges take two shuffle stages, which must keep that order too.
    ROWS = [
        # zat-dask's options, zat's options, partitions: 2 per thread, whatever /B is
        ([], [], 6),
        ([], ["/B2000", "/V"], 6),
        (["--partitions", "6"], ["/B1"], 6),
        (["--partitions", "6"], ["/B1", "/V"], 6),
        (["--partitions", "1100"], ["/B1"], 1100),
        (["--partitions", "1100"], ["/B1", "/V"], 1100),
    ]

    def test_one_key_in_nine_records_of_ten(self):
        rng = random.Random(11)
        records = [(b"mm" if rng.random() < 0.9 else bytes(rng.choice(b"az") for _ in range(2)))
                   + b"%06d\n" % i for i in range(20000)]
        self.put("heavy.dat", b"".join(records))
        for extra, options, partitions in self.ROWS:
            with self.subTest(extra=extra, options=options):
                result = run_dask(self.dir, ["/R9", "/L2", *options, "/Oheavy.srt", "heavy.dat"],
                                  extra=extra)
                self.assertEqual(result.status, 0, str(result))
                self.assertIn(f"* Partitions:        {partitions}\n", result.out)
                smallest, largest = map(int, re.search(r"buckets of (\d+) to (\d+) records",
                                                       result.out).groups())
                self.assertLessEqual(largest, 2.5 * len(records) / partitions, result.out)
                self.assertGreater(smallest, 0, result.out)
                data = self.read("heavy.srt")
                got = [data[i:i + 9] for i in range(0, len(data), 9)]
                stable = sorted(records, key=lambda r: r[:2], reverse="/V" in options)
                if "/B1" in options:
                    self.assertEqual(got, stable)
                else:  # zat's own order of equal keys within a buffer: keys and records only
                    self.assertEqual([r[:2] for r in got], [r[:2] for r in stable])
                    self.assertEqual(sorted(got), sorted(records))


class PythonInterface(Workspace):
    def test_sort_with_a_client_and_an_exception_per_code(self):
        import zat_dask
        from distributed import Client
        records = distinct_records(1000, seed=12)
        self.put("in.dat", b"".join(records))
        write_table(os.path.join(self.dir, "t.dbf"), 50, seed=13)
        here = os.getcwd()
        os.chdir(self.dir)
        try:
            with Client(CLUSTER.address, timeout=TIMEOUT) as client:
                counts = zat_dask.sort(os.path.join(self.dir, "in.dat"), "out.dat",
                                       record_length=100, key=(20, 10), ignore_case=True,
                                       descending=True, client=client, zat=ZAT)
                self.assertEqual((counts.records, counts.workers), (1000, 3))
                self.assertEqual(self.read("out.dat"), b"".join(
                    sorted(records, key=lambda r: r[20:30].translate(FOLD), reverse=True)))
                for kwargs, error, code in (
                        (dict(input="in.dat", record_length=100, key=(95, 10)),
                         zat_dask.InvalidArgument, 7),
                        (dict(input="t.dbf", dbf_field="NOSUCH"), zat_dask.FieldNotFound, 11),
                        (dict(input="missing.dat", record_length=10), zat_dask.OpenFailed, 2)):
                    with self.subTest(error=error.__name__):
                        with self.assertRaises(error) as caught:
                            zat_dask.sort(output="never.dat", client=client, zat=ZAT, **kwargs)
                        self.assertEqual(caught.exception.code, code)
                        self.assertIsInstance(caught.exception, zat_dask.JobEnd)
                self.assertEqual(client.status, "running")  # the user's client stays open
        finally:
            os.chdir(here)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "never.dat")))
        self.assertNoWorkFiles(self.dir)


class Installed(Workspace):
    def test_installed_command_finds_zat_and_its_package(self):
        prefix = os.path.join(self.dir, "prefix")
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], check=True,
                       capture_output=True, timeout=TIMEOUT)
        records = distinct_records(500, seed=8)
        self.put("in.dat", b"".join(records))
        result = run([os.path.join(prefix, "bin", "zat-dask"), "--scheduler", CLUSTER.address,
                      "/R100", "/C20", "/L10", "/I", "in.dat"], self.dir)
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(self.read("ZAT.OUT"),
                         b"".join(sorted(records, key=lambda r: r[20:30].translate(FOLD))))
        # The package in the prefix's site-packages, where Python finds it when PYTHONPATH
        # names that directory; from there it finds the prefix's zat and zat-settings.
        version = "python%d.%d" % sys.version_info[:2]
        site = os.path.join(prefix, "lib", version, "site-packages")
        self.assertEqual(
            sorted(os.listdir(os.path.join(site, "zat_dask"))),
            sorted(n for n in os.listdir(os.path.join(SOURCE_PACKAGE, "zat_dask"))
                   if n.endswith(".py")))
        script = ("import zat_dask; print(zat_dask.__file__); print(zat_dask.sort('in.dat', "
                  f"'py.dat', record_length=100, key=(20, 10), ignore_case=True, "
                  f"scheduler={CLUSTER.address!r}).records)")
        result = run(["/usr/bin/python3", "-c", script], self.dir,
                     env=dict(os.environ, PYTHONPATH=site))
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(result.out, os.path.join(site, "zat_dask", "__init__.py") + "\n500\n")
        self.assertEqual(self.read("py.dat"), self.read("ZAT.OUT"))


def main(module: str, usage: str) -> None:
    """The start of this file's tests and of the files that share its helpers (module: their
    __name__): ZAT ZAT_FAULTS ZAT_DASK BUILD_DIR CMAKE, then unittest's own arguments."""
    global ZAT, ZAT_FAULTS, ZAT_DASK, BUILD_DIR, CMAKE, SOURCE_PACKAGE
    if len(sys.argv) < 6:
        sys.exit(usage)
    ZAT, ZAT_FAULTS, ZAT_DASK, BUILD_DIR, CMAKE = (os.path.abspath(a) for a in sys.argv[1:6])
    del sys.argv[1:6]
    SOURCE_PACKAGE = os.path.dirname(os.path.realpath(ZAT_DASK))
    sys.dont_write_bytecode = True
    sys.path.insert(0, SOURCE_PACKAGE)
    unittest.main(module=module, verbosity=2)


if __name__ == "__main__":
    main(__name__, __doc__)
