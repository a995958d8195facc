"""The ``vemo`` command (also ``python -m vemo``).

::

    vemo run [--name NAME] [--subprocesses] script.py [ARGS...]
                                                 record a script
    vemo run [--name NAME] [--subprocesses] -m module [ARGS...]
                                                 record a module, like python -m
    vemo traces [--limit N]                      list the recorded traces
    vemo show [TRACE_ID] [--depth N] [--all] [--function PATTERN] [--grep TEXT]
              [--thread NAME] [--no-values] [--full] [--locals]
                                                 print a trace's call trees
    vemo export [TRACE_ID] [--format chrome|jsonl] [-o FILE] [--thread NAME]
                                                 write a trace for Perfetto or jq
    vemo rm TRACE_ID...                          remove traces
    vemo prune [--keep N] [--older-than AGE] [--max-size SIZE] [--missing]
               [--dry-run]                       remove old traces
    vemo view [TRACE_ID] [--port N] [--no-browser]
                                                 look at traces in the browser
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
import re
import sqlite3
import sys
import time
from collections.abc import Callable, Sequence
from contextlib import ExitStack
from pathlib import Path
from typing import Any, NoReturn

from . import db as trace_db
from . import subprocesses, termination
from .config import ConfigError, load_config
from .monitoring import ToolIdTaken
from .paths import CONFIG_FILE_NAME, DB_FILE_NAME, VEMO_DIR_NAME, find_project_dir, raw_dir
from .progress import Progress
from .recording import Recording, RecordingUnavailable
from .runner import Outcome, Program, ProgramNotFound, join_non_daemon_threads, prepare
from .version import __version__

__all__ = ["main"]

EXIT_ERROR = 1
EXIT_USAGE = 2

RUN_USAGE = (
    "vemo run [--name NAME] [--subprocesses] [--trace-per-test] [--line-events] [--backend {monitor,profile}] "
    "(SCRIPT | -m MODULE) [ARGS...]"
)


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
        usage = " ".join(self.format_usage().split()).removeprefix("usage: ")
        raise CommandError(f"{message} (usage: {usage})", EXIT_USAGE)


_MAIN_EXAMPLES = """\
examples:
  vemo run app.py --port 8000        record app.py (its arguments follow it)
  vemo traces                        list the recorded traces
  vemo show                          print the newest trace's calls
  vemo --db /tmp/other.sqlite3 traces
                                     use another trace index
  vemo --version                     print Vemo's version

The recording's settings are in .vemo/config.toml (see docs/configuration.md).
"""

_RUN_EXAMPLES = """\
examples:
  vemo run app.py                    record a script
  vemo run app.py --port 8000 -v     the program's own arguments follow the script
  vemo run -m pytest tests/          record a module, as python -m runs it
  vemo run --name "nightly import" jobs/import.py
                                     name the trace (shown by vemo traces)
  vemo run --subprocesses -m pytest -n 4
                                     also record child processes (forks and
                                     multiprocessing), each into a linked trace
  vemo run --trace-per-test -m pytest tests/
                                     one trace per test, named after it
                                     (pytest, or unittest: -m unittest)
  vemo run --line-events app.py      also record each assignment of the
                                     recorded functions (shown by vemo show)
  vemo run --backend profile app.py  record through the profile hook (when
                                     another tool holds sys.monitoring)
  vemo run -- -odd-name.py           a script whose name starts with a dash

Vemo's own options (--name, --subprocesses, --trace-per-test, --line-events, --backend) come before the script
or -m. The program sees what python would give it (sys.argv, __main__, its
exit status and traceback). At the end one line on standard error says what was saved:
  vemo: saved trace trc_01H... (12,345 calls, 2 threads, 3.1 MiB); see it with: vemo show trc_01H...
SIGTERM and SIGHUP save the trace before the program ends. Settings come from
.vemo/config.toml (see docs/configuration.md).
"""

_TRACES_EXAMPLES = """\
examples:
  vemo traces                        every trace, oldest first
  vemo traces --limit 5              the five newest

