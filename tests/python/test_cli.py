"""The vemo command: listing and showing traces, running programs, and its
error lines and exit statuses."""

import argparse
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from datetime import datetime
from pathlib import Path

import msgpack
import pytest

import tracebuild as tb
from vemo import db
from vemo.trace import read_trace
from vemo.version import __version__

VEMO_SCRIPT = Path(sys.executable).with_name("vemo")


def vemo(project, *args, module=True):
    command = [sys.executable, "-m", "vemo"] if module else [str(VEMO_SCRIPT)]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    return subprocess.run([*command, *args], cwd=project, env=env, capture_output=True, text=True, timeout=120)


def save(project, data, trace_id):
    db.save_v3_trace_chunks(trace_id, (data,), db_path=project / ".vemo/db.sqlite3", ignore_errors=False, timeout=5)


def one_error_line(result, code, text):
    assert result.returncode == code, result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.startswith("vemo: error: ") and text in result.stderr, result.stderr


def test_version_and_console_script(project):
    for module in (True, False):
        result = vemo(project, "--version", module=module)
        assert (result.returncode, result.stdout.strip()) == (0, f"vemo {__version__}")


def test_traces_lists_id_time_size_source_name(project):
    assert vemo(project, "traces").stdout.strip() == f"No traces in {project / '.vemo/db.sqlite3'}."
    older, data_old = tb.simple_trace(name="GET /cart 200", timestamp=1_700_000_000.0, source="pytest")
    newer, data_new = tb.simple_trace(name=None, timestamp=1_700_000_100.0, source="vemo run")
    save(project, data_new, newer)
    save(project, data_old, older)
    result = vemo(project, "traces")
    assert result.returncode == 0, result.stderr
    header, first, second = result.stdout.splitlines()
    assert header.split() == ["ID", "TIME", "SIZE", "SOURCE", "COMMAND", "NAME"]
    assert re.split(r"\s{2,}", first) == [
        older, stamp(1_700_000_000.0), f"{len(data_old) / 1024:.1f} KiB", "pytest", "app.py", "GET /cart 200"
    ]
    assert second.startswith(newer) and "vemo run" in second
    assert vemo(project, "traces", "--limit", "1").stdout.splitlines()[1].startswith(newer)
    # From a subdirectory the project's index is found.
    (project / "sub").mkdir()
    assert len(vemo(project / "sub", "traces").stdout.splitlines()) == 3


def test_traces_picks_up_files_missing_from_the_index(project):
    trace_id, data = tb.simple_trace(name="recovered")
    other, other_data = tb.simple_trace()
    save(project, other_data, other)  # creates the index
    (project / ".vemo/raw" / f"{trace_id}.vemo").write_bytes(data)
    assert "recovered" in vemo(project, "traces").stdout


def stamp(seconds):
    return datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def threaded_trace():
    trace_id = tb.new_id()
    main, gen, boom, worker = (tb.new_id("frm_") for _ in range(4))
    main_records = [
        tb.frame("call", main, "shop.main", path="shop.py:40", locals_={"argv": ["x"]}),
        tb.frame("call", gen, "shop.numbers", path="shop.py:5", locals_={"n": 2}),
        tb.frame("yield", gen, "shop.numbers", path="shop.py:6", arg=0),
        tb.frame("call", boom, "shop.Cart.total", path="shop.py:20", locals_={"self": msgpack.ExtType(0, b"<Cart>")}),
        tb.frame("unwind", boom, "shop.Cart.total", path="shop.py:22",
                 exception=msgpack.ExtType(0, b"ValueError('empty cart')")),
        tb.frame("return", main, "shop.main", path="shop.py:45", arg="x" * 200),
    ]
    worker_records = [
        tb.frame("call", worker, "shop.work", path="shop.py:30", locals_={"big": msgpack.ExtType(9, (1).to_bytes(4, "big"))}),
        tb.frame("return", worker, "shop.work", path="shop.py:31", arg=7),
    ]
    data = tb.build_container(
        trace_id,
        [(tb.thread("MainThread", 1), main_records), (tb.thread("worker-1", 2, daemon=True), worker_records)],
        values={1: msgpack.packb("shared " * 3)},
        meta=tb.metadata(trace_id, name="demo run", argv=["shop.py", "--fast"], source="vemo run"),
    )
    return trace_id, data


