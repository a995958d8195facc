"""Starting and stopping a recording around a program run by ``vemo run``.

:func:`make_recorder` is the one place that knows how a recording is
started and saved; :mod:`vemo.runner` calls :meth:`Recorder.start` right
before the program's first line runs and :meth:`Recorder.stop_and_save`
right after the program and its non-daemon threads have finished (also when
it raised or called ``sys.exit``).

This build has no native monitor yet: :func:`make_recorder` raises
:class:`RecordingUnavailable`, and ``vemo run`` runs the program without
recording it (with a warning). The monitor-backed recorder goes here: in
``start`` register the monitor (``vemo._vemo.register_monitor(db_path,
config, source, False, name)``), hand it ``sys.monitoring`` tool id 3 and
activate it; in ``stop_and_save`` deactivate it, call its ``save()`` and
return its ``trace_id``.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Protocol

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


def make_recorder(*, db_path: Path, config: dict[str, Any], source: str, name: str | None) -> Recorder:
    """A recorder saving into the index at ``db_path``.

    ``config`` is the configuration dict (:func:`vemo.config.load_config`),
    ``source`` says what started the recording and ``name`` is an explicit
    trace name. Raises :class:`RecordingUnavailable` when this build cannot
    record.
    """
    from . import _vemo

    if not hasattr(_vemo, "register_monitor"):
        raise RecordingUnavailable("this build of vemo cannot record yet (it has no native monitor)")
    raise RecordingUnavailable("recording through the native monitor is not wired up yet")