Columns: id, time, size ("missing" when the trace file is gone), how it was
recorded, the recorded command line and the trace's name (a --name, a test's
or a web request's).
"""

_SHOW_EXAMPLES = """\
examples:
  vemo show                          the newest trace
  vemo show trc_01HX3                a trace by a unique beginning of its id
  vemo show --depth 2                only the two outermost levels of calls
  vemo show --all                    repeated identical calls one by one
  vemo show --function 'Cart\\.'      calls of Cart's methods (a regular expression),
                                     their subtrees and the calls leading to them
  vemo show --grep alice@example.com calls with that text in a value
  vemo show --thread worker-1        only the thread named worker-1
  vemo show --no-values              names and structure only, no values
  vemo show --full                   values in full, not cut at 60 characters
  vemo show --locals                 also each call's local variables at its end
  vemo show | less                   the first screen comes at once, also for a long trace

Each call prints as one line, under its caller:
  shop.Cart.add(self=<Cart>, item='pear') -> None  (shop.py:41, 0.02 ms)
Identical sibling calls in a row print once with a count (×4,181). A call
with a long subtree prints before its subtree, and what it returned after it
(└ -> value). Past a depth of 32 lines stop indenting and show their depth
([15000] ...).
"""

_RM_EXAMPLES = """\
examples:
  vemo rm trc_01HX3                  remove one trace (a unique beginning of its id)
  vemo rm trc_01HX3 trc_01HX9        remove several; an unknown id removes none

The trace's file, its checksum file and its index row go together.
"""

_PRUNE_EXAMPLES = """\
examples:
  vemo prune --keep 20               keep only the 20 newest traces
  vemo prune --older-than 7d         remove traces older than a week (s, m, h, d, w)
  vemo prune --max-size 1G           remove the oldest until the rest fit in 1 GiB (K, M, G, T)
  vemo prune --missing               forget traces whose file is gone
  vemo prune --older-than 2w --dry-run
                                     list what would be removed, remove nothing

Given together, a trace is removed when any of the options selects it.
"""

_EXPORT_EXAMPLES = """\
examples:
  vemo export -o trace.json          the newest trace, for https://ui.perfetto.dev or chrome://tracing
  vemo export trc_01HX3 --format chrome -o trace.json
  vemo export --format jsonl | jq 'select(.event == "unwind") | .qualname'
                                     one JSON object per record, for jq
  vemo export --thread MainThread -o main.json
                                     only one thread

chrome: one complete event per call, per thread, with its arguments, return
value or exception in "args" (exceptions marked "call,exception").
jsonl: the metadata, then each thread's description and records.
"""

_VIEW_EXAMPLES = """\
examples:
  vemo view                          the list of traces, in the browser
  vemo view trc_01HX3                open one trace
  vemo view --port 8765 --no-browser print the address only (open it yourself)

The server listens on 127.0.0.1 only, and its address holds a random token:
requests without it are refused. It runs until Ctrl-C.
"""

_RECOVER_EXAMPLES = """\
examples:
  vemo recover                       list the unfinished trace files
  vemo recover .vemo/raw/.trc_01HX3....vemo.4242.0.tmp
                                     print what one holds
  vemo recover FILE --full           values in full
  vemo recover FILE --locals         also local variables at each exit
