"""zat-dask among others, on real Dask processes: an input that changes while the job runs,
names of others in a shared directory, a local cluster seen from the network, scheduler
addresses that cannot work, and Dask's own conventions (where the scheduler comes from, a
read-only input, kept bucket directories, the Python interface's arguments).

Usage: dask_surroundings_test.py ZAT ZAT_FAULTS ZAT_DASK BUILD_DIR CMAKE

A scheduler and one worker (dask-scheduler, dask-worker, from the cluster test's fixture) are
started for the module and always stopped; the local-cluster cases start their own through
zat-dask. Rows that need root (another user's files, a read-only mount) say so and skip
otherwise.
"""

import os
import pty
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import dask_cluster_test as common
from dask_cluster_test import LocalDaskCluster, Workspace, distinct_records, run, socket_port

CLUSTER = None
NOBODY = 65534
ROOT = os.geteuid() == 0


def setUpModule():
    global CLUSTER
    CLUSTER = LocalDaskCluster(1)


def tearDownModule():
    if CLUSTER is not None:
        CLUSTER.stop()


def sorted_by_key(records):
    return b"".join(sorted(records, key=lambda r: r[:10]))


def job(cwd, args, env=None, scheduler=True, timeout=common.TIMEOUT):
    extra = ["--scheduler", CLUSTER.address] if scheduler else []
    completed = subprocess.run([common.ZAT_DASK, *extra, "/P", *args], cwd=cwd,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                               env=env)
    return common.Result(completed)


def as_nobody(*argv):
    subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                    *argv], check=True)


class ChangedInput(Workspace):
    """The input replaced or written to after the job took its identity: the worker check
    (zat run without arguments in a directory of its own) changes it, so every map opens it
    after the change."""

    ROWS = [
        # what the change does (in the job's directory)
        'mv new.dat in.dat',       # renamed over: another inode
        'cat new.dat > in.dat',    # written in place: the same inode and size, a new time
    ]

    def test_a_changed_input_ends_the_job(self):
        records = distinct_records(3000, seed=21)
        for change in self.ROWS:
            with self.subTest(change=change):
                self.put("in.dat", b"".join(records[:1500]))
                self.put("new.dat", b"".join(records[1500:]))
                self.put("out.dat", b"older output")
                changing = os.path.join(self.dir, "changing-zat")
                with open(changing, "w") as f:
                    f.write(f'#!/bin/sh\ncase "$PWD" in */~ZAT-dask.bucket-check.*)\n'
                            f'  cd "{self.dir}" && {change} && sleep 0.1;;\nesac\n'
                            f'exec "{common.ZAT}" "$@"\n')
                os.chmod(changing, 0o755)
                result = job(self.dir, ["--zat", changing, "/R100", "/L10", "/Oout.dat",
                                        "in.dat"])
                self.assertEqual(result.status, 4, str(result))
                self.assertIn("\n! ERROR: Error reading file\n", result.out)
                self.assertEqual(result.err, "in.dat: changed while the job ran\n")
                self.assertEqual(self.read("out.dat"), b"older output")
                self.assertNoWorkFiles(self.dir)


