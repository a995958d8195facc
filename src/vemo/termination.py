"""Ending ``vemo run`` the way the program would have ended without Vemo.

SIGTERM and SIGHUP end a Python program at once, without running any of its
code. Under ``vemo run`` that would lose the trace, so :class:`SaveOnSignals`
catches them while the program runs (only when their disposition is the
default one: an ignored signal stays ignored, and a handler the program
installs itself replaces Vemo's, as it would replace the default). On such a
signal the trace is saved and the process then ends by the same signal,
with the status it would have had without Vemo. The program is held where
the signal found it while the trace is saved; a second signal ends the
process at once.

:func:`die_of` ends the process by a signal, and :func:`die_at_exit` lets
the interpreter finish first (``atexit`` handlers, flushed output), as
``python`` does after an uncaught ``KeyboardInterrupt``.
"""

from __future__ import annotations

import atexit
import logging
import os
import signal
import sys
import threading
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import NoReturn

from .recording import Recording

__all__ = ["SAVED_SIGNALS", "SaveOnSignals", "arm_die_at_exit", "die_at_exit", "die_of"]

SAVED_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

# How long the program is held while the trace is saved. A save that takes
# longer (or that waits for a lock the program's main thread holds) lets the
# program go on until it is done.
_HOLD_SECONDS = 5.0

log = logging.getLogger("vemo")


def die_of(signum: int) -> NoReturn:
    """End the process by ``signum`` with its default disposition."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    # The signal is blocked on every thread: end as a shell reports it.
    os._exit(128 + signum)


class SaveOnSignals:
    """While entered (on the main thread), save ``recording`` and end the
    process when SIGTERM or SIGHUP arrives; ``announce`` is called with the
    saved trace's id (or ``None``) before the process ends.

    When the signal arrives while the recording is already being stopped,
    the process ends by it on leaving the block.
    """

    def __init__(self, recording: Recording, announce: Callable[[str | None], None]) -> None:
        self.recording = recording
        self.announce = announce
        self.installed: list[int] = []
        self.received: int | None = None
        self._saved = threading.Event()
        self._holding = False
        self._pid = os.getpid()
        #: Whether a signal made this object save the recording (and announce
        #: it); whoever else finishes the recording then leaves that to it.
        self.saving = False

    def __enter__(self) -> SaveOnSignals:
        if threading.current_thread() is not threading.main_thread():
            return self
        for signum in SAVED_SIGNALS:
            if signal.getsignal(signum) == signal.SIG_DFL:
                signal.signal(signum, self._handle)
                self.installed.append(signum)
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        for signum in self.installed:
            if signal.getsignal(signum) == self._handle:
                signal.signal(signum, signal.SIG_DFL)
        if self.received is not None:
            if self.saving:
                self._saved.wait()  # the saver announces the trace first
            die_of(self.received)

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if os.getpid() != self._pid:
            # A child the program forked, which inherited the handler: it
            # ends as it would without Vemo.
            die_of(signum)
        if self._saved.is_set() or self.received is not None:
            # The trace is saved (the saver signalled again to get here), or
            # this is a second signal: end now.
            die_of(self.received if self.received is not None else signum)
        self.received = signum
        if self.recording.finishing:
            return  # being saved by the main thread; __exit__ ends the process
        saver = threading.Thread(target=self._save, name="vemo-save-on-signal", daemon=True)
        self.saving = True
        self._holding = True
        saver.start()
        done = self._saved.wait(_HOLD_SECONDS)
        self._holding = False
        if done or self._saved.is_set():
            die_of(signum)

    def _save(self) -> None:
        from . import _vemo

        _vemo.set_current_thread_vemo_worker(True)
        try:
            trace_id = self.recording.finish()
        except BaseException as error:
            log.warning("vemo: could not save the trace on %s", _signal_name(self.received), exc_info=error)
            trace_id = None
        try:
            self.announce(trace_id)
        finally:
            self._saved.set()
            if not self._holding and self.received is not None:
                # The main thread went on: let it end the process.
                os.kill(os.getpid(), self.received)


def _signal_name(signum: int | None) -> str:
    return signal.Signals(signum).name if signum is not None else "a signal"


_DIE_AT_EXIT: int | None = None


def die_at_exit(signum: int) -> None:
    """End the process by ``signum`` once the ``atexit`` handlers of the
    program have run and the output is flushed (through the handler
    :func:`arm_die_at_exit` registered)."""
    global _DIE_AT_EXIT
    _DIE_AT_EXIT = signum


def arm_die_at_exit() -> None:
    """Register the ``atexit`` handler behind :func:`die_at_exit`; call it
    before the program runs, so that it runs after the program's."""
    atexit.register(_die_at_exit)


def _die_at_exit() -> None:
    if _DIE_AT_EXIT is None:
        return
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            pass
    logging.shutdown()
    die_of(_DIE_AT_EXIT)