"""


def _parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog="vemo",
        description="Record what a Python program did, and look at it afterwards.",
        epilog=_MAIN_EXAMPLES,
        formatter_class=raw,
    )
    parser.add_argument("--version", action="version", version=f"vemo {__version__}")
    parser.add_argument(
        "--db",
        metavar="PATH",
        type=Path,
        help=f"the trace index (default: {VEMO_DIR_NAME}/{DB_FILE_NAME} in the project directory, the nearest "
        "directory upwards holding .vemo)",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    run = commands.add_parser(
        "run",
        help="record a Python script or module",
        usage=RUN_USAGE,
        description="Record a Python script or module (as python would run it) into .vemo/.",
        epilog=_RUN_EXAMPLES,
        formatter_class=raw,
        allow_abbrev=False,
    )
    run.add_argument("--name", help="the trace's name, shown by vemo traces and vemo show")
    run.add_argument(
        "--subprocesses",
        action="store_true",
        default=None,
        help="also record the child processes the program starts (forks and multiprocessing), "
        "each into a trace of its own",
    )
    run.add_argument(
        "--trace-per-test",
        action="store_true",
        help="save each test the program runs (pytest, or unittest) as a trace of its own, named after the test",
    )
    run.add_argument(
        "--line-events",
        action="store_true",
        default=None,
        help="also record what each recorded function assigns to its variables, line by line "
        "(the configuration's line_events; monitor back end only)",
    )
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
        help="run a module as python -m does; everything after it is the module's",
    )
    run.add_argument(
        "program",
        nargs=argparse.REMAINDER,
        metavar="SCRIPT [ARGS]",
        help="the script and its arguments; everything after the script is the program's",
    )
    run.set_defaults(handler=_run)

    traces = commands.add_parser(
        "traces", help="list the recorded traces", description="List the recorded traces, oldest first.",
        epilog=_TRACES_EXAMPLES, formatter_class=raw,
    )
    traces.add_argument("--limit", type=int, metavar="N", help="only the N newest traces")
    traces.set_defaults(handler=_traces)

    rm = commands.add_parser(
        "rm", help="remove traces (their files and index rows)", description="Remove traces.",
        epilog=_RM_EXAMPLES, formatter_class=raw,
    )
    rm.add_argument("trace_ids", metavar="TRACE_ID", nargs="+", help="a trace id (or a unique beginning of one)")
    rm.set_defaults(handler=_rm)

    prune = commands.add_parser(
        "prune", help="remove old traces", description="Remove traces by age, number or total size.",
        epilog=_PRUNE_EXAMPLES, formatter_class=raw,
    )
    prune.add_argument("--keep", type=_count_arg, metavar="N", help="keep only the N newest traces")
    prune.add_argument(
        "--older-than", type=_duration_arg, metavar="AGE", help="remove traces older than AGE (such as 7d or 12h)"
    )
    prune.add_argument(
        "--max-size", type=_size_arg, metavar="SIZE",
        help="remove the oldest traces until the rest fit in SIZE (such as 500M or 1G)",
    )
    prune.add_argument("--missing", action="store_true", help="remove index rows whose trace file is gone")
    prune.add_argument("--dry-run", action="store_true", help="only list what would be removed")
    prune.set_defaults(handler=_prune)

    show = commands.add_parser(
        "show", help="print a trace's call trees",
        description="Print a trace's calls, thread by thread, as they are read from the file.",
        epilog=_SHOW_EXAMPLES, formatter_class=raw,
    )
    _trace_id_argument(show)
    show.add_argument("--full", action="store_true", help="print values in full instead of cutting them at 60 characters")
    show.add_argument("--locals", action="store_true", help="also print the local variables at each exit")
    show.add_argument(
        "--thread", metavar="NAME", help="only the threads with this name or thread id (such as native_12345)"
    )
    show.add_argument("--depth", type=int, metavar="N", help="only calls at most N levels deep (1: the outermost)")
    show.add_argument("--all", action="store_true", help="print repeated identical sibling calls one by one")
    show.add_argument(
        "--function", metavar="PATTERN",
        help="only calls whose qualified name matches the regular expression PATTERN, with their subtrees",
    )
    show.add_argument(
        "--grep", metavar="TEXT", help="only calls with TEXT in an argument, local, return value or exception"
    )
    show.add_argument("--no-values", action="store_true", help="leave out every value text")
    show.set_defaults(handler=_show)

    export = commands.add_parser(
        "export", help="write a trace for Perfetto, chrome://tracing or jq",
        description="Write a trace in a format other tools read.", epilog=_EXPORT_EXAMPLES, formatter_class=raw,
    )
    _trace_id_argument(export)
    export.add_argument(
        "--format", choices=("chrome", "jsonl"), default="chrome",
        help="chrome: Trace Event Format JSON (default); jsonl: one JSON object per record",
    )
    export.add_argument("-o", "--output", type=Path, metavar="FILE", help="write to FILE instead of standard output")
    export.add_argument("--thread", metavar="NAME", help="only the threads with this name or thread id")
    export.set_defaults(handler=_export)

    view = commands.add_parser(
        "view", help="look at traces in the browser",
        description="Serve the traces of the index on 127.0.0.1 and open them in the browser.",
        epilog=_VIEW_EXAMPLES, formatter_class=raw,
    )
    view.add_argument("trace_id", metavar="TRACE_ID", nargs="?", help="open this trace (or a unique beginning of its id)")
    view.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    view.add_argument("--no-browser", action="store_true", help="only print the address, do not open a browser")
    view.set_defaults(handler=_view)

    recover = commands.add_parser(
        "recover", help="list the unfinished trace files (of killed recordings), or print what one holds",
        description="List the unfinished trace files of recordings still running or killed, or print what one "
        "holds.",
        epilog=_RECOVER_EXAMPLES, formatter_class=raw,
    )
    recover.add_argument("file", metavar="FILE", nargs="?", type=Path, help="an unfinished trace file")
    recover.add_argument("--full", action="store_true", help="print values in full instead of cutting them short")
    recover.add_argument("--locals", action="store_true", help="also print the local variables at each exit")
    recover.set_defaults(handler=_recover)
    return parser


# ---------------------------------------------------------------------------
# vemo run


def _run(options: argparse.Namespace) -> int:
    started_at = time.time()
    program = _program(options)
    project_dir = find_project_dir()
    db_path = _db_path(options)
    config = _load_config(project_dir)
    if options.line_events:
        config = {**config, "line_events": True}
    if config.get("line_events") is True and (options.backend or config.get("backend")) == "profile":
        _note("the profile back end records no assignments (line_events)")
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
        config,
        db_path=db_path,
        name=options.name,
        source="vemo run",
        keep_armed=False,
        subprocesses=options.subprocesses,
        backend=options.backend,
        one_trace_per_test=options.trace_per_test,
    )
    unavailable: str | None = None
    try:
        recording.__enter__()
    except ToolIdTaken as error:
        # Another tool holds sys.monitoring's tool id: the profile hook
        # records the same program.
        _note(f"sys.monitoring tool id 3 is in use by {error.holder!r}; recording with the profile back end")
        if config.get("line_events") is True:
            _note("the profile back end records no assignments (line_events)")
        recording = Recording(
            config,
            db_path=db_path,
            name=options.name,
            source="vemo run",
            keep_armed=False,
            subprocesses=options.subprocesses,
            backend="profile",
            one_trace_per_test=options.trace_per_test,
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

    # A program that ends through os._exit skips everything below: its
    # trace is saved on the way out.
    subprocesses.save_at_os_exit(_announce_saved)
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
        with Progress("saving the trace", background=True):
            trace_id = recording.finish(save=outcome.started)
        if not signals.saving:  # else the signal's saver announces it
            if options.trace_per_test:
                _announce_test_traces(db_path, started_at)
            _announce_saved(trace_id, _trace_summary(db_path, trace_id))
            if recording.subprocesses and trace_id:
                _announce_children(db_path, trace_id)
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


def _announce_saved(trace_id: str | None, summary: str | None = None) -> None:
    if trace_id:
        what = f" ({summary})" if summary else ""
        print(f"vemo: saved trace {trace_id}{what}; see it with: vemo show {trace_id}", file=sys.stderr)


def _announce_test_traces(db_path: Path, started_at: float) -> None:
    """Say how many traces this run saved while it ran (one per test, and
    those of what ran before and between the tests), and how to list them."""
    try:
        traces = trace_db.list_traces(db_path)
    except OSError:
        return
    saved = [info for info in traces if info.pid == os.getpid() and info.created_at >= started_at - 1]
    if saved:
        print(f"vemo: saved {len(saved):,} trace(s), one per test; list them with: vemo traces", file=sys.stderr)


def _trace_summary(db_path: Path, trace_id: str | None) -> str | None:
    """Calls, threads and size of a saved trace, for the line that announces
    it; None when the trace cannot be read (the line then goes without)."""
    from .trace import TraceFormatError, count_calls, open_trace

    if trace_id is None:
        return None
    try:
        info = trace_db.get_trace(db_path, trace_id)
        with Progress("counting the calls"), open_trace(info.path, allow_damaged=True) as trace:
            calls = count_calls(trace)
            threads = len(trace.threads)
    except (LookupError, OSError, TraceFormatError):
        return None
    return (
        f"{calls:,} call{'' if calls == 1 else 's'}, {threads} thread{'' if threads == 1 else 's'}, "
        f"{_size_text(info.size)}"
    )


def _announce_children(db_path: Path, trace_id: str) -> None:
    """Say how many child processes saved traces linked to ``trace_id`` (by
    the time the program ended)."""
    try:
        count = sum(1 for info in trace_db.list_traces(db_path) if info.parent_trace_id == trace_id)
    except OSError:
        return
    if count:
        print(
            f"vemo: saved {count} trace(s) of child processes of {trace_id}; list them with: vemo traces",
            file=sys.stderr,
        )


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
    if options.limit is not None and options.limit < 0:
        raise CommandError(f"--limit must be 0 or more, not {options.limit}", EXIT_USAGE)
    db_path = _db_path(options)
    traces = _indexed_traces(db_path)
    if options.limit is not None:
        traces = traces[-options.limit :] if options.limit else []
    _mention_unfinished(db_path)
    if not traces:
        print(f"No traces in {db_path}.")
        return 0
    missing = [info for info in traces if not info.path.exists()]
    rows = [[title for title, _cell in TRACE_COLUMNS]]
    rows.extend([cell(info) for _title, cell in TRACE_COLUMNS] for info in traces)
    _print_table(rows)
    if missing:
        _note(
            f"{len(missing)} trace(s) marked missing have lost their file; remove them from the index with: "
            "vemo prune --missing"
        )
    return 0


def _indexed_traces(db_path: Path) -> list[trace_db.TraceInfo]:
    """Every indexed trace, oldest first, after indexing the trace files
    the index lacks."""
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
    return traces


def _size_cell(info: trace_db.TraceInfo) -> str:
    return _size_text(info.size) if info.path.exists() else "missing"


def _command_cell(info: trace_db.TraceInfo, width: int = 40) -> str:
    text = " ".join(info.command_line)
    return text if len(text) <= width else text[: width - 3] + "..."


# The columns of `vemo traces`: a title and the cell of a trace. The last
# column is not padded.
TRACE_COLUMNS: list[tuple[str, Callable[[trace_db.TraceInfo], str]]] = [
    ("ID", lambda info: info.id),
    ("TIME", lambda info: info.created.strftime("%Y-%m-%d %H:%M:%S")),
    ("SIZE", _size_cell),
    ("SOURCE", lambda info: info.source or ""),
    ("COMMAND", _command_cell),
    ("NAME", lambda info: (info.name or "") + _child_suffix(info) + _part_suffix(info)),
]


def _print_table(rows: list[list[str]]) -> None:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        print(("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1]).rstrip())


# ---------------------------------------------------------------------------
# vemo rm, vemo prune


def _rm(options: argparse.Namespace) -> int:
    db_path = _db_path(options)
    # Every id is looked up before anything is removed: one that is unknown
    # or ambiguous removes nothing.
    chosen: dict[str, trace_db.TraceInfo] = {}
    for trace_id in options.trace_ids:
        info = _find_trace(db_path, trace_id)
        chosen[info.id] = info
    _remove(db_path, list(chosen.values()), dry_run=False)
    return 0


_DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_SIZE_UNITS = {"": 1, "b": 1, "k": 1024, "kb": 1024, "kib": 1024, "m": 1024**2, "mb": 1024**2, "mib": 1024**2,
               "g": 1024**3, "gb": 1024**3, "gib": 1024**3, "t": 1024**4, "tb": 1024**4, "tib": 1024**4}


def _duration_arg(text: str) -> float:
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not a duration such as 7d, 12h, 30m or 2w")
    return float(match.group(1)) * _DURATION_UNITS[match.group(2)]


def _size_arg(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", text)
    if match is None or match.group(2).lower() not in _SIZE_UNITS:
        raise argparse.ArgumentTypeError(f"{text!r} is not a size such as 500M or 1G")
    return int(float(match.group(1)) * _SIZE_UNITS[match.group(2).lower()])


def _count_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of traces (0 or more)")
    return value


def _prune(options: argparse.Namespace) -> int:
    if options.keep is None and options.older_than is None and options.max_size is None and not options.missing:
        raise CommandError(
            "say what to remove: --keep N, --older-than AGE, --max-size SIZE or --missing", EXIT_USAGE
        )
    db_path = _db_path(options)
    traces = _indexed_traces(db_path)  # oldest first
    doomed: dict[str, trace_db.TraceInfo] = {}
    if options.keep is not None:
        for info in traces[: max(len(traces) - options.keep, 0)]:
            doomed[info.id] = info
    if options.older_than is not None:
        cutoff = time.time() - options.older_than
        for info in traces:
            if info.created_at < cutoff:
                doomed[info.id] = info
    if options.missing:
        for info in traces:
            if not info.path.exists():
                doomed[info.id] = info
    if options.max_size is not None:
        total = sum(info.size for info in traces if info.id not in doomed and info.path.exists())
        for info in traces:
            if total <= options.max_size:
                break
            if info.id not in doomed:
                doomed[info.id] = info
                if info.path.exists():
                    total -= info.size
    removing = [info for info in traces if info.id in doomed]
    if not options.dry_run:
        try:
            trace_db.remove_leftovers(db_path)
        except OSError as error:
            _warn(f"could not clean up {raw_dir(db_path)}: {_os_error_text(error)}")
    _remove(db_path, removing, dry_run=options.dry_run)
    return 0


def _remove(db_path: Path, traces: list[trace_db.TraceInfo], *, dry_run: bool) -> None:
    freed = 0
    removed = 0
    for info in traces:
        if dry_run:
            print(f"would remove {info.id}  {_size_cell(info)}")
            freed += info.size if info.path.exists() else 0
            removed += 1
            continue
        try:
            had_file = trace_db.remove_trace(db_path, info.id)
        except trace_db.UnknownTraceError:
            continue  # removed meanwhile
        except OSError as error:
            raise CommandError(
                f"could not remove trace {info.id}: {_os_error_text(error)} "
                f"({removed} trace(s) removed before it)"
            ) from None
        removed += 1
        freed += info.size if had_file else 0
        print(f"removed {info.id}" + ("" if had_file else " (its file was already missing)"))
    if dry_run:
        print(f"{removed} trace(s) would be removed, freeing {_size_text(freed)}")
    else:
        print(f"{removed} trace(s) removed, {_size_text(freed)} freed")


def _child_suffix(info: trace_db.TraceInfo) -> str:
    """How the list shows the trace of a child process."""
    if info.parent_trace_id is None:
        return ""
    process = f"process {info.pid}, " if info.pid is not None else ""
    return f"{' ' if info.name else ''}({process}child of {info.parent_trace_id})"


def _part_suffix(info: trace_db.TraceInfo) -> str:
    """How the list shows a trace cut out of another (a flushed subtree)."""
    if not info.root_trace_id or info.root_trace_id == info.id:
        return ""
    return f"{' ' if info.name or info.parent_trace_id else ''}(part of {info.root_trace_id})"


# ---------------------------------------------------------------------------
# vemo show


def _trace_id_argument(parser: argparse.ArgumentParser) -> None:
    """The optional TRACE_ID of the commands that read one trace."""
    parser.add_argument(
        "trace_id", metavar="TRACE_ID", nargs="?", help="a trace id (or a unique beginning of one); default: the newest"
    )


def _open_trace(info: trace_db.TraceInfo) -> Any:
    """The indexed trace opened for reading chunk by chunk (damaged chunks
    reported in place); a missing or unreadable file is a CommandError."""
    from .trace import TraceFormatError, open_trace

    try:
        return open_trace(info.path, allow_damaged=True)
    except FileNotFoundError:
        raise CommandError(f"the file of trace {info.id} is missing: {info.path}") from None
    except OSError as error:
        raise CommandError(_os_error_text(error)) from None
    except TraceFormatError as error:
        raise CommandError(f"cannot read trace {info.id}: {info.path}: {error}") from None


def _chosen_threads(trace: Any, info: trace_db.TraceInfo, name: str | None) -> list[Any]:
    """The trace's threads, or those called ``name`` (a CommandError naming
    the trace's threads when none is)."""
    threads = list(trace.threads)
    if name is not None:
        threads = [t for t in threads if name in _thread_names(t.info or {})]
        if not threads:
            known = ", ".join(sorted({n for t in trace.threads for n in _thread_names(t.info or {})}))
            raise CommandError(f"trace {info.id} has no thread named {name!r} (its threads: {known or 'none'})")
    return threads


