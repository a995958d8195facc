"""The ``vemo`` command (also ``python -m vemo``).

::

    vemo run [--name NAME] script.py [ARGS...]   record a script
    vemo run [--name NAME] -m module [ARGS...]   record a module, like python -m
    vemo traces [--limit N]                      list the recorded traces
    vemo show TRACE_ID [--full] [--locals] [--thread NAME]
                                                 print a trace's call trees
    vemo recover [FILE] [--full] [--locals]      list unfinished trace files,
                                                 or print what one holds

``--db PATH`` (before the command) picks the trace index; the default is
``.vemo/db.sqlite3`` in the project directory (the nearest directory, from
the current one upwards, holding ``.vemo``). Errors of Vemo itself are one
line on standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
from collections.abc import Callable, Sequence
from contextlib import ExitStack
from pathlib import Path
from typing import Any, NoReturn

from . import db as trace_db
from . import termination
from .config import ConfigError, load_config
from .monitoring import ToolIdTaken
from .paths import CONFIG_FILE_NAME, DB_FILE_NAME, VEMO_DIR_NAME, find_project_dir, raw_dir
from .recording import Recording, RecordingUnavailable
from .runner import Outcome, Program, ProgramNotFound, join_non_daemon_threads, prepare
from .version import __version__

__all__ = ["main"]

EXIT_ERROR = 1
EXIT_USAGE = 2

RUN_USAGE = "vemo run [--name NAME] [--backend {monitor,profile}] (SCRIPT | -m MODULE) [ARGS...]"


class CommandError(Exception):
    """A failure reported as one line, with an exit status."""

    def __init__(self, message: str, exit_code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.exit_code = exit_code


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line and return the exit status."""
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        return _dispatch(args)
    except CommandError as error:
        _error(str(error))
        return error.exit_code
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`vemo show ... | head`).
        _silence_stdout()
        return 0