def test_show_prints_each_threads_call_tree(project):
    trace_id, data = threaded_trace()
    save(project, data, trace_id)
    result = vemo(project, "show", trace_id[:10])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Trace {trace_id}  demo run"
    assert "source: vemo run" in lines[1] and "command: shop.py --fast" in lines[1]
    text = result.stdout
    assert "Thread MainThread [native_1]\n" in text and "  (3 calls)\n" in text
    assert "\n  shop.main(argv=['x']) -> 'xxxx" in text
    assert "\n    shop.numbers(n=2) => yield 0  (shop.py:5" in text
    assert "\n    shop.Cart.total(self=<Cart>) !! raised ValueError('empty cart')  (shop.py:20" in text
    assert "Thread worker-1 [native_2] (daemon)\n" in text and "  (1 call)\n" in text
    assert "shop.work(big='shared shared shared ') -> 7" in text
    assert "x" * 200 not in text
    assert "x" * 200 in vemo(project, "show", "--full", trace_id).stdout
    for thread in ("worker-1", "native_2"):  # by name or by thread id
        only_worker = vemo(project, "show", trace_id, "--thread", thread).stdout
        assert "shop.work" in only_worker and "MainThread" not in only_worker


def test_show_when_the_output_pipe_closes_early(project):
    trace_id, data = threaded_trace()
    save(project, data, trace_id)
    shell = f"{sys.executable} -m vemo show {trace_id} | head -c 10 >/dev/null"
    result = subprocess.run(shell, shell=True, cwd=project, capture_output=True, text=True, timeout=60)
    assert "Traceback" not in result.stderr


def test_show_without_an_id_shows_the_newest_trace_and_traces_marks_missing_files(project):
    older, data_old = tb.simple_trace(timestamp=1_700_000_000.0)
    newer, data_new = tb.simple_trace(timestamp=1_700_000_100.0)
    save(project, data_new, newer)
    save(project, data_old, older)
    shown = vemo(project, "show")
    assert shown.returncode == 0 and shown.stdout.startswith(f"Trace {newer}\n"), shown.stderr
    (project / ".vemo/raw" / f"{older}.vemo").unlink()
    listed = vemo(project, "traces")
    assert listed.returncode == 0, listed.stderr
    rows = {line.split()[0]: re.split(r"\s{2,}", line) for line in listed.stdout.splitlines()[1:]}
    assert rows[older][2] == "missing" and rows[newer][2].endswith("KiB")
    assert "vemo prune --missing" in listed.stderr


def make_traces(project, ages_and_sizes):
    """Saves traces made ``age`` seconds ago with about ``size`` bytes of
    frames, oldest first; returns their ids."""
    made = []
    for age, size in ages_and_sizes:
        trace_id = tb.new_id()
        f = tb.new_id("frm_")
        records = [tb.frame("call", f, "m.f", locals_={"pad": "x" * size}), tb.frame("return", f, "m.f", arg=None)]
        meta = tb.metadata(trace_id, timestamp=time.time() - age)
        save(project, tb.build_container(trace_id, [(tb.thread(), records)], meta=meta), trace_id)
        made.append(trace_id)
    return made


def files_and_rows(project):
    raw = project / ".vemo/raw"
    files = {p.name.split(".")[0] for p in raw.iterdir()}
    rows = {info.id for info in db.list_traces(project / ".vemo/db.sqlite3")}
    return files, rows


DAY = 86400