def _show(options: argparse.Namespace) -> int:
    from .calltree import ShowOptions
    from .trace import TraceFormatError

    show_options = _show_options(options)
    db_path = _db_path(options)
    info = _find_trace(db_path, options.trace_id)
    trace = _open_trace(info)

    with trace:
        threads = _chosen_threads(trace, info, options.thread)
        out = sys.stdout
        for line in _trace_heading(info):
            out.write(line + "\n")
        try:
            for thread in threads:
                out.write("\n")
                with Progress(also_terminal=out) as progress:
                    written = [0]
                    for line in _thread_lines(thread, show_options, progress, written):
                        if progress.shown:
                            progress.clear()
                        out.write(line + "\n")
                        written[0] += 1
        except TraceFormatError as error:
            raise CommandError(f"cannot read trace {info.id}: {info.path}: {error}") from None
        if not threads:
            out.write("\n(no threads)\n")
        return _report_integrity(trace, info.path)


def _thread_lines(thread: Any, show_options: Any, progress: Progress, written: list[int]) -> Any:
    """The lines of one thread of an open trace, read chunk by chunk; while
    no line comes out for a second, ``progress`` says how far the reading
    is (``written`` counts the lines printed)."""
    from .calltree import stream_thread
    from .trace import DamagedChunk

    name = (thread.info or {}).get("name") or thread.thread_id or f"thread token {thread.token}"
    spans = thread.chunk_count

    def items() -> Any:
        seen = 0
        for number, piece in enumerate(thread.chunks(), start=1):
            if written[0] != seen:
                seen = written[0]
                progress.restart()
            else:
                progress.update(f"reading {name}: {number * 100 // max(spans, 1)}% of its chunks")
            if isinstance(piece, DamagedChunk):
                yield piece
            else:
                yield from piece

    return stream_thread(thread.info or {}, items(), show_options)


