"""A description of the machine and interpreter a trace was recorded on.

Every trace carries the result of :func:`environment` in its metadata, so a
reader can tell where and with which Python the program ran, and, for a
child process of a recorded one, which process and trace it came from.
"""

from __future__ import annotations

import os
import platform
import socket
import sys
from functools import cache

# ("parent_trace_id", "parent_pid") of a process started by a recorded one.
_PARENT: tuple[tuple[str, str], ...] = ()


def set_parent(trace_id: str, pid: int) -> None:
    """Record that this process was started by process ``pid`` while it
    recorded trace ``trace_id``."""
    global _PARENT
    _PARENT = (("parent_trace_id", str(trace_id)), ("parent_pid", str(pid)))


def environment() -> dict[str, str]:
    """Return where this process runs, as a new dict of str to str.

    Keys: ``python_version``, ``python_implementation``, ``python_executable``,
    ``python_build``, ``platform`` (``sys.platform``), ``system``, ``release``,
    ``machine``, ``hostname``, ``cpu_count`` and ``pid``, and in a child
    process of a recorded one ``parent_trace_id`` and ``parent_pid``. Every
    value is a str; a value that cannot be found is the empty string.
    """
    info = dict(_static_environment())
    info["pid"] = str(os.getpid())
    info.update(_PARENT)
    return info


@cache
def _static_environment() -> tuple[tuple[str, str], ...]:
    # Only cheap lookups: platform.platform() and friends can read the
    # interpreter binary or spawn processes, which a save must not do.
    try:
        uname = os.uname()
        system, release, machine = uname.sysname, uname.release, uname.machine
    except (AttributeError, OSError):
        system = release = machine = ""
    try:
        hostname = socket.gethostname()
    except OSError:
        hostname = ""
    build_number, build_date = platform.python_build()
    pairs = {
        "python_version": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "python_executable": sys.executable or "",
        "python_build": f"{build_number} ({build_date})",
        "platform": sys.platform,
        "system": system,
        "release": release,
        "machine": machine,
        "hostname": hostname,
        "cpu_count": str(os.cpu_count() or ""),
    }
    return tuple((key, str(value)) for key, value in pairs.items())
