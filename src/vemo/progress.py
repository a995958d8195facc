"""A progress line on a terminal for work that takes a while.

Nothing is shown when standard error is not a terminal, nor during the
first second: quick work stays silent. The line is rewritten in place
(carriage return, no colours) and wiped when the work ends or before other
output is written, so it never mixes with what the command prints.
"""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Callable
from typing import TextIO

__all__ = ["Progress"]

_SPINNER = "|/-\\"


class Progress:
    """A progress line on ``stream`` (default: standard error).

    ``update(text)`` says what is being done; the line appears once the work
    has taken ``delay`` seconds, with the elapsed time. With ``background``
    a thread keeps the line moving while the caller is blocked (a save);
    otherwise the line is redrawn from :meth:`update` calls (a show, between
    chunks). Use it as a context manager.
    """

    def __init__(
        self,
        text: str = "",
        *,
        stream: TextIO | None = None,
        delay: float = 1.0,
        background: bool = False,
        clock: Callable[[], float] = time.monotonic,
        also_terminal: TextIO | None = None,
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        # Only on a terminal; with ``also_terminal`` (the command's output)
        # only when that is one too.
        self.enabled = _is_terminal(self.stream) and (also_terminal is None or _is_terminal(also_terminal))
        self.delay = delay
        self.text = text
        self.clock = clock
        self.started = clock()
        self.shown = False
        self._last_draw = 0.0
        self._turn = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        if self.enabled and background:
            self._thread = threading.Thread(target=self._run, name="vemo-progress", daemon=True)

    def __enter__(self) -> Progress:
        if self._thread is not None:
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        self.clear()

    def update(self, text: str | None = None) -> None:
        """Sets the text; redraws the line when it is due."""
        if text is not None:
            self.text = text
        if not self.enabled:
            return
        now = self.clock()
        if now - self.started >= self.delay and now - self._last_draw >= 0.1:
            self._draw(now)

    def restart(self) -> None:
        """Output was just written: the quiet second starts again."""
        self.clear()
        self.started = self.clock()

    def clear(self) -> None:
        """Wipes the line (before other output is written to the terminal)."""
        with self._lock:
            if self.shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self.shown = False

    def _draw(self, now: float) -> None:
        with self._lock:
            self._turn = (self._turn + 1) % len(_SPINNER)
            elapsed = now - self.started
            line = f"vemo: {self.text} {_SPINNER[self._turn]} {elapsed:.0f} s"
            self.stream.write("\r\x1b[K" + line)
            self.stream.flush()
            self.shown = True
            self._last_draw = now

    def _run(self) -> None:
        while not self._stop.wait(0.2):
            self.update()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False
