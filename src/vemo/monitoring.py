"""Driving the native monitor through :mod:`sys.monitoring`.

The recorder works with ``sys.monitoring`` tool id 3, under the name
``"vemo"``. :func:`start` hands the tool to a monitor built by
``vemo._vemo.register_monitor``: it claims the tool, registers the monitor's
``monitor_*`` methods as the tool's callbacks (``monitor_instruction`` too
when the monitor's ``line_events`` is on), each through the callable
``monitor.event_callback`` makes for it, enables the six frame events and
activates the monitor. Instruction events are never enabled for the whole
process: the monitor switches them on for each code object it records, and
off again when it is deactivated. :func:`stop` ends the session, by default keeping the
tool armed with cheap idle callbacks so that the next recording starts
without making every code object re-check its instrumentation; when that is
not possible (or not wanted) it switches the events off, deactivates the
monitor and gives the tool back. While the tool is armed, :func:`start` takes
it over with ``begin_session``.

:func:`enabled` records a block of code::

    import vemo

    with vemo.enabled() as recording:
        work()
    print(recording.trace_id)
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING, Any

from .recording import RecordingUnavailable

if TYPE_CHECKING:
    from .recording import Recording

__all__ = ["TOOL_ID", "TOOL_NAME", "MonitoringUnavailable", "ToolIdTaken", "enabled", "release_tool", "start", "stop"]

TOOL_ID = 3
TOOL_NAME = "vemo"

# (event name, monitor method), in the order the native side registers them.
_CALLBACKS = (
    ("PY_START", "monitor_pystart"),
    ("PY_RETURN", "monitor_pyreturn"),
    ("PY_UNWIND", "monitor_pyunwind"),
    ("PY_RESUME", "monitor_pyresume"),
    ("PY_YIELD", "monitor_pyyield"),
    ("PY_THROW", "monitor_pythrow"),
)


class MonitoringUnavailable(RecordingUnavailable):
    """The recorder cannot claim its ``sys.monitoring`` tool id."""


class ToolIdTaken(MonitoringUnavailable):
    """Another tool (not Vemo) holds ``sys.monitoring`` tool id 3, under the
    name :attr:`holder`; the profile back end can still record."""

    def __init__(self, message: str, holder: str) -> None:
        super().__init__(message)
        self.holder = holder


def _frame_events() -> int:
    events = sys.monitoring.events
    mask = 0
    for event, _method in _CALLBACKS:
        mask |= getattr(events, event)
    return mask


def start(monitor: Any) -> None:
    """Start recording with ``monitor`` on every thread of the process.

    Takes the tool over from idle mode when it is armed; otherwise claims
    tool id 3 (raising :class:`MonitoringUnavailable` when another tool
    holds it) and registers the monitor's callbacks.
    """
    from . import _vemo

    if _vemo.vemo_tool_is_idle():
        monitor.begin_session(TOOL_ID)
        if monitor.line_events:
            sys.monitoring.register_callback(
                TOOL_ID, sys.monitoring.events.INSTRUCTION, monitor.event_callback("monitor_instruction")
            )
    else:
        current = sys.monitoring.get_tool(TOOL_ID)
        if current == TOOL_NAME:
            raise MonitoringUnavailable(
                f"a Vemo recording is already running (sys.monitoring tool id {TOOL_ID} is in use by {current!r})"
            )
        if current is not None:
            raise ToolIdTaken(
                f"sys.monitoring tool id {TOOL_ID} is already in use by {current!r}; Vemo cannot record", current
            )
        sys.monitoring.use_tool_id(TOOL_ID, TOOL_NAME)
        try:
            for event, method in _CALLBACKS:
                sys.monitoring.register_callback(
                    TOOL_ID, getattr(sys.monitoring.events, event), monitor.event_callback(method)
                )
            if monitor.line_events:
                sys.monitoring.register_callback(
                    TOOL_ID, sys.monitoring.events.INSTRUCTION, monitor.event_callback("monitor_instruction")
                )
            sys.monitoring.set_events(TOOL_ID, _frame_events())
        except BaseException:
            release_tool()
            raise
    monitor.set_active(True)


def stop(monitor: Any, *, keep_armed: bool = True) -> None:
    """Stop recording with ``monitor``.

    With ``keep_armed`` the tool stays claimed with idle callbacks when the
    monitor says that is sound (``end_session``); otherwise events are
    switched off, the monitor is deactivated and the tool is given back.
    """
    if keep_armed and monitor.end_session(TOOL_ID):
        monitor.set_active(False)
        return
    if sys.monitoring.get_tool(TOOL_ID) == TOOL_NAME:
        sys.monitoring.set_events(TOOL_ID, 0)
    monitor.set_active(False)
    release_tool()


def release_tool() -> None:
    """Give tool id 3 back, dropping the idle callbacks if it was armed."""
    from . import _vemo

    _vemo.take_idle_monitor()
    if sys.monitoring.get_tool(TOOL_ID) != TOOL_NAME:
        return
    sys.monitoring.set_events(TOOL_ID, 0)
    events = sys.monitoring.events
    for event, _method in _CALLBACKS:
        sys.monitoring.register_callback(TOOL_ID, getattr(events, event), None)
    sys.monitoring.register_callback(TOOL_ID, events.INSTRUCTION, None)
    sys.monitoring.free_tool_id(TOOL_ID)
    # Locations disabled for the tool stay disabled until events restart.
    sys.monitoring.restart_events()


def enabled(
    config: dict[str, Any] | None = None,
    *,
    db_path: str | os.PathLike[str] | None = None,
    name: str | None = None,
    source: str = "enabled",
    keep_armed: bool = True,
    subprocesses: bool | None = None,
    backend: str | None = None,
    one_trace_per_test: bool = False,
) -> Recording:
    """Record the block: every Python call, return, unwind, yield, resume and
    throw of every thread while it runs.

    ``config`` is the configuration dict (default: ``.vemo/config.toml`` of
    the project, :func:`vemo.config.load_config`); ``db_path`` the trace
    index (default: ``.vemo/db.sqlite3`` of the project); ``name`` an
    explicit trace name; ``backend`` the back end that records, "monitor"
    (``sys.monitoring``) or "profile" (the profile hook; default: the
    configuration's ``backend``, else "monitor"). The block gets the monitor
    or profiler (its ``trace_id`` names the trace). The trace is saved when
    the block ends, also when it raised. ``subprocesses`` (default: the
    configuration's ``subprocesses``) also records the child processes
    started meanwhile, each into a trace of its own linked to this one
    (:mod:`vemo.subprocesses`). With ``one_trace_per_test`` each test run in
    the block (pytest or unittest) is saved as a trace of its own, named
    after the test.

    A block entered while a recording runs (an outer ``enabled()`` block, or
    ``vemo run``) joins that recording: it is recorded into the running
    trace, which is saved when the outer recording ends; its own arguments
    are not used.
    """
    from .recording import Recording

    return Recording(
        config,
        db_path=db_path,
        name=name,
        source=source,
        keep_armed=keep_armed,
        subprocesses=subprocesses,
        backend=backend,
        one_trace_per_test=one_trace_per_test,
    )