def _dispatch(args: list[str]) -> int:
    parser = _parser()
    options, extras = parser.parse_known_args(args)
    if extras:
        if options.command == "run":
            raise CommandError(f"unknown option for run: {extras[0]} (usage: {RUN_USAGE})", EXIT_USAGE)
        parser.error(f"unrecognized arguments: {' '.join(extras)}")  # raises
    if options.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    command: Callable[[argparse.Namespace], int] = options.handler
    return command(options)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, like Vemo's other
    errors."""

    def error(self, message: str) -> NoReturn:
        usage = self.format_usage().strip().removeprefix("usage: ")
        raise CommandError(f"{message} (usage: {usage})", EXIT_USAGE)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="vemo", description="Record what a Python program did, and look at it afterwards."
    )
    parser.add_argument("--version", action="version", version=f"vemo {__version__}")
    parser.add_argument(
        "--db",
        metavar="PATH",
        type=Path,
        help=f"the trace index (default: {VEMO_DIR_NAME}/{DB_FILE_NAME} in the project directory)",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    run = commands.add_parser(
        "run",
        help="record a Python script or module",
        usage=RUN_USAGE,
        description="Record a Python script or module (as python would run it).",
        allow_abbrev=False,
    )
    run.add_argument("--name", help="the trace's name")
    run.add_argument(
        "--backend",
        choices=("monitor", "profile"),
        help="record through sys.monitoring (monitor) or the profile hook (profile); "
        "default: the configuration's backend, else monitor",
    )
    # Everything after the script, or after -m's module, is the program's,
    # options included.
    run.add_argument(
        "-m",
        dest="module",
        nargs=argparse.REMAINDER,
        metavar="MODULE [ARGS]",
        help="run a module as python -m does",
    )
    run.add_argument("program", nargs=argparse.REMAINDER, metavar="SCRIPT [ARGS]", help="the script and its arguments")
    run.set_defaults(handler=_run)

    traces = commands.add_parser("traces", help="list the recorded traces")
    traces.add_argument("--limit", type=int, metavar="N", help="only the N most recent traces")
    traces.set_defaults(handler=_traces)

    show = commands.add_parser("show", help="print a trace's call trees")
    show.add_argument("trace_id", metavar="TRACE_ID", help="a trace id (or a unique beginning of one)")
    show.add_argument("--full", action="store_true", help="print values in full instead of cutting them short")
    show.add_argument("--locals", action="store_true", help="also print the local variables at each exit")
    show.add_argument(
        "--thread", metavar="NAME", help="only the threads with this name or thread id (such as native_12345)"
    )
    show.set_defaults(handler=_show)

    recover = commands.add_parser(
        "recover", help="list the unfinished trace files (of killed recordings), or print what one holds"
    )
    recover.add_argument("file", metavar="FILE", nargs="?", type=Path, help="an unfinished trace file")
    recover.add_argument("--full", action="store_true", help="print values in full instead of cutting them short")
    recover.add_argument("--locals", action="store_true", help="also print the local variables at each exit")
    recover.set_defaults(handler=_recover)
    return parser


# ---------------------------------------------------------------------------
# vemo run


def _run(options: argparse.Namespace) -> int:
    program = _program(options)
    project_dir = find_project_dir()
    db_path = _db_path(options)
    config = _load_config(project_dir)
    try:
        prepared = prepare(program)
    except ProgramNotFound as error:
        raise CommandError(str(error), error.exit_code) from None
    if isinstance(prepared, Outcome):
        # The script does not compile: nothing ran and nothing is recorded.
        return _end_like_python(prepared)

    # Registered before the program registers its own atexit handlers, so
    # that it runs after them.
    termination.arm_die_at_exit()
    recording = Recording(
        config, db_path=db_path, name=options.name, source="vemo run", keep_armed=False, backend=options.backend
    )
    unavailable: str | None = None
    try:
        recording.__enter__()
    except ToolIdTaken as error:
        # Another tool holds sys.monitoring's tool id: the profile hook
        # records the same program.
        _note(f"sys.monitoring tool id 3 is in use by {error.holder!r}; recording with the profile back end")
        recording = Recording(
            config, db_path=db_path, name=options.name, source="vemo run", keep_armed=False, backend="profile"
        )
        try:
            recording.__enter__()
        except RecordingUnavailable as again:
            unavailable = str(again)
    except RecordingUnavailable as error:
        unavailable = str(error)
    if unavailable is not None:
        # Outside the handler, so that the program's own exceptions are not
        # chained to this one.
        _warn(f"{unavailable}; running {program.describe()} without recording it")
        outcome = prepared.run()
        outcome.report()
        join_non_daemon_threads()
        return _end_like_python(outcome)

    with ExitStack() as stack:
        stack.callback(recording.finish)  # also when the run itself fails
        signals = stack.enter_context(termination.SaveOnSignals(recording, _announce_saved))
        outcome = prepared.run()
        # Reported where python reports it: before waiting for the
        # program's threads.
        outcome.report()
        join_non_daemon_threads()
        # A program whose code never started (a module -m could not load)
        # leaves no trace.
        trace_id = recording.finish(save=outcome.started)
        if not signals.saving:  # else the signal's saver announces it
            _announce_saved(trace_id)
    return _end_like_python(outcome)


def _program(options: argparse.Namespace) -> Program:
    if options.module is not None:
        # "-m pkg.mod" or "-mpkg.mod": the module and its arguments.
        words = [*options.module, *options.program]
        if not words or not words[0]:
            raise CommandError(f"-m needs a module name (usage: {RUN_USAGE})", EXIT_USAGE)
        return Program("module", words[0], tuple(words[1:]))
    words = list(options.program)
    if words[:1] == ["--"]:
        words = words[1:]
    if not words:
        raise CommandError(f"nothing to run (usage: {RUN_USAGE})", EXIT_USAGE)
    return Program("script", words[0], tuple(words[1:]))


def _announce_saved(trace_id: str | None) -> None:
    if trace_id:
        print(f"vemo: saved trace {trace_id}; see it with: vemo show {trace_id}", file=sys.stderr)


def _end_like_python(outcome: Outcome) -> int:
    """The exit status ``python`` gives after ``outcome`` (its report is
    printed, once); after an uncaught ``KeyboardInterrupt`` the process ends
    by SIGINT once the interpreter has finished, as ``python`` ends."""
    status = outcome.report()
    if outcome.dies_of_signal is not None:
        termination.die_at_exit(outcome.dies_of_signal)
    return status


# ---------------------------------------------------------------------------
# vemo traces


def _traces(options: argparse.Namespace) -> int:
    db_path = _db_path(options)
    try:
        traces = trace_db.list_traces(db_path)
    except OSError as error:
        raise CommandError(_os_error_text(error)) from None
    try:
        # Traces whose index write failed are still in raw/: index them now.
        if trace_db.index_unindexed_containers(db_path):
            traces = trace_db.list_traces(db_path)
    except (OSError, sqlite3.Error) as error:
        _warn(f"could not index the trace files missing from the index: {_os_error_text(error)}")
    if options.limit is not None:
        traces = traces[-options.limit :] if options.limit > 0 else []
    _mention_unfinished(db_path)
    if not traces:
        print(f"No traces in {db_path}.")
        return 0
    rows = [("ID", "TIME", "SIZE", "SOURCE", "NAME")]
    for info in traces:
        rows.append(
            (
                info.id,
                info.created.strftime("%Y-%m-%d %H:%M:%S"),
                _size_text(info.size),
                info.source or "",
                info.name or "",
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
    return 0


# ---------------------------------------------------------------------------
# vemo show


def _show(options: argparse.Namespace) -> int:
    from .calltree import render_thread
    from .trace import TraceFormatError, read_trace

    db_path = _db_path(options)
    try:
        info = trace_db.get_trace(db_path, options.trace_id)
    except trace_db.UnknownTraceError as error:
        raise CommandError(str(error.args[0])) from None
    except trace_db.TraceIndexError as error:
        raise CommandError(str(error)) from None
    try:
        trace = read_trace(info.path, allow_damaged=True)
    except FileNotFoundError:
        raise CommandError(f"the file of trace {info.id} is missing: {info.path}") from None
    except OSError as error:
        raise CommandError(_os_error_text(error)) from None
    except TraceFormatError as error:
        raise CommandError(f"cannot read trace {info.id}: {info.path}: {error}") from None

    threads = list(trace.threads)
    if options.thread is not None:
        threads = [t for t in threads if options.thread in _thread_names(t.info or {})]
        if not threads:
            known = ", ".join(sorted({n for t in trace.threads for n in _thread_names(t.info or {})}))
            raise CommandError(
                f"trace {info.id} has no thread named {options.thread!r} (its threads: {known or 'none'})"
            )

    width = None if options.full else 60
    out = sys.stdout
    for line in _trace_heading(info):
        out.write(line + "\n")
    for thread in threads:
        try:
            records = list(thread.frames())
        except TraceFormatError as error:
            raise CommandError(f"cannot read trace {info.id}: {info.path}: {error}") from None
        out.write("\n")
        for line in render_thread(thread.info or {}, records, width=width, locals_=options.locals):
            out.write(line + "\n")
        for chunk in thread.damaged:
            out.write(f"  {chunk}\n")
    if not threads:
        out.write("\n(no threads)\n")
    return _report_integrity(trace, info.path)


def _thread_names(description: dict[str, Any]) -> list[str]:
    """What ``--thread`` matches: a thread's name and its thread id text."""
    return [str(description[key]) for key in ("name", "thread_id") if description.get(key) is not None]


