"""The progress line, under a real pseudo-terminal and on a pipe.

Usage: progress_test.py ZAT_BINARY ZAT_FAULTS_BINARY

A small job lasts a few milliseconds, less than one refresh of the line, so the jobs here run
in the fault-test build with one call made slow ("read:2:slow" waits 0.8 s in the split,
"write@~ZAT2.1:1:slow" in the first merge pass): long enough for several refreshes, whatever
the machine's load. Each job's console, with the line's drawings taken out, must read exactly
as the same job's console on a pipe, and its output must be the same.
"""

import os
import pty
import random
import re
import subprocess
import sys
import tempfile
import unittest

ZAT = ""
ZAT_FAULTS = ""

RECORDS = 2000
RECORD_LENGTH = 100
ARGS = ["/R100", "/B100", "/P", "in.dat"]  # 20 runs, 5 merge passes

# One drawing of the line: back to the line's start, clear it, then its text (none when the
# line is only erased).
DRAWING = re.compile(rb"\r\x1b\[K(zat: [^\r\n\x1b]*)?")
ELAPSED = re.compile(rb"Elapsed time: \d+:\d\d")


def read_all(fd: int) -> bytes:
    """Everything the pseudo-terminal's other side gets until the last writer is gone."""
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the child and every copy of the terminal are closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def normalized(console: bytes) -> bytes:
    return ELAPSED.sub(b"Elapsed time: T", console.replace(b"\r\n", b"\n"))


class Job:
    """A run of zat in a fresh directory holding the same input."""

    def __init__(self) -> None:
        self.dir = tempfile.TemporaryDirectory(prefix="zat-progress-")
        data = random.Random(7).randbytes(RECORDS * RECORD_LENGTH)
        with open(os.path.join(self.dir.name, "in.dat"), "wb") as f:
            f.write(data)

    def output(self) -> bytes:
        with open(os.path.join(self.dir.name, "ZAT.OUT"), "rb") as f:
            return f.read()

    def environment(self, extra: dict[str, str]) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k not in ("ZAT_PROGRESS", "ZAT_FAULT")}
        env.update(extra)
        return env

    def on_pipes(self, program: str, extra: dict[str, str]) -> tuple[int, bytes, bytes]:
        done = subprocess.run([program] + ARGS, cwd=self.dir.name, stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.environment(extra), timeout=60)
        return done.returncode, done.stdout, done.stderr

    def on_terminal(self, extra: dict[str, str], stdout_on_pipe: bool = False
                    ) -> tuple[int, bytes, bytes]:
        """Standard error (and standard output, unless stdout_on_pipe) on a pseudo-terminal.
        Returns the status, what the terminal got and what the pipe got."""
        controller, terminal = pty.openpty()
        child = subprocess.Popen(
            [ZAT_FAULTS] + ARGS, cwd=self.dir.name, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdout_on_pipe else terminal, stderr=terminal,
            env=self.environment(extra))
        os.close(terminal)
        piped = b""
        if stdout_on_pipe:
            assert child.stdout is not None
            piped = child.stdout.read()  # ends when zat has ended; the terminal keeps its bytes
        shown = read_all(controller)
        os.close(controller)
        return child.wait(timeout=60), shown, piped


# The line of any phase of the job: the split, or a merge pass of some number of runs.
ANY_PHASE = rb"zat: (?:split|merge of \d+ runs) (\d+)% \((\d+) of 2000 records\)"
RATE_AND_TIME_LEFT = rb"(, [\d.]+ (?:[kM] )?records/s, \d+:\d\d left)?$"


class ProgressLine(unittest.TestCase):
    def setUp(self) -> None:
        self.job = Job()
        status, self.console, err = self.job.on_pipes(ZAT, {})
        self.assertEqual((status, err), (0, b""))
        self.sorted = self.job.output()

    def test_drawn_and_erased_on_a_terminal(self) -> None:
        rows = [
            ("read:2:slow", rb"zat: split (\d+)% \((\d+) of 2000 records\)"),
            ("write@~ZAT2.1:1:slow", rb"zat: merge of 20 runs (\d+)% \((\d+) of 2000 records\)"),
        ]
        for fault, line in rows:
            with self.subTest(fault=fault):
                status, shown, _ = self.job.on_terminal({"ZAT_FAULT": fault})
                self.assertEqual(status, 0, shown)
                drawn = [m.group(1) for m in DRAWING.finditer(shown) if m.group(1)]
                # Refreshed while the slow call waits; on a loaded machine another phase of the
                # job may last long enough to be drawn too, which must read as a phase's line.
                self.assertGreaterEqual(len([t for t in drawn if re.match(line, t)]), 2, shown)
                for text in drawn:
                    self.assertRegex(text, ANY_PHASE + RATE_AND_TIME_LEFT)
                    percent, done = re.match(ANY_PHASE, text).groups()  # type: ignore[union-attr]
                    self.assertEqual(int(percent), int(done) * 100 // RECORDS)
                # Erased before each console line and at the end: the console reads as without it.
                self.assertEqual(normalized(DRAWING.sub(b"", shown)), normalized(self.console))
                self.assertFalse(DRAWING.sub(b"", shown.rsplit(b"\n", 1)[-1]))
                self.assertEqual(self.job.output(), self.sorted)

    def test_only_the_line_on_a_terminal_when_standard_output_is_a_pipe(self) -> None:
        status, shown, piped = self.job.on_terminal({"ZAT_FAULT": "read:2:slow"},
                                                    stdout_on_pipe=True)
        self.assertEqual(status, 0)
        self.assertEqual(normalized(piped), normalized(self.console))
        self.assertIn(b"zat: split ", shown)
        self.assertEqual(DRAWING.sub(b"", shown), b"")  # nothing else, and erased at the end
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)

    def test_nothing_when_turned_off_or_not_on_a_terminal(self) -> None:
        status, shown, _ = self.job.on_terminal({"ZAT_FAULT": "read:2:slow", "ZAT_PROGRESS": "0"})
        self.assertEqual(status, 0)
        self.assertEqual(normalized(shown), normalized(self.console))
        for extra in ({"ZAT_FAULT": "read:2:slow"}, {"ZAT_FAULT": "read:2:slow",
                                                     "ZAT_PROGRESS": "1"}):
            with self.subTest(environment=extra):
                status, out, err = self.job.on_pipes(ZAT_FAULTS, extra)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(normalized(out), normalized(self.console))
                self.assertEqual(self.job.output(), self.sorted)


if __name__ == "__main__":
    ZAT, ZAT_FAULTS = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