class LeftoverNames(Workspace):
    """Names like a dead job's temporary output and log that are not this user's regular
    files: looked at without blocking, never removed, never written through."""

    def plant(self, where, name, kind, owner):
        path = os.path.join(where, name)
        if kind == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(b"not the job's")
        if owner == "nobody":
            os.chown(path, NOBODY, NOBODY)

    ROWS = [
        # planted: (name, kind, owner); the names the job removes; needs root
        ([("~ZAT-dask.x.out", "fifo", "me")], [], False),
        ([("~ZAT-dask.dead.out", "file", "me"), ("~ZAT-dask.dead.log", "fifo", "me")],
         ["~ZAT-dask.dead.out"], False),
        ([("~ZAT-dask.other.out", "file", "nobody"), ("~ZAT-dask.other.log", "file", "nobody")],
         [], True),
        ([("~ZAT-dask.dead.out", "file", "me"), ("~ZAT-dask.dead.log", "file", "nobody")],
         ["~ZAT-dask.dead.out"], True),
    ]

    def test_only_the_users_own_regular_files_are_removed(self):
        records = distinct_records(200, seed=22)
        for i, (planted, removed, needs_root) in enumerate(self.ROWS):
            with self.subTest(planted=planted):
                if needs_root and not ROOT:
                    self.skipTest("files of another user need root")
                where = os.path.join(self.dir, f"row-{i}")
                os.mkdir(where)
                with open(os.path.join(where, "in.dat"), "wb") as f:
                    f.write(b"".join(records))
                for name, kind, owner in planted:
                    self.plant(where, name, kind, owner)
                # A FIFO that the job opened for reading would hang it: a minute is plenty.
                result = job(where, ["/R100", "/L10", "/Oout.dat", "in.dat"], timeout=60)
                self.assertEqual(result.status, 0, str(result))
                self.assertEqual(self.read("out.dat", where), sorted_by_key(records))
                self.assertEqual(sorted(n for n in os.listdir(where) if n.startswith("~")),
                                 sorted(n for n, _, _ in planted if n not in removed))

    def test_a_taken_log_name_gets_a_new_name(self):
        # The job's names are drawn by Python's tempfile: the first pair drawn is made
        # "taken", whose log name holds a symbolic link to a file that must not appear.
        records = distinct_records(200, seed=23)
        os.chmod(self.dir, 0o711)  # another user reaches the directories in it
        rows = [("me", 0o755)] + ([("nobody", 0o2777)] if ROOT else [])
        for planter, mode in rows:
            with self.subTest(planter=planter):
                shared = os.path.join(self.dir, f"shared-{planter}")
                os.mkdir(shared)
                os.chmod(shared, mode)
                with open(os.path.join(shared, "in.dat"), "wb") as f:
                    f.write(b"".join(records))
                link = ["ln", "-s", os.path.join(shared, "victim"),
                        os.path.join(shared, "~ZAT-dask.taken.log")]
                if planter == "nobody":
                    as_nobody(*link)
                else:
                    subprocess.run(link, check=True)
                program = (
                    "import itertools, runpy, sys, tempfile\n"
                    "names = itertools.chain(['taken', 'free'], tempfile._RandomNameSequence())\n"
                    "tempfile._get_candidate_names = lambda: names\n"
                    "sys.argv = sys.argv[1:]\n"
                    "runpy.run_path(sys.argv[0], run_name='__main__')\n")
                completed = subprocess.run(
                    ["/usr/bin/python3", "-c", program, common.ZAT_DASK, "--scheduler",
                     CLUSTER.address, "/P", "/+", "/R100", "/L10", "/Oout.dat", "in.dat"],
                    cwd=shared, stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=common.TIMEOUT)
                result = common.Result(completed)
                self.assertEqual(result.status, 0, str(result))
                self.assertFalse(os.path.lexists(os.path.join(shared, "victim")))
                self.assertRegex(result.out, r"\n\* Dask log:          \S*/~ZAT-dask\.free\.log\n")
                self.assertEqual(sorted(n for n in os.listdir(shared) if n.startswith("~")),
                                 ["~ZAT-dask.free.log", "~ZAT-dask.taken.log"])
                self.assertTrue(os.path.islink(os.path.join(shared, "~ZAT-dask.taken.log")))


def listeners(pids):
    """(table, local address in /proc's hex) of every listening TCP socket of `pids`."""
    inodes = set()
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    found.append((table, fields[1]))
    return found


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


