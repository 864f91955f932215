"""A stage's progress on a terminal: one line on standard error, "> Step 2 of 3: 41 of 108
tasks", kept up to date while the stage runs and cleared before the stage's own line. Only
where the console's standard error is a terminal: a pipe or a file gets nothing of it, so what
a log or a program reads stays as it was.

Example: `with StageProgress(console, "Step 2 of 3", 108, done):` draws "0 of 108 tasks" at
once, then asks `done()` every half second and draws again when the count has changed.
"""

import threading
from types import TracebackType
from typing import Callable, Optional, Type

from .termination import Console

REDRAW = 0.5  # seconds between looks at the count


class StageProgress:
    """While the `with` block runs: the count of `done()` of `total` tasks, on a terminal."""

    def __init__(self, console: Console, stage: str, total: int, done: Callable[[], int]) -> None:
        self.console = console
        self.stage = stage
        self.total = total
        self.done = done
        self.stop = threading.Event()
        self.drawing = threading.Lock()  # a line is drawn only while the stage still runs
        self.thread: Optional[threading.Thread] = None

    def _draw(self, count: int) -> None:
        self.console.on_terminal(f"\r> {self.stage}: {min(count, self.total)} of {self.total} "
                                 f"tasks\x1b[K".encode())

    def _keep_up(self) -> None:
        shown = -1
        while not self.stop.wait(REDRAW):
            try:
                count = self.done()
            except Exception:  # noqa: BLE001: the job's own calls report a lost cluster
                return
            with self.drawing:
                if self.stop.is_set():
                    return
                if count != shown:
                    shown = count
                    self._draw(count)

    def __enter__(self) -> "StageProgress":
        if self.console.is_terminal():
            self._draw(0)
            self.thread = threading.Thread(target=self._keep_up, daemon=True,
                                           name="zat-dask progress")
            self.thread.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if self.thread is None:
            return
        # Not joined: the thread may be waiting on a scheduler that no longer answers, which
        # must not hold up the job's end; it draws nothing once the stage has ended.
        with self.drawing:
            self.stop.set()
            self.console.on_terminal(b"\r\x1b[K")
