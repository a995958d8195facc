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
"""

from __future__ import annotations

import os
import threading
from pathlib import Path
from types import TracebackType
from typing import Any

from .paths import container_path

__all__ = ["Recording", "RecordingUnavailable", "running_recording"]


class RecordingUnavailable(RuntimeError):
    """This build of Vemo cannot record, or the tool id it records with is
    held by another tool."""


_LOCK = threading.Lock()
_RUNNING: Recording | None = None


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
    "profile" (default: the configuration's ``backend``, else "monitor").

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
        backend: str | None = None,
    ) -> None:
        if backend is not None:
            _check_backend(backend)
        self.config = config
        self.db_path = Path(db_path) if db_path is not None else None
        self.name = name
        self.source = source
        self.keep_armed = keep_armed
        #: The back end recording, once entered ("monitor" or "profile").
        self.backend = backend
        self.monitor: Any = None
        #: The running recording this one joined, when it was entered while
        #: that one ran.
        self.joined: Recording | None = None
        #: The id of the saved trace, once saved.
        self.saved_trace_id: str | None = None
        self._finish_lock = threading.Lock()
        self._finishing = False

    @property
    def finishing(self) -> bool:
        """Whether the recording has begun to stop (always true for one that
        joined another)."""
        return self._finishing

    def __enter__(self) -> Any:
        global _RUNNING
        from . import _vemo, monitoring, profiling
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
            config = self.config if self.config is not None else load_config()
            if self.db_path is None:
                self.db_path = default_db_path()
            if self.backend is None:
                self.backend = _check_backend(config.get("backend", "monitor"))
            if self.backend == "profile":
                profiler = profiling.Profiler(config, db_path=self.db_path, trace_name=self.name, source=self.source)
                monitor = profiling.start(profiler)
            else:
                monitor = _vemo.register_monitor(str(self.db_path), config, self.source, False, self.name)
                # MonitoringUnavailable (a RecordingUnavailable) when another
                # tool holds the tool id.
                monitoring.start(monitor)
            self.monitor = monitor
            _RUNNING = self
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
            if self._finishing or self.monitor is None:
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


def _check_backend(backend: object) -> str:
    from .profiling import BACKENDS

    if backend not in BACKENDS:
        raise ValueError(f"unknown recording back end {backend!r} (expected one of {', '.join(BACKENDS)})")
    return str(backend)
