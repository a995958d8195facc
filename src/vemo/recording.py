"""A recording of the current process, as a context manager.

:class:`Recording` is the one place that knows how a recording is started
and saved; ``vemo.enabled()`` and ``vemo run`` both use it::

    with Recording(config, db_path=path, name="checkout") as monitor:
        work()

Entering builds the native monitor (``vemo._vemo.register_monitor``) and
hands it ``sys.monitoring`` tool id 3 (:func:`vemo.monitoring.start`);
leaving gives the tool back (or keeps it armed, ``keep_armed``) and saves
the trace into the index, also when the block raised. With the profile back
end (``backend="profile"``, or ``backend = "profile"`` in the configuration)
entering installs the native profiler's profile hook instead
(:func:`vemo.profiling.start`), and leaving removes it from every thread.

Only one recording runs at a time, since all of them record every thread. A
recording entered while another one runs joins it: its block is recorded
into the running recording, whose trace is saved when the block that started
it ends; leaving the joining block saves nothing.

A recording belongs to the process that started it. In a child the program
forks, the inherited recording either goes on as the child's own, into a new
trace linked to the parent's (``subprocesses``), or stops; see
:mod:`vemo.subprocesses`.
"""

from __future__ import annotations

import logging
import os
import threading
from pathlib import Path
from types import TracebackType
from typing import Any

from .paths import container_path

__all__ = ["Recording", "RecordingUnavailable", "running_recording"]

log = logging.getLogger("vemo")


class RecordingUnavailable(RuntimeError):
    """This build of Vemo cannot record, or the tool id it records with is
    held by another tool."""


_LOCK = threading.Lock()
_RUNNING: Recording | None = None

# The monitors a forked child inherited from its parent. Their frames and
# files are the parent's; they are kept, untouched, so that nothing of the
# parent's state (locks a parent thread held at the fork among it) is
# released in the child.
_INHERITED: list[Any] = []


def running_recording() -> Recording | None:
    """The recording running in this process, if any."""
    return _RUNNING