class LocalClusterOfItsOwn(Workspace):
    def local_job(self, *args):
        return subprocess.Popen([common.ZAT_DASK, "--workers", "2", *args], cwd=self.dir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_listens_on_the_loopback_only(self):
        self.put("in.dat", b"".join(distinct_records(400, seed=24)))
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        process = self.local_job("--workdir", work, "--zat", self.slow_zat(), "/R100", "/L10",
                                 "/Oout.dat", "in.dat")
        try:
            deadline = time.monotonic() + 60  # a reduce running: everything is up by now
            while not any("worker.pid" in files for _, _, files in os.walk(work)):
                self.assertLess(time.monotonic(), deadline, "no reduce started")
                time.sleep(0.05)
            found = listeners(process_tree(process.pid))
            out, err = process.communicate(timeout=common.TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0, (out + err).decode(errors="replace"))
        self.assertGreaterEqual(len(found), 4, found)  # scheduler, dashboard, 2 workers
        self.assertEqual([(t, a) for t, a in found if not a.startswith("0100007F:")], [])

    def test_keep_workdir_keeps_the_bucket_directories(self):
        records = distinct_records(400, seed=25)
        self.put("in.dat", b"".join(records))
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        process = self.local_job("--workdir", work, "--keep-workdir", "/R100", "/L10",
                                 "/Oout.dat", "in.dat")
        out, err = process.communicate(timeout=common.TIMEOUT)
        self.assertEqual(process.returncode, 0, (out + err).decode(errors="replace"))
        kept = sorted(n for n in os.listdir(work) if n.startswith("~ZAT-dask.bucket-"))
        self.assertEqual(len(kept), 4, os.listdir(work))  # 2 per thread
        joined = b"".join(self.read("sorted.dat", os.path.join(work, n)) for n in kept)
        self.assertEqual(joined, sorted_by_key(records))
        # Each named on standard error, and nothing else left: no Dask log beside the output.
        self.assertEqual(sorted(err.decode().splitlines()),
                         [f"kept: {os.path.join(work, n)}" for n in kept])
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.dat", "out.dat", "work"])


class listening_socket:
    """A port on 127.0.0.1 that accepts connections into its backlog and never answers."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class Addresses(Workspace):
    MALFORMED = [
        # --scheduler, the line on standard error
        ("tcp://user:secret@127.0.0.1:8786",
         "--scheduler: a user name or password in the address (a scheduler takes none)"),
        ("tcp://127.0.0.1:8786/path",
         "--scheduler: a path, query or fragment after the port: tcp://127.0.0.1:8786/path"),
        ("tcp://127.0.0.1:8786?timeout=5",
         "--scheduler: a path, query or fragment after the port: "
         "tcp://127.0.0.1:8786?timeout=5"),
        ("tcp://127.0.0.1", "--scheduler: no port in the address: tcp://127.0.0.1"),
        ("tcp://127.0.0.1:99999", "--scheduler: not a port number: tcp://127.0.0.1:99999"),
        ("ucx://127.0.0.1:8786",
         "--scheduler: ucx:// needs UCX-Py (the module ucp), not installed: "
         "ucx://127.0.0.1:8786"),
        ("tls://127.0.0.1:8786",
         "--scheduler: tls:// needs Dask's TLS settings (distributed.comm.tls), which are not "
         "configured: tls://127.0.0.1:8786"),
    ]

    def assertRefused(self, result, code, err):
        message = {7: "Invalid argument", 13: "Scheduler not reachable"}[code]
        self.assertEqual(result.status, code, str(result))
        self.assertRegex(result.out, rf"\n\n! ERROR: {message}\n\* Elapsed time: \d+:\d\d\n$")
        self.assertEqual(result.err, err + "\n")
        self.assertNotIn("* Scheduler:", result.out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.dat"])

    def test_a_malformed_address_is_refused_before_any_connection(self):
        self.put("in.dat", b"".join(distinct_records(10, seed=26)))
        for address, err in self.MALFORMED:
            with self.subTest(address=address):
                result = run([common.ZAT_DASK, "--scheduler", address, "--connect-timeout", "60",
                              "/P", "/R100", "in.dat"], self.dir)
                self.assertRefused(result, 7, err)
                self.assertNotIn("secret", result.out + result.err)

    def test_tls_to_a_plain_scheduler(self):
        if shutil.which("openssl") is None:
            self.skipTest("no openssl to make a certificate")
        self.put("in.dat", b"".join(distinct_records(10, seed=27)))
        config = os.path.join(self.dir, "config")
        os.mkdir(config)
        cert, key = os.path.join(config, "cert.pem"), os.path.join(config, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(config, "tls.yaml"), "w") as f:
            f.write(f"distributed:\n  comm:\n    tls:\n      ca-file: {cert}\n"
                    f"      client: {{cert: {cert}, key: {key}}}\n")
        address = "tls://" + CLUSTER.address.split("://", 1)[1]
        result = run(["env", f"DASK_CONFIG={config}", common.ZAT_DASK, "--scheduler", address,
                      "/P", "/R100", "in.dat"], self.dir)
        shutil.rmtree(config)
        self.assertRefused(result, 7, f"{address} (from --scheduler): the scheduler does not "
                                      f"speak TLS (a tcp:// one?)")

    def test_an_unreachable_scheduler_says_why(self):
        self.put("in.dat", b"".join(distinct_records(10, seed=28)))
        with socket_port() as refusing, listening_socket() as silent:
            rows = [
                (f"tcp://127.0.0.1:{refusing}", "connection refused"),
                ("tcp://no-such-host.invalid:8786", "unknown host"),
                (f"tcp://127.0.0.1:{silent}", "timed out after 2 s"),
            ]
            for address, reason in rows:
                with self.subTest(address=address):
                    result = run([common.ZAT_DASK, "--scheduler", address, "--connect-timeout",
                                  "2", "/P", "/R100", "in.dat"], self.dir)
                    self.assertRefused(result, 13, f"{address} (from --scheduler): {reason}")

    def test_values_and_files_out_of_bounds_are_refused_before_any_work(self):
        self.put("in.dat", b"x" * 100_000)  # 100,000 records of 1 byte
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        fifo = os.path.join(elsewhere, "fifo.json")
        os.mkfifo(fifo)  # nobody writes: opening it for reading would wait forever
        large, deep = os.path.join(elsewhere, "large.json"), os.path.join(elsewhere, "deep.json")
        with open(large, "w") as f:
            f.write('{"address": "tcp://127.0.0.1:1", "pad": "' + "x" * (1 << 20) + '"}')
        with open(deep, "w") as f:
            f.write("[" * 100_000)
        home = os.path.join(elsewhere, "home")
        os.makedirs(os.path.join(home, ".config", "dask"))
        malformed = os.path.join(home, ".config", "dask", "bad.yaml")
        with open(malformed, "w") as f:
            f.write("distributed:\n  a: [1, 2\n  b: :\n")
        plain = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
        at = ["--scheduler", CLUSTER.address]
        rows = [
            # zat-dask's options, the environment's additions, the code, the line on stderr
            (at + ["--partitions", "100001"], {}, 7,
             "--partitions: 100001 buckets for 100000 records selected: at most one bucket a "
             "record"),
            (at + ["--partitions", "60000"], {}, 7,
             "--partitions: 60000 buckets make 120,496 tasks on 1 thread, above the 100,000 a "
             "job may have; at most 49,773 here"),
            (["--scheduler-file", fifo], {}, 7, f"{fifo}: not a scheduler file (not a regular "
                                                f"file)"),
            (["--scheduler-file", large], {}, 7, f"{large}: not a scheduler file (larger than "
                                                 f"1024 KiB)"),
            (["--scheduler-file", deep], {}, 7, f"{deep}: not a scheduler file (nested deeper "
                                                f"than 32)"),
            ([], {"HOME": home}, 7, f"{malformed}: Dask's configuration does not parse (YAML, a "
                                    f"mapping at the top): line 3, column 4"),
            (at + ["--workers", "5", "--connect-timeout", "2"], {}, 13,
             f"{CLUSTER.address}: the scheduler answered, but only 1 of the 5 workers asked for "
             f"joined within 2 s"),
        ]
        for options, env, code, err in rows:
            with self.subTest(options=options, env=env):
                # The last --connect-timeout counts.
                result = run([common.ZAT_DASK, "--connect-timeout", "60", *options, "/P", "/R1",
                              "in.dat"], self.dir, env={**plain, **env})
                self.assertRefused(result, code, err)

    def test_a_refused_connection_is_said_at_once_with_where_the_address_came_from(self):
        """Far within a connect timeout longer than the test may take, wherever the address
        came from."""
        self.put("in.dat", b"".join(distinct_records(10, seed=28)))
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        with socket_port() as refusing:
            address = f"tcp://127.0.0.1:{refusing}"
            os.mkdir(os.path.join(elsewhere, "file"))  # not in Dask's configuration
            scheduler_file = os.path.join(elsewhere, "file", "scheduler.json")
            with open(scheduler_file, "w") as f:
                f.write(f'{{"type": "Scheduler", "address": "{address}"}}')
            with open(os.path.join(elsewhere, "scheduler.yaml"), "w") as f:
                f.write(f"scheduler-address: {address}\n")
            plain = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
            rows = [
                # zat-dask's options, the environment's additions, where the address came from
                (["--scheduler", address], {}, "--scheduler"),
                (["--scheduler-file", scheduler_file], {}, f"--scheduler-file {scheduler_file}"),
                ([], {"DASK_SCHEDULER_ADDRESS": address}, "DASK_SCHEDULER_ADDRESS"),
                ([], {"DASK_CONFIG": elsewhere}, "Dask's configured scheduler-address"),
            ]
            for options, env, source in rows:
                with self.subTest(source=source):
                    result = run([common.ZAT_DASK, *options, "--connect-timeout",
                                  str(10 * common.TIMEOUT), "/P", "/R100", "in.dat"], self.dir,
                                 env={**plain, **env})
                    self.assertRefused(result, 13, f"{address} (from {source}): connection "
                                                   f"refused")


class Progress(Workspace):
    def test_a_terminal_gets_one_line_a_stage_a_pipe_none(self):
        """With standard error on a terminal, each stage draws "tasks done of the total" over
        one line and clears it before the stage's own line; standard output is as on a pipe."""
        records = distinct_records(300, seed=31)
        self.put("in.dat", b"".join(records))
        args = [common.ZAT_DASK, "--scheduler", CLUSTER.address, "--zat", self.slow_zat(1),
                "--partitions", "2", "/P", "/R100", "/L10", "/Oout.dat", "in.dat"]
        leader, follower = pty.openpty()
        try:
            job = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=follower)
            os.close(follower)
            follower = None
            shown = b""
            while True:
                try:
                    block = os.read(leader, 4096)
                except OSError:  # the terminal's last writer has gone
                    break
                if not block:
                    break
                shown += block
            out = job.communicate(timeout=common.TIMEOUT)[0]
        finally:
            os.close(leader)
            if follower is not None:
                os.close(follower)
        self.assertEqual(job.returncode, 0, (out + shown).decode(errors="replace"))
        self.assertEqual(self.read("out.dat"), sorted_by_key(records))
        self.assertNotIn(b"\r", out)
        drawn = re.findall(rb"\r> (Step \d of 3): (\d+) of (\d+) tasks\x1b\[K", shown)
        self.assertEqual(sorted({(stage, total) for stage, _, total in drawn}),
                         [(b"Step 1 of 3", b"1"), (b"Step 2 of 3", b"4"), (b"Step 3 of 3", b"2")])
        self.assertIn((b"Step 3 of 3", b"0", b"2"), drawn)  # drawn at once, before any ended
        self.assertEqual(shown.count(b"\r\x1b[K"), 3)  # each cleared
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)
        # On a pipe: nothing of it.
        piped = run(args, self.dir)
        self.assertEqual((piped.status, piped.err), (0, ""))


