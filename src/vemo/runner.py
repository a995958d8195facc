"""Running a Python script or module the way ``python`` does.

``vemo run script.py ARGS`` and ``vemo run -m module ARGS`` run the program
in this process with ``sys.argv`` and ``sys.path[0]`` set as ``python
script.py ARGS`` and ``python -m module ARGS`` would set them, and end with
the exit status ``python`` would give: 0, the ``sys.exit`` status, 1 after an
uncaught exception (its traceback is printed, without Vemo's own frames),
130 after ``KeyboardInterrupt``.
"""

from __future__ import annotations

import importlib.util
import os
import runpy
import sys
import threading
import traceback
from collections.abc import Callable
from dataclasses import dataclass, field
from types import TracebackType
from typing import Literal

__all__ = ["Program", "ProgramNotFound", "ProgramOutcome", "check_program", "run_program"]


class ProgramNotFound(Exception):
    """The script or module to run does not exist or cannot be read.

    ``exit_code`` is the status ``python`` exits with in the same case.
    """

    def __init__(self, message: str, exit_code: int) -> None:
        super().__init__(message)
        self.exit_code = exit_code


@dataclass(frozen=True)
class Program:
    """What to run: a script path or a module name, and its arguments."""

    kind: Literal["script", "module"]
    target: str
    args: tuple[str, ...] = ()

    def describe(self) -> str:
        """The command as a user would type it to ``python``."""
        words = ["-m", self.target] if self.kind == "module" else [self.target]
        return " ".join([*words, *self.args])


@dataclass
class ProgramOutcome:
    """How a run ended: the exit status and the exception that ended it, if
    any (``SystemExit`` included)."""

    exit_code: int
    exception: BaseException | None = field(default=None)


def check_program(program: Program) -> None:
    """Raise :class:`ProgramNotFound` when the program cannot be run.

    For a module this imports its parent packages, as ``python -m`` does.
    """
    if program.kind == "script":
        try:
            if not os.path.isdir(program.target):
                with open(program.target, "rb"):
                    pass
        except OSError as error:
            message = f"can't open file {program.target!r}: [Errno {error.errno}] {error.strerror}"
            raise ProgramNotFound(message, 2) from None
        return
    if program.target.startswith(".") or not program.target:
        raise ProgramNotFound(f"relative module names are not supported: {program.target!r}", 1)
    with _path_entry(program):
        try:
            spec = importlib.util.find_spec(program.target)
        except Exception as error:  # a parent package failed to import
            message = f"error while finding module {program.target!r} ({type(error).__name__}: {error})"
            raise ProgramNotFound(message, 1) from None
    if spec is None:
        raise ProgramNotFound(f"No module named {program.target}", 1)


def run_program(program: Program, *, around: Callable[[Callable[[], None]], None] | None = None) -> ProgramOutcome:
    """Run ``program`` in this process and return how it ended.

    ``around``, when given, is called with a function that runs the program
    (and waits for the non-daemon threads it started); it must call that
    function once. This is where a recording starts and stops. The
    program's uncaught exception is printed after ``around`` returns.
    ``sys.argv`` and ``sys.path`` are restored afterwards.
    """
    caught: list[BaseException] = []

    def body() -> None:
        try:
            if program.kind == "script":
                runpy.run_path(program.target, run_name="__main__")
            else:
                runpy.run_module(program.target, run_name="__main__", alter_sys=True)
            _join_non_daemon_threads()
        except BaseException as error:  # the program's own, reported below
            caught.append(error)

    saved_argv, saved_path = sys.argv[:], sys.path[:]
    sys.argv[:] = [program.target, *program.args]
    try:
        with _path_entry(program, replace=True):
            if around is None:
                body()
            else:
                around(body)
    finally:
        sys.argv[:] = saved_argv
        sys.path[:] = saved_path
    if not caught:
        return ProgramOutcome(0)
    return ProgramOutcome(_report(caught[0]), caught[0])


def _join_non_daemon_threads() -> None:
    # The interpreter waits for these at exit; the recording waits too, so
    # that their calls are in the trace. Threads may start more threads.
    current, main = threading.current_thread(), threading.main_thread()
    while True:
        pending = [
            t for t in threading.enumerate() if t is not current and t is not main and not t.daemon and t.is_alive()
        ]
        if not pending:
            return
        for thread in pending:
            thread.join()


class _path_entry:
    """Put the program's directory first on ``sys.path`` (``replace``: in
    place of the launcher's own entry, as ``python`` does)."""

    def __init__(self, program: Program, *, replace: bool = False) -> None:
        if program.kind == "script":
            self.entry = os.path.dirname(os.path.abspath(program.target))
        else:
            self.entry = os.getcwd()
        self.replace = replace

    def __enter__(self) -> None:
        self.saved = sys.path[:]
        if self.replace and sys.path:
            sys.path[0] = self.entry
        else:
            sys.path.insert(0, self.entry)

    def __exit__(self, *exc_info: object) -> None:
        if not self.replace:
            sys.path[:] = self.saved


def _report(error: BaseException) -> int:
    """Print what ``python`` prints for an exception leaving the program,
    and return the exit status it gives."""
    if isinstance(error, SystemExit):
        code = error.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1
    traceback.print_exception(type(error), error, _without_own_frames(error.__traceback__), file=sys.stderr)
    return 130 if isinstance(error, KeyboardInterrupt) else 1


def _without_own_frames(tb: TracebackType | None) -> TracebackType | None:
    # The program's traceback starts in this module and in runpy (which is
    # frozen, so its frames have no real file name): leave those out.
    while tb is not None and tb.tb_frame.f_globals.get("__name__") in (__name__, "runpy"):
        tb = tb.tb_next
    return tb