def _trace_heading(info: trace_db.TraceInfo) -> list[str]:
    lines = [f"Trace {info.id}" + (f"  {info.name}" if info.name else "")]
    details = [info.created.strftime("%Y-%m-%d %H:%M:%S"), _size_text(info.size)]
    if info.source:
        details.append(f"source: {info.source}")
    if info.command_line:
        details.append("command: " + " ".join(info.command_line))
    lines.append("  " + ", ".join(details))
    if info.root_trace_id and info.root_trace_id != info.id:
        lines.append(f"  part of trace {info.root_trace_id}")
    return lines


def _report_integrity(trace: Any, path: Path) -> int:
    """Says which chunks of ``trace`` were damaged (and left out), or that
    its frame data could not be checked; the exit status."""
    if not trace.checked:
        _warn(f"the frame data of {path} was not checked: {trace.unchecked_reason}")
    if trace.damaged:
        tokens = {thread.token for thread in trace.threads}
        for chunk in trace.damaged:
            if chunk.token not in tokens:  # frames of no listed thread
                sys.stdout.write(f"\n{chunk}\n")
        _error(f"{path} is damaged: {len(trace.damaged)} chunk(s) of frames could not be shown")
        return EXIT_ERROR
    return 0


# ---------------------------------------------------------------------------
# vemo recover