def _show_options(options: argparse.Namespace) -> Any:
    from .calltree import ShowOptions

    if options.depth is not None and options.depth < 1:
        raise CommandError(f"--depth must be 1 or more, not {options.depth}", EXIT_USAGE)
    function = None
    if options.function is not None:
        try:
            function = re.compile(options.function)
        except re.error as error:
            raise CommandError(f"--function {options.function!r} is not a valid pattern: {error}", EXIT_USAGE) from None
    if options.grep is not None and not options.grep:
        raise CommandError("--grep needs a text to look for", EXIT_USAGE)
    if options.grep is not None and options.no_values:
        raise CommandError("--grep looks in value texts, which --no-values leaves out", EXIT_USAGE)
    return ShowOptions(
        width=None if options.full else 60,
        locals_=options.locals,
        values=not options.no_values,
        depth=options.depth,
        collapse=not options.all,
        function=function,
        grep=options.grep,
    )


def _find_trace(db_path: Path, trace_id: str | None) -> trace_db.TraceInfo:
    """The indexed trace ``trace_id`` (or a unique beginning of one); the
    newest trace when it is None."""
    try:
        if trace_id is None:
            traces = trace_db.list_traces(db_path)
            if not traces:
                raise CommandError(f"no traces in {db_path} yet; record one with: vemo run SCRIPT")
            return traces[-1]
        return trace_db.get_trace(db_path, trace_id)
    except trace_db.UnknownTraceError as error:
        raise CommandError(str(error.args[0])) from None
    except trace_db.TraceIndexError as error:
        raise CommandError(str(error)) from None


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
    if info.parent_trace_id:
        lines.append(f"  process {info.pid}, started by the process of trace {info.parent_trace_id}")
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
# vemo view