@pytest.mark.parametrize(
    "args,removed",
    [
        (["rm", "{0}", "{2}"], [0, 2]),
        (["rm", "{1}", "{1}"], [1]),
        (["prune", "--keep", "2"], [0, 1]),
        (["prune", "--keep", "0"], [0, 1, 2, 3]),
        (["prune", "--older-than", "7d"], [0, 1]),
        (["prune", "--older-than", "12h"], [0, 1, 2]),
        (["prune", "--max-size", "25K"], [0, 1]),
        (["prune", "--older-than", "7d", "--keep", "1"], [0, 1, 2]),
        (["prune", "--max-size", "1G"], []),
        (["prune", "--keep", "1", "--dry-run"], []),
    ],
)
def test_rm_and_prune_remove_files_and_rows_together(project, args, removed):
    ids = make_traces(project, [(30 * DAY, 10_000), (8 * DAY, 10_000), (DAY, 10_000), (60, 10_000)])
    args = [a.format(*ids) for a in args]
    result = vemo(project, *args)
    assert result.returncode == 0, result.stderr
    kept = {trace_id for i, trace_id in enumerate(ids) if i not in removed}
    # No file without a row, no row without a file, checksum files included.
    assert files_and_rows(project) == (kept, kept)
    for i in removed:
        assert f"removed {ids[i]}" in result.stdout
    assert result.stdout.splitlines()[-1].startswith(f"{len(removed)} trace(s)" if "--dry-run" not in args else "3 trace")


def test_prune_missing_and_leftovers_of_an_interrupted_removal(project):
    gone, half, kept = make_traces(project, [(60, 10), (60, 10), (60, 10)])
    raw = project / ".vemo/raw"
    (raw / f"{gone}.vemo").unlink()
    # A removal that was killed after renaming the file aside, and a
    # checksum file whose container is gone.
    (raw / f"{half}.vemo").rename(raw / f".{half}.vemo.removing")
    result = vemo(project, "prune", "--missing")
    assert result.returncode == 0, result.stderr
    assert files_and_rows(project) == ({kept}, {kept})
    assert sorted(p.name for p in raw.iterdir()) == [f"{kept}.vemo", f"{kept}.vemo.sums"]