class Conventions(Workspace):
    def scheduler_file(self):
        return os.path.join(CLUSTER.dir, "scheduler.json")

    def test_where_the_scheduler_comes_from(self):
        records = distinct_records(300, seed=29)
        self.put("in.dat", b"".join(records))
        config = os.path.join(self.dir, "config")
        os.mkdir(config)
        with open(os.path.join(config, "scheduler.yaml"), "w") as f:
            f.write(f"scheduler-address: {CLUSTER.address}\n")
        plain = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
        rows = [
            # zat-dask's options, the environment's additions
            (["--scheduler-file", self.scheduler_file()], {}),
            ([], {"DASK_SCHEDULER_ADDRESS": CLUSTER.address}),
            ([], {"DASK_CONFIG": config}),
            # --scheduler comes first, --scheduler-file second
            (["--scheduler", CLUSTER.address, "--scheduler-file", "missing.json"],
             {"DASK_SCHEDULER_ADDRESS": "tcp://127.0.0.1:1"}),
            (["--scheduler-file", self.scheduler_file()],
             {"DASK_SCHEDULER_ADDRESS": "tcp://127.0.0.1:1"}),
        ]
        for options, env in rows:
            with self.subTest(options=options, env=env):
                result = job(self.dir, [*options, "/R100", "/L10", "/Oout.dat", "in.dat"],
                             env=dict(plain, **env), scheduler=False)
                self.assertEqual(result.status, 0, str(result))
                self.assertIn(f"* Scheduler:         {CLUSTER.address}\n", result.out)
                self.assertIn("* Work directory:    each worker's local directory\n",
                              result.out)
                self.assertEqual(self.read("out.dat"), sorted_by_key(records))
                os.remove(os.path.join(self.dir, "out.dat"))

    def test_a_scheduler_that_cannot_be_had(self):
        self.put("in.dat", b"".join(distinct_records(10, seed=30)))
        self.put("empty.json", b"{}")
        plain = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
        rows = [
            (["--scheduler-file", "missing.json", "--connect-timeout", "1"], {}, 13,
             "missing.json: no such file within 1 s"),
            (["--scheduler-file", "empty.json", "--connect-timeout", "1"], {}, 7,
             "empty.json: not a scheduler file (no address in it)"),
            ([], {"DASK_SCHEDULER_ADDRESS": "tcp://127.0.0.1"}, 7,
             "DASK_SCHEDULER_ADDRESS: no port in the address: tcp://127.0.0.1"),
        ]
        for options, env, code, err in rows:
            with self.subTest(options=options, env=env):
                result = job(self.dir, [*options, "/R100", "in.dat"], env=dict(plain, **env),
                             scheduler=False)
                self.assertEqual(result.status, code, str(result))
                self.assertEqual(result.err, err + "\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["empty.json", "in.dat"])

    def test_a_read_only_input_is_sorted(self):
        records = distinct_records(300, seed=31)
        source = os.path.join(self.dir, "data")
        os.mkdir(source)
        with open(os.path.join(source, "in.dat"), "wb") as f:
            f.write(b"".join(records))
        os.chmod(os.path.join(source, "in.dat"), 0o444)
        where = source
        if ROOT:  # root may write any file: a read-only mount refuses it too
            where = os.path.join(self.dir, "read-only")
            os.mkdir(where)
            subprocess.run(["mount", "--bind", source, where], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", where], check=True)
        try:
            result = job(self.dir, ["/R100", "/L10", "/Oout.dat",
                                    os.path.relpath(os.path.join(where, "in.dat"), self.dir)])
        finally:
            if ROOT:
                subprocess.run(["umount", where], check=True)
        self.assertEqual(result.status, 0, str(result))
        self.assertEqual(self.read("out.dat"), sorted_by_key(records))

    def test_a_fifo_input_is_refused_as_zat_refuses_it(self):
        # Opened for reading only, a FIFO would wait for a writer: refused at once instead.
        os.mkfifo(os.path.join(self.dir, "fifo.dat"))
        expected = common.run_zat(self.dir, ["/R100", "fifo.dat"])
        result = job(self.dir, ["/R100", "fifo.dat"], timeout=60)
        self.assertEqual((result.status, result.err), (2, "fifo.dat: not a regular file\n"))
        self.assertEqual((result.status, result.err), (expected.status, expected.err))


class PythonArguments(Workspace):
    ROWS = [
        # keyword arguments, the exception, the setting its text names
        (dict(key=(0, "ten")), TypeError, "key"),
        (dict(key=10), TypeError, "key"),
        (dict(record_length="100"), TypeError, "record_length"),
        (dict(record_length=0), "InvalidArgument", "record_length"),
        (dict(start_record=-1), "InvalidArgument", "start_record"),
        (dict(records_in_buffer=1 << 32), "InvalidArgument", "records_in_buffer"),
        (dict(ignore_case="yes"), TypeError, "ignore_case"),
        (dict(workers=1.5), TypeError, "workers"),
        (dict(connect_timeout=0), "InvalidArgument", "connect_timeout"),
        (dict(client=42), TypeError, "client"),
        (dict(input=7), TypeError, "input"),
        (dict(key=(95, 10)), "InvalidArgument", "key=(95, 10)"),  # zat's check
    ]

    def test_arguments_checked_and_an_address_as_client(self):
        import zat_dask
        records = distinct_records(300, seed=32)
        self.put("in.dat", b"".join(records))
        here = os.getcwd()
        os.chdir(self.dir)
        try:
            for kwargs, error, setting in self.ROWS:
                with self.subTest(kwargs=kwargs):
                    if isinstance(error, str):
                        error = getattr(zat_dask, error)
                    arguments = dict(input="in.dat", output="never.dat", record_length=100,
                                     client=CLUSTER.address, zat=common.ZAT)
                    arguments.update(kwargs)
                    with self.assertRaises(error) as caught:
                        zat_dask.sort(**arguments)
                    self.assertIn(setting, str(caught.exception))
            counts = zat_dask.sort("in.dat", "out.dat", record_length=100, key=(0, 10),
                                   client=CLUSTER.address, zat=common.ZAT)
        finally:
            os.chdir(here)
        self.assertEqual((counts.records, counts.workers), (300, 1))
        self.assertEqual(self.read("out.dat"), sorted_by_key(records))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "never.dat")))
        self.assertNoWorkFiles(self.dir)


if __name__ == "__main__":
    common.main(__name__, __doc__)
