"""Recording through the interpreter's profile hook.

The second back end beside :mod:`vemo.monitoring`: it records the same frame
records, but is driven by the C-level profile hook (``PyEval_SetProfile``)
instead of ``sys.monitoring``, so it works where tool id 3 is held by another
tool (a debugger, a coverage tool, an IDE). The profile hook reports calls
and returns only: a generator's resume is a "call", its yield and an
exception leaving a frame are "return"s.

:class:`Profiler` is the object handed to ``vemo._vemo.register_profiler``: it
carries the configuration and the trace's identity, and receives the native
``VemoProfiler`` as :attr:`Profiler.native_profiler`. :func:`start` installs
the hook on the calling thread and (with the configuration's ``threading``,
on by default here) on every thread started afterwards; :func:`stop` removes
it from every thread::

    profiler = Profiler(config, db_path=".vemo/db.sqlite3")
    native = start(profiler)
    work()
    stop()
    native.save()
"""

from __future__ import annotations

import contextlib
import os
import secrets
import sys
import threading
import time
from typing import Any

__all__ = ["BACKENDS", "Profiler", "enabled", "new_trace_id", "start", "stop"]

#: The recording back ends, by the name ``backend`` takes in the
#: configuration, in ``vemo run --backend`` and in ``vemo.enabled()``.
BACKENDS = ("monitor", "profile")

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_trace_id() -> str:
    """A new trace id: "trc_" and a ULID (48 bits of milliseconds, 80
    random bits, in Crockford base 32)."""
    value = (time.time_ns() // 1_000_000) << 80 | secrets.randbits(80)
    digits = []
    for _ in range(26):
        digits.append(_CROCKFORD[value & 31])
        value >>= 5
    return "trc_" + "".join(reversed(digits))


class Profiler:
    """What the native profiler is built from.

    ``config`` is the configuration dict (copied; ``threading`` defaults to
    true, so that threads started while recording are recorded too);
    ``db_path`` the trace index; ``trace_name`` an explicit trace name;
    ``source`` says what started the recording. The trace id is made here.
    """

    def __init__(
        self,
        config: dict[str, Any],
        *,
        db_path: str | os.PathLike[str],
        trace_name: str | None = None,
        source: str = "enabled",
        one_trace_per_test: bool = False,
    ) -> None:
        self.config = dict(config)
        self.config.setdefault("threading", True)
        self.trace_id = new_trace_id()
        self.db_path = os.fspath(db_path)
        self.trace_name = trace_name
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        #: The native ``VemoProfiler``, once registered.
        self.native_profiler: Any = None

    def __call__(self, frame: Any, event: str, arg: Any) -> None:
        """A profile function that records nothing: the native one takes its
        place when the profiler is registered."""
        return None


def start(profiler: Profiler) -> Any:
    """Install the profile hook of a new native profiler built from
    ``profiler`` on this thread (and on threads started later, with
    ``threading``); return the native profiler."""
    from . import _vemo

    try:
        _vemo.register_profiler(profiler)
    except BaseException:
        # Registration can fail after the hook went in (installing it for
        # new threads): nothing is left installed, and that error is the
        # one raised.
        with contextlib.suppress(Exception):
            stop()
        raise
    return profiler.native_profiler


def stop() -> None:
    """Remove the profile hook from every thread, and from threads started
    later."""
    sys.setprofile(None)
    threading.setprofile_all_threads(None)


def enabled(
    config: dict[str, Any] | None = None,
    *,
    db_path: str | os.PathLike[str] | None = None,
    name: str | None = None,
    source: str = "enabled",
) -> Any:
    """``vemo.enabled(backend="profile")``: record the block through the
    profile hook."""
    from .recording import Recording

    return Recording(config, db_path=db_path, name=name, source=source, backend="profile")