@pytest.mark.parametrize(
    "setup,args,code,text",
    [
        (None, ["show", "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"], 1, "no trace trc_01HZZZZZZZZZZZZZZZZZZZZZZZ in "),
        ("garbage-db", ["traces"], 1, "cannot read the trace index"),
        ("garbage-db", ["show", "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"], 1, "cannot read the trace index"),
        ("missing-file", ["show", "{id}"], 1, "the file of trace {id} is missing"),
        ("damaged-file", ["show", "{id}"], 1, "cannot read trace {id}: "),
        ("saved", ["show", "{id}", "--thread", "nosuch"], 1, "trace {id} has no thread named 'nosuch' (its threads: "),
        (None, ["show"], 1, "no traces in "),
        ("two-saved", ["show", "{prefix}"], 1, "trace id prefix {prefix} is ambiguous"),
        ("saved", ["show", "--depth", "-1"], 2, "--depth must be 1 or more, not -1"),
        ("saved", ["show", "--function", "fib("], 2, "--function 'fib(' is not a valid pattern: "),
        ("saved", ["show", "--grep", "x", "--no-values"], 2, "--grep looks in value texts"),
        ("saved", ["rm", "{id}", "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"], 1, "no trace trc_01HZZZZZZZZZZZZZZZZZZZZZZZ in "),
        ("saved", ["prune"], 2, "say what to remove: --keep N, --older-than AGE, --max-size SIZE or --missing"),
        ("saved", ["prune", "--older-than", "7 days"], 2, "'7 days' is not a duration such as 7d"),
        ("saved", ["prune", "--max-size", "1Q"], 2, "'1Q' is not a size such as 500M or 1G"),
        ("saved", ["prune", "--keep", "-1"], 2, "'-1' is not a number of traces"),
        (None, ["recover", "missing.vemo"], 1, "no such file: missing.vemo"),
        (None, ["recover", "prog.py"], 1, "cannot recover prog.py: not a Vemo trace"),
        (None, ["run", "missing.py"], 2, "can't open file 'missing.py': [Errno 2] No such file or directory"),
        (None, ["run", "-m", "no_such_module_here"], 1, "No module named no_such_module_here"),
        (None, ["run", "-m", "no_such_pkg.sub"], 1, "No module named 'no_such_pkg'"),
        (None, ["run"], 2, "nothing to run"),
        (None, ["run", "--bogus", "x.py"], 2, "unknown option for run: --bogus"),
        ("bad-config", ["run", "prog.py"], 1, "config.toml: max_value_mb: must be a non-negative number"),
        ("broken-toml", ["run", "prog.py"], 1, "config.toml: not valid TOML"),
    ],
)
def test_errors_are_one_line_and_a_nonzero_status(project, setup, args, code, text):
    trace_id, data = tb.simple_trace()
    if setup == "garbage-db":
        (project / ".vemo/db.sqlite3").write_bytes(b"garbage" * 1000)
    elif setup in ("missing-file", "damaged-file", "saved", "two-saved"):
        save(project, data, trace_id)
        if setup == "two-saved":
            other_id, other = tb.simple_trace()
            save(project, other, other_id)
        path = project / ".vemo/raw" / f"{trace_id}.vemo"
        if setup == "missing-file":
            path.unlink()
        elif setup == "damaged-file":
            path.write_bytes(data[:-40])
    elif setup == "bad-config":
        (project / ".vemo/config.toml").write_text("max_value_mb = 'big'\n")
    elif setup == "broken-toml":
        (project / ".vemo/config.toml").write_text("max_value_mb = \n")
    (project / "prog.py").write_text("print('ran')\n")
    args = [a.format(id=trace_id, prefix=trace_id[:10]) for a in args]
    raw = project / ".vemo/raw"
    before = sorted(p.name for p in raw.iterdir()) if raw.exists() else None
    result = vemo(project, *args)
    one_error_line(result, code, text.format(id=trace_id, prefix=trace_id[:10]))
    assert "ran" not in result.stdout
    if setup in ("saved", "two-saved"):  # nothing removed, nothing added
        assert sorted(p.name for p in raw.iterdir()) == before
        assert len(db.list_traces(project / ".vemo/db.sqlite3")) == (2 if setup == "two-saved" else 1)


# What a program sees of itself and of the interpreter: it must see the same
# under `vemo run` as under `python`.
ENVCHECK = textwrap.dedent(
    """
    import atexit, os, sys, threading, time
    loader = globals().get("__loader__")
    print("file", globals().get("__file__"), repr(os.path.dirname(__file__)))
    print("loader", type(loader).__name__, getattr(loader, "name", None), getattr(loader, "path", None))
    print("spec", None if __spec__ is None else (__spec__.name, __spec__.origin, __spec__.parent))
    print("package", __package__, "cached", globals().get("__cached__"), "doc", __doc__)
    print("names", sorted(globals()))
    print("argv", sys.argv)
    print("path0", sys.path[0])
    print("main", sys.modules["__main__"].__dict__ is globals(), type(__builtins__).__name__)
    atexit.register(lambda: print("atexit", sys.argv, "__file__" in globals(), flush=True))
    def late():
        time.sleep(0.2)
        print("thread done")
    threading.Thread(target=late).start()
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "exit":
        sys.exit(3)
    if mode == "message":
        sys.exit("goodbye")
    if mode == "raise":
        def inner():
            raise ValueError("boom")
        inner()
    if mode == "interrupt":
        raise KeyboardInterrupt
    """
)

SAVED = re.compile(
    r"^vemo: saved trace (trc_\w{26})(?: \(([\d,]+) calls?, (\d+) threads?, [\d.]+ (?:B|KiB|MiB|GiB)\))?; "
    r"see it with: vemo show \1\n",
    re.M,
)


def program_tree(project):
    for directory in ("tools", "pkg"):
        (project / directory).mkdir()
        (project / directory / "envcheck.py").write_text(ENVCHECK)
        (project / directory / "broken.py").write_text("print('ran')\ndef (\n")
    (project / "pkg" / "__init__.py").write_text("")
    (project / "tools" / "__main__.py").write_text(ENVCHECK)


