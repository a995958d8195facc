"""Starting and stopping a recording around a program run by ``vemo run``.

:func:`make_recorder` is the one place that knows how a recording is
started and saved; :mod:`vemo.runner` calls :meth:`Recorder.start` right
before the program's first line runs and :meth:`Recorder.stop_and_save`
right after the program and its non-daemon threads have finished (also when
it raised or called ``sys.exit``).

The recorder is the native monitor (``vemo._vemo.register_monitor``), driven
through ``sys.monitoring`` tool id 3 by :mod:`vemo.monitoring`: ``start``
hands it the tool and activates it, ``stop_and_save`` gives the tool back,
saves the trace into the index and returns the trace's id.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Protocol

from .paths import container_path

__all__ = ["Recorder", "RecordingUnavailable", "make_recorder"]


class RecordingUnavailable(RuntimeError):
    """This build of Vemo cannot record."""


class Recorder(Protocol):
    """One recording of the current process."""

    def start(self) -> None:
        """Start recording the calling thread and every thread started later."""

    def stop_and_save(self) -> str | None:
        """Stop recording, save the trace, and return its id (``None`` when
        nothing was saved). Called once, after ``start``."""


class MonitorRecorder:
    """A recording by the native monitor, saved into the index at ``db_path``."""

    def __init__(self, monitor: Any, db_path: Path) -> None:
        self.monitor = monitor
        self.db_path = db_path
        self.started = False

    def start(self) -> None:
        from . import monitoring

        try:
            monitoring.start(self.monitor)
        except monitoring.MonitoringUnavailable as error:
            raise RecordingUnavailable(str(error)) from None
        self.started = True

    def stop_and_save(self) -> str | None:
        from . import monitoring

        if not self.started:
            return None
        self.started = False
        # The tool is given back: nothing runs after the program in this
        # process that would profit from keeping it armed.
        monitoring.stop(self.monitor, keep_armed=False)
        self.db_path.parent.mkdir(parents=True, exist_ok=True)
        # A failure to write the trace file is logged by the monitor as a
        # warning and the save returns normally; the trace is then missing.
        self.monitor.save()
        trace_id = str(self.monitor.trace_id)
        return trace_id if container_path(self.db_path, trace_id).exists() else None


def make_recorder(*, db_path: Path, config: dict[str, Any], source: str, name: str | None) -> Recorder:
    """A recorder saving into the index at ``db_path``.

    ``config`` is the configuration dict (:func:`vemo.config.load_config`),
    ``source`` says what started the recording and ``name`` is an explicit
    trace name. Raises :class:`RecordingUnavailable` when this build cannot
    record.
    """
    from . import _vemo

    if not hasattr(_vemo, "register_monitor"):
        raise RecordingUnavailable("this build of vemo cannot record (it has no native monitor)")
    monitor = _vemo.register_monitor(str(db_path), config, source, False, name)
    return MonitorRecorder(monitor, db_path)