class Recording:
    """One recording of every thread of the process, saved when it ends.

    ``config`` is the configuration dict (default: ``.vemo/config.toml`` of
    the project, :func:`vemo.config.load_config`); ``db_path`` the trace
    index (default: ``.vemo/db.sqlite3`` of the project); ``name`` an
    explicit trace name; ``source`` says what started the recording;
    ``keep_armed`` keeps the tool armed with idle callbacks afterwards, so
    that the next recording starts faster; ``backend`` is "monitor" or
    "profile" (default: the configuration's ``backend``, else "monitor");
    ``subprocesses`` (default: the configuration's ``subprocesses``) also
    records the processes the program starts, each into a trace of its own
    (:mod:`vemo.subprocesses`). With ``one_trace_per_test`` each test that
    runs while recording (a pytest test, or a unittest test case run outside
    pytest) is saved as a trace of its own when it ends, named after the
    test; what runs between tests goes into traces of its own.

    Entering returns the native monitor or profiler (its ``trace_id`` names
    the trace).
    Raises :class:`RecordingUnavailable` when this build cannot record or
    another tool holds tool id 3; configuration errors of the recorder
    propagate as they are.
    """

    def __init__(
        self,
        config: dict[str, Any] | None = None,
        *,
        db_path: str | os.PathLike[str] | None = None,
        name: str | None = None,
        source: str = "enabled",
        keep_armed: bool = True,
        subprocesses: bool | None = None,
        backend: str | None = None,
        one_trace_per_test: bool = False,
    ) -> None:
        if backend is not None:
            _check_backend(backend)
        self.config = config
        self.db_path = Path(db_path) if db_path is not None else None
        self.name = name
        self.source = source
        self.keep_armed = keep_armed
        self.subprocesses = subprocesses
        self.one_trace_per_test = one_trace_per_test
        #: The back end recording, once entered ("monitor" or "profile").
        self.backend = backend
        self.monitor: Any = None
        #: The process the recording runs in.
        self.pid = os.getpid()
        #: The trace of the process this one was started from, for the
        #: recording of a child process.
        self.parent_trace_id: str | None = None
        #: The running recording this one joined, when it was entered while
        #: that one ran.
        self.joined: Recording | None = None
        #: The id of the saved trace, once saved.
        self.saved_trace_id: str | None = None
        self._finish_lock = threading.Lock()
        self._finishing = False
        self._told_unrecorded = False

    @property
    def finishing(self) -> bool:
        """Whether the recording has begun to stop (always true for one that
        joined another)."""
        return self._finishing

    @property
    def records_here(self) -> bool:
        """Whether the recording runs in this process (not inherited through
        a fork) and has not begun to stop."""
        return not self._finishing and self.monitor is not None and self.pid == os.getpid()

    def __enter__(self) -> Any:
        global _RUNNING
        from . import _vemo, monitoring, subprocesses
        from .config import load_config
        from .paths import default_db_path

        with _LOCK:
            running = _RUNNING
            if running is not None and not running.finishing:
                self.joined = running
                self.monitor = running.monitor
                self._finishing = True
                return self.monitor
            if not hasattr(_vemo, "register_monitor"):
                raise RecordingUnavailable("this build of vemo cannot record (it has no native monitor)")
            if self.config is None:
                self.config = load_config()
            if self.subprocesses is None:
                self.subprocesses = isinstance(self.config, dict) and self.config.get("subprocesses") is True
            if self.db_path is None:
                self.db_path = default_db_path()
            # Absolute: a child process may start in another directory.
            self.db_path = self.db_path.absolute()
            if self.backend is None:
                self.backend = _check_backend(self.config.get("backend", "monitor"))
            monitor = _start_backend(
                self.backend, self.config, self.db_path, self.source, self.name, self.one_trace_per_test
            )
            self.monitor = monitor
            self.pid = os.getpid()
            _RUNNING = self
        subprocesses.watch_children()
        return monitor

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.finish()

    def finish(self, *, save: bool = True) -> str | None:
        """Stop recording and (with ``save``) save the trace; return the
        saved trace's id, ``None`` when nothing was saved.

        Only the first call does anything; later ones (from any thread)
        wait for it and return its result. A recording that joined another
        one saves nothing.
        """
        global _RUNNING
        from . import monitoring, profiling

        with self._finish_lock:
            if self._finishing or self.monitor is None or self.pid != os.getpid():
                # A recording inherited through a fork, and not carried on
                # in this process, is the parent's to save.
                return self.saved_trace_id
            self._finishing = True
            monitor = self.monitor
            try:
                if self.backend == "profile":
                    profiling.stop()
                else:
                    monitoring.stop(monitor, keep_armed=self.keep_armed)
            finally:
                with _LOCK:
                    if _RUNNING is self:
                        _RUNNING = None
            if not save:
                return None
            assert self.db_path is not None
            self.db_path.parent.mkdir(parents=True, exist_ok=True)
            # A failure to write the trace file is logged by the monitor as
            # a warning and the save returns normally; the trace is then
            # missing.
            monitor.save()
            trace_id = str(monitor.trace_id)
            if container_path(self.db_path, trace_id).exists():
                self.saved_trace_id = trace_id
            return self.saved_trace_id

    def note_unrecorded_child(self) -> None:
        """Say, once, that a child process of this recording's is not
        recorded, and how to record it."""
        if self._told_unrecorded:
            return
        self._told_unrecorded = True
        log.warning(
            "vemo: child processes of the recorded program are not recorded; record them with "
            "vemo run --subprocesses (or subprocesses = true in .vemo/config.toml)"
        )

    def continue_in_child(self, parent_trace_id: str | None) -> None:
        """In a child just forked from the process recording: go on as the
        child's own recording, into a new trace linked to
        ``parent_trace_id`` (with ``subprocesses``), or stop recording.

        What the child inherited (the monitor with the parent's frames) is
        left alone: it is the parent's trace.
        """
        global _RUNNING
        from . import monitoring, profiling

        # A parent thread may have held these when the process forked.
        _LOCK._at_fork_reinit()  # type: ignore[attr-defined]
        self._finish_lock._at_fork_reinit()  # type: ignore[attr-defined]
        inherited = self.monitor
        _INHERITED.append(inherited)
        carry_on = self.subprocesses and not self._finishing and parent_trace_id is not None
        monitor = None
        try:
            if self.backend == "profile":
                profiling.stop()
            else:
                monitoring.stop(inherited, keep_armed=bool(carry_on))
            if carry_on:
                assert self.db_path is not None and self.backend is not None
                monitor = _start_backend(
                    self.backend, self.config, self.db_path, self.source, self.name, self.one_trace_per_test
                )
        except Exception as error:
            log.warning("vemo: process %d (a child of a recorded process) is not recorded: %s", os.getpid(), error)
            monitor = None
            try:
                if self.backend == "profile":
                    profiling.stop()
                else:
                    monitoring.release_tool()
            except Exception:
                pass
        if monitor is None:
            self._finishing = True
            self.saved_trace_id = None
            if _RUNNING is self:
                _RUNNING = None
            return
        self.monitor = monitor
        self.pid = os.getpid()
        self.parent_trace_id = parent_trace_id
        self.saved_trace_id = None
        self._told_unrecorded = False

def _check_backend(backend: object) -> str:
    from .profiling import BACKENDS

    if backend not in BACKENDS:
        raise ValueError(f"unknown recording back end {backend!r} (expected one of {', '.join(BACKENDS)})")
    return str(backend)


def _start_backend(
    backend: str, config: Any, db_path: Path, source: str, name: str | None, one_trace_per_test: bool = False
) -> Any:
    """Start recording every thread with ``backend``; return the native
    monitor or profiler."""
    from . import _vemo, monitoring, profiling

    if backend == "profile":
        return profiling.start(
            profiling.Profiler(
                config, db_path=db_path, trace_name=name, source=source, one_trace_per_test=one_trace_per_test
            )
        )
    monitor = _vemo.register_monitor(str(db_path), config, source, bool(one_trace_per_test), name)
    # MonitoringUnavailable (a RecordingUnavailable) when another tool holds
    # the tool id.
    monitoring.start(monitor)
    return monitor