@pytest.mark.parametrize(
    "options,words",
    [
        ([], ["tools/envcheck.py"]),
        (["--name", "n"], ["tools/envcheck.py", "exit", "--flag", "-m", "x", "--name", "y", "-h"]),
        ([], ["tools/envcheck.py", "message"]),
        ([], ["tools/envcheck.py", "raise"]),
        ([], ["tools/envcheck.py", "interrupt"]),
        ([], ["tools", "exit"]),
        ([], ["-m", "pkg.envcheck", "raise", "--name", "x"]),
        (["--name=n"], ["-mpkg.envcheck", "interrupt", "-m"]),
        ([], ["-m", "pkg.envcheck", "message"]),
        ([], ["tools/broken.py"]),
        ([], ["-m", "pkg.broken"]),
    ],
)
def test_run_gives_the_program_what_python_gives(project, options, words):
    program_tree(project)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    plain = subprocess.run([sys.executable, *words], cwd=project, env=env, capture_output=True, text=True, timeout=120)
    result = vemo(project, "run", *options, *words, module=False)
    # The same output, status and traceback; Vemo adds one line at the end
    # when it saved a trace.
    saved = SAVED.search(result.stderr)
    assert (result.returncode, result.stdout) == (plain.returncode, plain.stdout), result.stderr
    assert SAVED.sub("", result.stderr) == plain.stderr
    traces = [info.id for info in db.list_traces(project / ".vemo/db.sqlite3")]
    if "broken" in words[-1]:
        # A program that does not compile leaves no trace.
        assert saved is None and traces == [] and "SyntaxError" in plain.stderr
        assert [p for p in (project / ".vemo").rglob("*") if p.is_file() and "db.sqlite3" not in p.name] == []
    else:
        assert saved and result.stderr.endswith(saved.group(0)) and traces == [saved.group(1)]
        assert "thread done" in plain.stdout
        # The line counts the trace's calls and threads.
        trace = read_trace(db.get_trace(project / ".vemo/db.sqlite3", saved.group(1)).path)
        calls = sum(1 for _t, f in trace.frames() if f.get("type") == "frame" and f["event"] == "call")
        assert (int(saved.group(2).replace(",", "")), int(saved.group(3))) == (calls, len(trace.threads))


SLEEPER = textwrap.dedent(
    """
    import signal, sys, time
    if sys.argv[1] == "own":
        def handler(signum, frame):
            print("handled", signum, flush=True)
            sys.exit(0)
        signal.signal(signal.SIGTERM, handler)
    def nap(seconds):
        print("ready", flush=True)
        time.sleep(seconds)
    nap(float(sys.argv[2]))
    print("woke", flush=True)
    """
)