def _recover(options: argparse.Namespace) -> int:
    from .trace import recover_prefix

    if options.file is None:
        return _list_unfinished(_db_path(options))
    path: Path = options.file
    try:
        trace = recover_prefix(path)
    except FileNotFoundError:
        raise CommandError(f"no such file: {path}") from None
    except OSError as error:
        raise CommandError(_os_error_text(error)) from None
    except ValueError as error:  # TraceFormatError: not even a file header
        raise CommandError(f"cannot recover {path}: {error}") from None
    if trace.complete:
        heading = f"Trace {trace.trace_id} (a finished trace file)"
    else:
        heading = f"Unfinished trace {trace.trace_id}, recovered from {path}"
    frames = sum(len(thread) for thread in trace.threads)
    out = sys.stdout
    out.write(heading + "\n")
    out.write(f"  {len(trace.threads)} thread(s), {frames} frame(s) in complete chunks\n")
    return _print_threads(trace, width=None if options.full else 60, locals_=options.locals)


def _list_unfinished(db_path: Path) -> int:
    from .trace import recover_prefix

    try:
        unfinished = trace_db.unfinished_containers(db_path)
    except OSError as error:
        raise CommandError(_os_error_text(error)) from None
    if not unfinished:
        print(f"No unfinished trace files in {raw_dir(db_path)}.")
        return 0
    rows = [("FILE", "SIZE", "PROCESS", "HOLDS")]
    for file in unfinished:
        try:
            trace = recover_prefix(file.path)
            holds = f"{len(trace.threads)} thread(s), {sum(len(t) for t in trace.threads)} frame(s)"
        except (OSError, ValueError) as error:
            holds = f"unreadable: {error}"
        state = "running" if file.running else "ended"
        rows.append((str(file.path), _size_text(file.size), f"{file.pid} ({state})", holds))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1])
    print("\nPrint what one holds with: vemo recover FILE")
    return 0


def _mention_unfinished(db_path: Path) -> None:
    try:
        unfinished = trace_db.unfinished_containers(db_path)
    except OSError:
        return
    if unfinished:
        _note(
            f"{len(unfinished)} unfinished trace file(s) in {raw_dir(db_path)} (recordings still running, "
            "or killed before they were saved); see them with: vemo recover"
        )


def _print_threads(trace: Any, *, width: int | None, locals_: bool) -> int:
    from .calltree import render_thread
    from .trace import TraceFormatError

    out = sys.stdout
    for thread in trace.threads:
        try:
            records = list(thread.frames())
        except TraceFormatError as error:
            _warn(f"cannot read the frames of thread token {thread.token}: {error}")
            continue
        out.write("\n")
        for line in render_thread(thread.info or {}, records, width=width, locals_=locals_):
            out.write(line + "\n")
    if not trace.threads:
        out.write("\n(no complete chunk of frames)\n")
    return 0


# ---------------------------------------------------------------------------
# Shared helpers


def _db_path(options: argparse.Namespace) -> Path:
    if options.db is not None:
        return Path(options.db)
    return find_project_dir() / VEMO_DIR_NAME / DB_FILE_NAME


def _load_config(project_dir: Path) -> dict[str, Any]:
    try:
        return load_config(project_dir / VEMO_DIR_NAME / CONFIG_FILE_NAME, warn=_warn)
    except ConfigError as error:
        raise CommandError(str(error)) from None


def _size_text(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{size} B"


def _os_error_text(error: OSError) -> str:
    if error.strerror and error.filename:
        return f"{error.strerror}: {os.fsdecode(error.filename)}"
    return str(error)


def _error(message: str) -> None:
    print(f"vemo: error: {message}", file=sys.stderr)


def _warn(message: str) -> None:
    print(f"vemo: warning: {message}", file=sys.stderr)


def _note(message: str) -> None:
    print(f"vemo: note: {message}", file=sys.stderr)


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass

