"""Running a Python script or module the way ``python`` does.

``vemo run script.py ARGS`` and ``vemo run -m module ARGS`` run the program
in this process, and the program must not be able to tell that it is not
``python script.py ARGS`` or ``python -m module ARGS``. :func:`prepare` sets
up what the interpreter's own start-up sets up: ``sys.argv``,
``sys.path[0]`` and a fresh ``__main__`` module (for a script: ``__file__``
the absolute path, ``__loader__`` a ``SourceFileLoader``, ``__spec__``
``None``; for a module, ``runpy._run_module_as_main`` fills them in as it
does under ``-m``). The script is compiled there too, so that a syntax error
is reported before anything runs. :meth:`PreparedProgram.run` then runs the
program's code and :meth:`Outcome.report` ends it as ``python`` would: the
exit status (0, the ``sys.exit`` status, 1 after an uncaught exception, death
by SIGINT after ``KeyboardInterrupt``) and the traceback, printed through
``sys.excepthook`` without Vemo's own frames.

These changes to the process are not undone: like ``python``, the run owns
the interpreter from then on (``atexit`` handlers of the program see its
``sys.argv`` and its ``__main__``).
"""

from __future__ import annotations

import builtins
import importlib.machinery
import importlib.util
import io
import os
import runpy
import signal
import sys
import threading
import types
import zipfile
from dataclasses import dataclass, field
from types import CodeType, TracebackType
from typing import Literal

__all__ = ["Outcome", "PreparedProgram", "Program", "ProgramNotFound", "join_non_daemon_threads", "prepare"]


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
class Outcome:
    """How a run ended.

    ``exception`` is the exception that left the program (``SystemExit``
    included), ``None`` when it ran to its end. ``started`` tells whether any
    of the program's own code ran: false for a syntax error, or for a module
    that ``-m`` could not load.
    """

    exception: BaseException | None = None
    started: bool = True
    _reported: int | None = field(default=None, repr=False)

    @property
    def dies_of_signal(self) -> int | None:
        """The signal ``python`` would end the process with after this
        outcome: SIGINT after an uncaught ``KeyboardInterrupt``."""
        return signal.SIGINT if isinstance(self.exception, KeyboardInterrupt) else None

    def report(self) -> int:
        """Print what ``python`` prints for the exception that ended the
        program, once, and return the exit status it gives."""
        if self._reported is None:
            self._reported = _report(self.exception)
        return self._reported


class PreparedProgram:
    """A program whose process set-up is done; :meth:`run` runs it."""

    def __init__(self, program: Program, main: types.ModuleType, code: CodeType | None) -> None:
        self.program = program
        self.main = main
        self.code = code  # None: run through runpy, as python -m (or python DIRECTORY) does

    def run(self) -> Outcome:
        """Run the program's code in ``__main__`` and return how it ended.

        Threads the program started are not waited for here (see
        :func:`join_non_daemon_threads`).
        """
        if self.code is None:
            return self._run_module()
        try:
            exec(self.code, self.main.__dict__)
        except SystemExit as error:
            # The interpreter exits from within the main script then, so
            # __file__ stays for the atexit handlers.
            return Outcome(error)
        except BaseException as error:  # the program's own, reported by Outcome
            outcome = Outcome(error)
        else:
            outcome = Outcome()
        # As the interpreter does once the main script has finished.
        self.main.__dict__.pop("__file__", None)
        self.main.__dict__.pop("__cached__", None)
        return outcome

    def _run_module(self) -> Outcome:
        # python -m runs the module; python DIRECTORY (or ZIPFILE) runs the
        # __main__ module it finds there, with the path first on sys.path.
        as_module = self.program.kind == "module"
        try:
            runpy._run_module_as_main(  # type: ignore[attr-defined]
                self.program.target if as_module else "__main__", alter_argv=as_module
            )
        except BaseException as error:  # the program's own, reported by Outcome
            return Outcome(error, started=_reached(error.__traceback__, _RUN_CODE))
        return Outcome()


def prepare(program: Program) -> PreparedProgram | Outcome:
    """Set the process up as ``python`` does for ``program``.

    Sets ``sys.argv``, ``sys.path[0]`` and ``sys.modules["__main__"]``, and
    compiles a script. Returns the program ready to run, or the
    :class:`Outcome` of a script that does not compile (the syntax error,
    ``started`` false). Raises :class:`ProgramNotFound` when there is nothing
    to run; the process is then left as it was.
    """
    if program.kind == "module":
        return _prepare_module(program)
    return _prepare_script(program)


def _prepare_script(program: Program) -> PreparedProgram | Outcome:
    path = os.path.abspath(program.target)
    try:
        if os.path.isdir(path) or zipfile.is_zipfile(path):
            source = None
        else:
            with io.open_code(path) as file:
                source = file.read()
    except OSError as error:
        message = f"can't open file {program.target!r}: [Errno {error.errno}] {error.strerror}"
        raise ProgramNotFound(message, 2) from None
    sys.argv[:] = [program.target, *program.args]
    if source is None:
        _set_path0(path)
        main = _fresh_main()
        sys.modules["__main__"] = main
        return PreparedProgram(program, main, None)
    _set_path0(os.path.dirname(os.path.realpath(path)))
    main = _fresh_main()
    main.__file__ = path
    main.__cached__ = None  # type: ignore[attr-defined]
    main.__loader__ = importlib.machinery.SourceFileLoader("__main__", path)
    sys.modules["__main__"] = main
    try:
        code = compile(source, path, "exec", dont_inherit=True)
    except (SyntaxError, ValueError) as error:  # ValueError: the source holds a null byte
        return Outcome(_without_traceback(error), started=False)
    return PreparedProgram(program, main, code)


def _prepare_module(program: Program) -> PreparedProgram:
    if program.target.startswith(".") or not program.target:
        raise ProgramNotFound(f"relative module names are not supported: {program.target!r}", 1)
    saved_argv, saved_path = sys.argv[:], sys.path[:]
    # While the module is looked up (which imports its parent packages),
    # sys.argv[0] is "-m", as under python -m.
    sys.argv[:] = ["-m", *program.args]
    _set_path0(os.getcwd())
    try:
        spec = importlib.util.find_spec(program.target)
    except Exception as error:  # a parent package failed to import
        message = f"error while finding module {program.target!r} ({type(error).__name__}: {error})"
        spec, problem = None, ProgramNotFound(message, 1)
    else:
        problem = None if spec is not None else ProgramNotFound(f"No module named {program.target}", 1)
    if problem is not None:
        sys.argv[:], sys.path[:] = saved_argv, saved_path
        raise problem
    main = _fresh_main()
    sys.modules["__main__"] = main
    return PreparedProgram(program, main, None)


def _set_path0(entry: str) -> None:
    # The interpreter puts the program's directory first on sys.path, in
    # place of the entry it put there for Vemo's own launcher. With -P (or
    # PYTHONSAFEPATH) it puts nothing there, and neither does this.
    if sys.flags.safe_path:
        return
    if sys.path:
        sys.path[0] = entry
    else:
        sys.path.insert(0, entry)


def _fresh_main() -> types.ModuleType:
    """A ``__main__`` module as the interpreter makes it at start-up."""
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins  # type: ignore[attr-defined]
    main.__annotations__ = {}
    main.__loader__ = importlib.machinery.BuiltinImporter  # type: ignore[assignment]
    main.__spec__ = None
    main.__package__ = None
    return main


def join_non_daemon_threads() -> None:
    """Wait for the program's non-daemon threads, as the interpreter does
    before it exits (threads may start more threads)."""
    current, main = threading.current_thread(), threading.main_thread()
    while True:
        pending = [
            t for t in threading.enumerate() if t is not current and t is not main and not t.daemon and t.is_alive()
        ]
        if not pending:
            return
        for thread in pending:
            thread.join()


def _report(error: BaseException | None) -> int:
    """Print what ``python`` prints for an exception leaving the program,
    and return the exit status it gives."""
    if error is None:
        return 0
    if isinstance(error, SystemExit):
        code = error.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        try:
            print(code, file=sys.stderr)
        except Exception:
            pass
        return 1
    tb = _without_own_frames(error.__traceback__)
    error.__traceback__ = tb
    sys.last_exc = error  # type: ignore[attr-defined]
    sys.last_type, sys.last_value, sys.last_traceback = type(error), error, tb
    try:
        sys.excepthook(type(error), error, tb)
    except BaseException as hook_error:
        # As the interpreter does when the hook itself fails.
        print("Error in sys.excepthook:", file=sys.stderr)
        sys.__excepthook__(type(hook_error), hook_error, hook_error.__traceback__)
        print("\nOriginal exception was:", file=sys.stderr)
        sys.__excepthook__(type(error), error, tb)
    return 1


_RUN_CODE = runpy._run_code.__code__  # type: ignore[attr-defined]


def _reached(tb: TracebackType | None, code: CodeType) -> bool:
    while tb is not None:
        if tb.tb_frame.f_code is code:
            return True
        tb = tb.tb_next
    return False


def _without_traceback(error: BaseException) -> BaseException:
    error.__traceback__ = None
    return error


def _without_own_frames(tb: TracebackType | None) -> TracebackType | None:
    # The program's traceback starts in Vemo's frames: leave those out (but
    # not runpy's, which python -m shows too).
    while tb is not None and _is_own(tb.tb_frame.f_globals.get("__name__")):
        tb = tb.tb_next
    return tb


def _is_own(module_name: object) -> bool:
    return isinstance(module_name, str) and (module_name == "vemo" or module_name.startswith("vemo."))