@pytest.mark.parametrize(
    "signum,args,ignore_hup",
    [
        (signal.SIGTERM, ["plain", "60"], False),
        (signal.SIGHUP, ["plain", "60"], False),
        (signal.SIGTERM, ["own", "60"], False),
        (signal.SIGHUP, ["plain", "1"], True),
    ],
)
def test_termination_signals_save_the_trace_and_end_as_without_vemo(project, signum, args, ignore_hup):
    (project / "sleeper.py").write_text(SLEEPER)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}

    def run(command):
        process = subprocess.Popen(
            [*command, "sleeper.py", *args], cwd=project, env=env, text=True,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=(lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if ignore_hup else None,
        )
        assert process.stdout.readline() == "ready\n"
        process.send_signal(signum)
        out, err = process.communicate(timeout=120)
        return process.returncode, "ready\n" + out, err

    plain = run([sys.executable])
    code, out, err = run([str(VEMO_SCRIPT), "run"])
    assert (code, out) == plain[:2], err
    assert SAVED.sub("", err) == plain[2]
    # The trace holds what ran up to the signal.
    trace_id = SAVED.search(err).group(1)
    [info] = db.list_traces(project / ".vemo/db.sqlite3")
    assert info.id == trace_id
    calls = [f["co_name"] for _t, f in read_trace(info.path).frames() if f["event"] == "call"]
    assert "nap" in calls


def test_run_warns_about_an_unknown_config_key(project):
    (project / ".vemo/config.toml").write_text("max_valu_mb = 1\n")
    (project / "prog.py").write_text("print('ran')\n")
    result = vemo(project, "run", "prog.py")
    assert (result.returncode, result.stdout) == (0, "ran\n"), result.stderr
    config = project / ".vemo" / "config.toml"
    warning = f"vemo: warning: {config}: unknown key max_valu_mb is ignored (did you mean max_value_mb?)\n"
    assert result.stderr.startswith(warning) and SAVED.search(result.stderr)


def test_example_program_runs_under_vemo_run(project):
    example = Path(__file__).resolve().parents[2] / "examples" / "bookshop.py"
    result = vemo(project, "run", str(example))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "order 1: 19.98 packed",
        "order 2: 14.49 packed",
        "order 3: 4.50 refused (Emma: wanted 1, have 0)",
        "left on the shelves: {'Dune': 0, 'Emma': 0}",
    ]


def test_every_option_of_every_command_has_an_example():
    from vemo.cli import _parser

    parser = _parser()
    [commands] = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    for name, command in [("vemo", parser), *commands.choices.items()]:
        examples = [line.split("  ", 2)[1] for line in (command.epilog or "").splitlines() if line.startswith("  vemo")]
        assert examples, name
        for action in command._actions:
            if not action.option_strings or action.option_strings == ["-h", "--help"]:
                continue
            assert action.help, (name, action.option_strings)
            used = [o for o in action.option_strings if any(f" {o}" in example for example in examples)]
            assert used, f"vemo {name}: no example uses {action.option_strings}"
        result = vemo(Path("."), *([name] if name != "vemo" else []), "--help")
        assert result.returncode == 0 and "examples:" in result.stdout, result.stderr


ASSIGNING = """\
def price(count):
    total = count * 3
    total -= 1
    return total

def main():
    items = [price(n) for n in (1, 2)]
    return items

main()
"""


@pytest.mark.parametrize("how", ["option", "config"])
def test_run_records_assignments_and_show_prints_them_under_their_call(project, how):
    (project / "shop.py").write_text(ASSIGNING)
    if how == "config":
        (project / ".vemo/config.toml").write_text("line_events = true\n")
    result = vemo(project, "run", *(["--line-events"] if how == "option" else []), "shop.py")
    assert result.returncode == 0, result.stderr
    trace_id = SAVED.search(result.stderr).group(1)
    shown = vemo(project, "show", trace_id).stdout
    lines = [line for line in shown.splitlines() if line.strip()]
    main_call = next(i for i, line in enumerate(lines) if "__main__.main()" in line)
    first_price = next(i for i, line in enumerate(lines) if "__main__.price(count=1) -> 2" in line)
    depth = len(lines[first_price]) - len(lines[first_price].lstrip())
    assert lines[main_call + 1].strip() == "n = 1  (shop.py:7)"
    assert lines[first_price + 1 : first_price + 3] == [
        " " * (depth + 2) + "total = 3  (shop.py:2)",
        " " * (depth + 2) + "total = 2  (shop.py:3)",
    ]
    assert any(line.strip() == "items = [2, 5]  (shop.py:7)" for line in lines)
    # The other readers take the records as they are.
    jsonl = vemo(project, "export", "--format", "jsonl", trace_id)
    assert jsonl.returncode == 0 and '"assign": ["items", [2, 5]]' in jsonl.stdout
    assert vemo(project, "export", trace_id).returncode == 0
    plain = vemo(project, "run", "shop.py") if how == "option" else None
    if plain is not None:
        plain_id = SAVED.search(plain.stderr).group(1)
        assert " = " not in vemo(project, "show", plain_id).stdout