def _view(options: argparse.Namespace) -> int:
    import webbrowser
    from urllib.parse import quote

    from .view import ViewServer

    if not 0 <= options.port <= 65535:
        raise CommandError(f"--port must be 0 to 65535, not {options.port}", EXIT_USAGE)
    db_path = _db_path(options)
    _indexed_traces(db_path)
    address = ""
    if options.trace_id is not None:
        address = "#trace=" + quote(_find_trace(db_path, options.trace_id).id)
    try:
        server = ViewServer(db_path, port=options.port)
    except OSError as error:
        raise CommandError(f"cannot listen on 127.0.0.1:{options.port}: {_os_error_text(error)}") from None
    url = server.url + address
    print(f"vemo view: serving {db_path} at {url}", flush=True)
    print("(Ctrl-C stops it)", flush=True)
    if not options.no_browser:
        try:
            webbrowser.open(url)
        except webbrowser.Error:
            pass
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
    return 0


# ---------------------------------------------------------------------------
# vemo export


def _export(options: argparse.Namespace) -> int:
    from .export import write_chrome, write_jsonl
    from .trace import TraceFormatError

    db_path = _db_path(options)
    info = _find_trace(db_path, options.trace_id)
    trace = _open_trace(info)
    writer = write_chrome if options.format == "chrome" else write_jsonl
    with trace:
        threads = _chosen_threads(trace, info, options.thread)
        output: Path | None = options.output
        try:
            if output is None or str(output) == "-":
                with Progress(f"exporting {info.id}", also_terminal=sys.stdout):
                    writer(trace, sys.stdout, threads=threads)
            else:
                # Written beside its final name and renamed: a failed export
                # leaves no half-written file.
                partial = output.with_name(f".{output.name}.partial")
                try:
                    with open(partial, "w", encoding="utf-8") as file, Progress(f"exporting {info.id}") as progress:
                        progress.update(f"exporting {info.id} to {output}")
                        writer(trace, file, threads=threads)
                    os.replace(partial, output)
                except BaseException:
                    partial.unlink(missing_ok=True)
                    raise
                print(f"vemo: wrote {options.format} export of {info.id} to {output}", file=sys.stderr)
        except TraceFormatError as error:
            raise CommandError(f"cannot read trace {info.id}: {info.path}: {error}") from None
        except OSError as error:
            if isinstance(error, BrokenPipeError):
                raise
            raise CommandError(_os_error_text(error)) from None
        if trace.damaged:
            _error(f"{info.path} is damaged: {len(trace.damaged)} chunk(s) of frames were left out of the export")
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
    from .calltree import ShowOptions, stream_thread
    from .trace import TraceFormatError

    out = sys.stdout
    for thread in trace.threads:
        try:
            records = list(thread.frames())
        except TraceFormatError as error:
            _warn(f"cannot read the frames of thread token {thread.token}: {error}")
            continue
        out.write("\n")
        for line in stream_thread(thread.info or {}, records, ShowOptions(width=width, locals_=locals_)):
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

