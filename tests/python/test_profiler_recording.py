"""The profile-hook back end: the same programs recorded by both back ends
give the same records, registration checks its host object, an interrupt
from a repr reaches the program, and stopping removes the hook everywhere."""

from __future__ import annotations

import re
import subprocess
import sys
import threading
from typing import Any

import pytest

import vemo
from vemo import _vemo, db, profiling
from vemo.trace import read_trace

PROGRAM = '''
import asyncio
import threading

def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)

def counter(start):
    seen = []
    value = start
    while True:
        try:
            got = yield value
        except KeyError as error:
            seen.append(str(error))
            got = 100
        if got is None:
            return seen
        value += got

def drive_counter():
    gen = counter(1)
    first = next(gen)
    second = gen.send(5)
    third = gen.throw(KeyError("k"))
    try:
        gen.send(None)
    except StopIteration as stop:
        return [first, second, third, stop.value]

async def fetch(key):
    await asyncio.sleep(0)
    return key * 2

async def gather():
    parts = await asyncio.gather(fetch(1), fetch(2))
    return sum(parts)

def fails(x):
    raise ValueError(f"bad {x}")

def catches():
    try:
        fails(1)
    except ValueError as error:
        return str(error)

def escapes():
    return fails(2)

def make_class():
    class Point:
        dims = 2
        def norm(self):
            return self.dims
    return Point().norm()

def in_thread(out):
    out.append(fact(3))

def in_worker(out):
    from vemo import _vemo
    _vemo.set_current_thread_vemo_worker(True)
    try:
        out.append(fact(4))
    finally:
        _vemo.set_current_thread_vemo_worker(False)

def main():
    out = [fact(4), drive_counter(), asyncio.run(gather()), catches(), make_class()]
    try:
        escapes()
    except ValueError:
        out.append("escaped")
    for target in (in_thread, in_worker):
        thread = threading.Thread(target=target, args=(out,))
        thread.start()
        thread.join()
    return out
'''

APP_FILE = "/srv/app/program.py"
LIBRARY_FILE = "/usr/lib/python3.12/site-packages/somelib/mod.py"


def in_program(frame) -> bool:
    # Paths are recorded relative to the working directory.
    return "srv/app/program.py:" in frame["path"]

# Where the back ends see a program differently: the profile hook reports
# only calls and returns, so the monitor's finer events map onto them.
#
#   monitor event   profile event   what the profile record carries
#   call            call            "arg": nil
#   return          return          "arg": the returned value
#   resume          call            "arg": nil (a new stretch, a new frame id)
#   yield           return          "arg": the yielded value
#   throw           call            "arg": the thrown exception on 3.12 (what
#                                   its hook passes), nil on 3.13
#   unwind          return          "arg": nil, not the exception that leaves
#   (C calls)       (C calls)       no record from either
THROW_PASSED = sys.version_info < (3, 13)

AS_PROFILED = {
    "call": "call",
    "return": "return",
    "resume": "call",
    "yield": "return",
    "throw": "call",
    "unwind": "return",
}


def program() -> dict[str, Any]:
    namespace: dict[str, Any] = {"__name__": "program"}
    exec(compile(PROGRAM, APP_FILE, "exec"), namespace)
    return namespace


def record(db_path, backend: str, work) -> Any:
    with vemo.enabled(config={}, db_path=db_path, backend=backend) as recording:
        result = work()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    return result, trace


RUN_SPECIFIC = re.compile(r"0x[0-9a-f]+|Thread-\d+|stopped \d+")


def comparable(trace, *, profiled: bool) -> list[list[tuple[str, str, str]]]:
    """Each thread's records of the program, in order, without ids and
    timestamps: a call site names the position of its caller's first record;
    monitor records are mapped onto the profile events."""
    threads = []
    for thread in trace.threads:
        rows = []
        first_of: dict[str, int] = {}
        for frame in thread.frames():
            if not in_program(frame):
                continue
            first_of.setdefault(frame["frame_id"], len(rows))
            if profiled:
                assert set(frame) >= {"arg"} and "exception" not in frame
                event, arg = frame["event"], frame["arg"]
            else:
                event = AS_PROFILED[frame["event"]]
                if frame["event"] == "throw":
                    arg = frame["exception"] if THROW_PASSED else None
                else:
                    arg = None if frame["event"] == "unwind" else frame.get("arg")
            site = frame["user_code_call_site"]
            caller = None if site is None else (first_of.get(site["call_frame_id"]), site["line_number"])
            details = (frame["qualname"], frame["path"], arg, frame["locals"], caller)
            # Reprs naming addresses and thread numbers differ from run to run.
            rows.append((event, frame["co_name"], RUN_SPECIFIC.sub("?", repr(details))))
        if rows:
            threads.append(rows)
    return threads


def test_both_back_ends_record_the_same_program_alike(tool, tmp_path):
    app = program()
    db_path = tmp_path / "db.sqlite3"
    monitored_result, monitored = record(db_path, "monitor", app["main"])
    profiled_result, profiled = record(db_path, "profile", app["main"])
    assert monitored_result == profiled_result == [24, [1, 6, 106, ["'k'"]], 6, "bad 1", 2, "escaped", 6, 24]

    # Threads are listed by their identifier text, which depends on the OS
    # thread ids of each run: compare them in the order of their records.
    expected = sorted(comparable(monitored, profiled=False))
    got = sorted(comparable(profiled, profiled=True))
    # The main thread, the thread started while recording and the worker
    # thread, which records only what ran before it was marked and after
    # it was unmarked.
    assert len(expected) == len(got) == 3
    assert got == expected
    by_first_call = {rows[0][1]: [row[:2] for row in rows] for rows in got}
    assert by_first_call["in_worker"] == [("call", "in_worker"), ("return", "in_worker")]
    events = by_first_call["main"]
    assert events[:2] == [("call", "main"), ("call", "fact")]
    assert ("call", "<lambda>") not in events
    # The generator's stretches: started, resumed by send, by throw, by the
    # last send (which returns).
    assert [e for e in events if e[1] == "counter"] == [("call", "counter"), ("return", "counter")] * 4
    assert ("call", "Point") in events and ("call", "norm") in events
    assert [e for e in events if e[1] == "fetch"] == [("call", "fetch"), ("return", "fetch")] * 4


def test_the_profile_record_differences_from_the_monitor(tool, tmp_path):
    app = program()
    db_path = tmp_path / "db.sqlite3"
    _, monitored = record(db_path, "monitor", app["drive_counter"])
    _, profiled = record(db_path, "profile", app["drive_counter"])

    def counter_events(trace):
        (thread,) = [t for t in trace.threads if any(True for _ in t.frames())]
        return [
            (f["event"], "exception" in f, f.get("arg"))
            for f in thread.frames()
            if f["co_name"] == "counter"
        ]

    assert counter_events(monitored) == [
        ("call", False, None),
        ("yield", False, 1),
        ("resume", False, None),
        ("yield", False, 6),
        ("throw", True, None),
        ("yield", False, 106),
        ("resume", False, None),
        ("return", False, ["'k'"]),
    ]
    thrown = next(f["exception"] for t in monitored.threads for f in t.frames() if f["event"] == "throw")
    assert counter_events(profiled) == [
        ("call", False, None),
        ("return", False, 1),
        ("call", False, None),
        ("return", False, 6),
        ("call", False, thrown if THROW_PASSED else None),
        ("return", False, 106),
        ("call", False, None),
        ("return", False, ["'k'"]),
    ]

    _, profiled = record(db_path, "profile", app["catches"])
    (thread,) = profiled.threads
    fails_return = [f for f in thread.frames() if f["co_name"] == "fails" and f["event"] == "return"]
    assert [f["arg"] for f in fails_return] == [None]  # left by the exception


class HostProfiler:
    """A host profiler object with the attributes registration reads."""

    def __init__(self, tmp_path, **overrides: Any) -> None:
        self.config: Any = {}
        self.trace_id = profiling.new_trace_id()
        self.db_path = str(tmp_path / "db.sqlite3")
        self.one_trace_per_test = False
        self.trace_name = None
        self.source = "tests"
        for key, value in overrides.items():
            setattr(self, key, value)

    def __call__(self, *args: Any) -> None:
        return None


@pytest.fixture
def no_profile():
    """No profile function on this thread or for new threads afterwards."""
    yield
    profiling.stop()


def without(name):
    def remove(host):
        delattr(host, name)

    return remove


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (lambda host: setattr(host, "config", ["not", "a", "dict"]), TypeError, "profiler.config must be a dict"),
        (
            lambda host: setattr(host, "config", {"flush_subtree_mb": True}),
            ValueError,
            "flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold",
        ),
        (without("trace_id"), AttributeError, "trace_id"),
        (without("db_path"), AttributeError, "db_path"),
        (without("source"), AttributeError, "source"),
        # The trace id names the trace's file: nothing else may become one.
        (lambda host: setattr(host, "trace_id", "../../escape"), ValueError, "is not a trace id"),
    ],
)
def test_a_bad_host_object_fails_registration_and_installs_nothing(tmp_path, no_profile, change, error, message):
    host = HostProfiler(tmp_path)
    change(host)
    with pytest.raises(error, match=message if error is not ValueError else None) as raised:
        _vemo.register_profiler(host)
    assert message in str(raised.value)
    assert sys.getprofile() is None
    assert not hasattr(host, "native_profiler")


def test_registration_checks_the_object_and_keeps_the_class_private(tmp_path, no_profile):
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _vemo.register_profiler(object())
    with pytest.raises(TypeError):
        _vemo.register_profiler()
    host = HostProfiler(tmp_path)
    assert _vemo.register_profiler(host) is None
    profiling.stop()
    native = host.native_profiler
    assert type(native).__name__ == "VemoProfiler" and type(native).__module__ == "vemo._vemo"
    assert not hasattr(_vemo, "VemoProfiler")
    with pytest.raises(TypeError):
        type(native)()
    assert native.trace_id == native.root_trace_id == host.trace_id
    assert native.panicked is False
    assert native.flush_subtree_bytes == 500 * 1024 * 1024  # the default
    assert native.release_repr_reuse() is None


def recorded_names(native) -> list[tuple[str, str]]:
    trace = read_trace(native.build_trace())
    return [
        (thread.thread_id, f["co_name"])
        for thread in trace.threads
        for f in thread.frames()
        if f["event"] == "call" and in_program(f)
    ]


@pytest.mark.parametrize(("threading_value", "thread_recorded"), [(None, False), (1, False), (True, True)])
def test_new_threads_are_profiled_only_when_threading_is_true(
    tmp_path, no_profile, threading_value, thread_recorded
):
    app = program()
    config = {} if threading_value is None else {"threading": threading_value}
    host = HostProfiler(tmp_path, config=config)
    _vemo.register_profiler(host)
    out: list[int] = []
    thread = threading.Thread(target=app["in_thread"], args=(out,))
    thread.start()
    thread.join()
    app["fact"](1)
    profiling.stop()
    names = recorded_names(host.native_profiler)
    main_id = f"native_{threading.get_native_id()}"
    assert (main_id, "fact") in names
    # The thread's first event only installs the profiler there.
    thread_names = [name for thread_id, name in names if thread_id == f"native_{thread.native_id}"]
    assert thread_names == (["in_thread", "fact", "fact", "fact"] if thread_recorded else [])


def test_build_trace_twice_gives_what_came_after_the_first(tmp_path, no_profile):
    app = program()
    host = HostProfiler(tmp_path)
    _vemo.register_profiler(host)
    app["fact"](2)
    first = host.native_profiler.build_trace()
    app["catches"]()
    second = host.native_profiler.build_trace()
    profiling.stop()
    assert read_trace(first).trace_id == read_trace(second).trace_id == host.trace_id
    assert {name for _, name in recorded_names(host.native_profiler)} == set()
    firsts = [f["co_name"] for t in read_trace(first).threads for f in t.frames()]
    seconds = [f["co_name"] for t in read_trace(second).threads for f in t.frames()]
    assert "fact" in firsts and "catches" not in firsts
    assert "catches" in seconds and "fact" not in seconds


def test_the_noop_profiler_runs_calls_and_records_nothing(tmp_path, no_profile):
    app = program()
    host = HostProfiler(tmp_path)
    _vemo.register_profiler(host)
    _vemo.register_noop_profiler()  # replaces the recording one on this thread
    assert app["fact"](5) == 120
    profiling.stop()
    assert recorded_names(host.native_profiler) == []


# `holds` met before (warm): its code is known, and the failing call is the
# common event's.
@pytest.mark.parametrize("warm", [False, True])
def test_keyboard_interrupt_from_a_repr_reaches_the_program_and_the_return_is_dropped(tmp_path, no_profile, warm):
    namespace: dict[str, Any] = {}
    source = (
        "class Touchy:\n"
        "    armed = True\n"
        "    def __repr__(self):\n"
        "        if Touchy.armed:\n"
        "            Touchy.armed = False\n"
        "            raise KeyboardInterrupt\n"
        "        return '<touchy>'\n"
        "def holds(value):\n"
        "    return 1\n"
        "def calls():\n"
        "    try:\n"
        "        return holds(Touchy())\n"
        "    except KeyboardInterrupt:\n"
        "        return 'interrupted'\n"
    )
    exec(compile(source, APP_FILE, "exec"), namespace)
    host = HostProfiler(tmp_path)
    _vemo.register_profiler(host)
    if warm:
        assert namespace["holds"](0) == 1
    assert namespace["calls"]() == "interrupted"
    assert namespace["holds"](2) == 1
    profiling.stop()
    (thread,) = read_trace(host.native_profiler.build_trace()).threads
    records = [(f["event"], f["co_name"]) for f in thread.frames()]
    assert records == [("call", "holds"), ("return", "holds")] * warm + [
        ("call", "calls"),
        ("return", "calls"),
        ("call", "holds"),
        ("return", "holds"),
    ]


def test_frames_entered_before_registration_return_under_fresh_ids(tmp_path, no_profile):
    # Both `starts` frames were running when the hook went in: their returns
    # are recorded all the same, each under an id of its own that no call
    # gave out (the outer one once the code is known, the common event's
    # way); the frames called afterwards keep the ids of their calls.
    namespace: dict[str, Any] = {}
    source = (
        "def leaf(n):\n"
        "    return n + 1\n"
        "def starts(register, host, depth):\n"
        "    if depth == 0:\n"
        "        register(host)\n"
        "        return leaf(1)\n"
        "    return leaf(starts(register, host, depth - 1))\n"
    )
    exec(compile(source, APP_FILE, "exec"), namespace)
    host = HostProfiler(tmp_path)
    assert namespace["starts"](_vemo.register_profiler, host, 1) == 3
    profiling.stop()
    (thread,) = read_trace(host.native_profiler.build_trace()).threads
    records = [f for f in thread.frames() if in_program(f)]
    assert [(f["event"], f["co_name"], f["arg"]) for f in records] == [
        ("call", "leaf", None),
        ("return", "leaf", 2),
        ("return", "starts", 2),
        ("call", "leaf", None),
        ("return", "leaf", 3),
        ("return", "starts", 3),
    ]
    ids = [f["frame_id"] for f in records]
    assert ids[0] == ids[1] and ids[3] == ids[4]
    assert len({ids[0], ids[2], ids[3], ids[5]}) == 4


def test_stopping_removes_the_hook_from_every_thread(tool, tmp_path):
    app = program()
    started = threading.Event()
    stopped = threading.Event()
    seen: dict[str, Any] = {}

    def worker():
        app["fact"](2)
        started.set()
        stopped.wait(10)
        seen["hook"] = sys.getprofile()
        app["fact"](3)

    with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3", backend="profile") as recording:
        thread = threading.Thread(target=worker)
        thread.start()
        assert started.wait(10)
    assert sys.getprofile() is None
    stopped.set()
    thread.join()
    assert seen["hook"] is None
    later = threading.Thread(target=lambda: seen.setdefault("later", sys.getprofile()))
    later.start()
    later.join()
    assert seen["later"] is None
    trace = read_trace(db.get_trace(tmp_path / "db.sqlite3", recording.trace_id).path)
    by_thread = {t.thread_id: [f["co_name"] for f in t.frames() if f["event"] == "call"] for t in trace.threads}
    # Only the worker's calls while recording: fact(2) and its recursion.
    assert by_thread[f"native_{thread.native_id}"] == ["worker", "fact", "fact"]


def test_a_save_that_cannot_write_warns_and_returns(tmp_path, no_profile, caplog):
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the raw directory would go")
    host = HostProfiler(tmp_path, db_path=str(blocked / "db.sqlite3"))
    app = program()
    _vemo.register_profiler(host)
    app["fact"](2)
    profiling.stop()
    with caplog.at_level("WARNING", logger="vemo"):
        assert host.native_profiler.save() is None
    assert any(r.getMessage().startswith(f"Failed to save trace {host.trace_id} to file: ") for r in caplog.records)


def test_vemo_run_falls_back_to_the_profile_hook_when_the_tool_id_is_taken(tmp_path):
    script = tmp_path / "app.py"
    script.write_text("def work(n):\n    return n + 1\nprint(work(1))\n")
    db_path = tmp_path / ".vemo" / "db.sqlite3"
    # A debugger holding the tool id, then `vemo run` in the same process.
    launcher = (
        "import sys\n"
        "sys.monitoring.use_tool_id(3, 'other-debugger')\n"
        "from vemo.cli import main\n"
        f"sys.exit(main(['--db', {str(db_path)!r}, 'run', {str(script)!r}]))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", launcher], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("2\n")
    notes = [line for line in result.stderr.splitlines() if "profile back end" in line]
    assert notes == [
        "vemo: note: sys.monitoring tool id 3 is in use by 'other-debugger'; recording with the profile back end"
    ]
    (info,) = db.list_traces(db_path)
    trace = read_trace(info.path)
    assert [f["co_name"] for t in trace.threads for f in t.frames()][:2] == ["<module>", "work"]


def test_the_configured_backend_chooses_the_profile_hook_and_a_bad_one_is_refused(tool, tmp_path):
    app = program()
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={"backend": "profile"}, db_path=db_path) as recording:
        assert sys.monitoring.get_tool(3) is None  # the monitor never claimed its tool
        app["fact"](1)
    assert type(recording).__name__ == "VemoProfiler"
    assert sys.getprofile() is None
    with pytest.raises(ValueError, match="unknown recording back end 'bogus'"):
        vemo.enabled(config={}, db_path=db_path, backend="bogus")
    with pytest.raises(ValueError, match="unknown recording back end 'bogus'"):
        with vemo.enabled(config={"backend": "bogus"}, db_path=db_path):
            pass
    assert sys.getprofile() is None and sys.monitoring.get_tool(3) is None


def test_plugins_add_the_same_records_with_both_back_ends(tool, tmp_path, monkeypatch):
    from vemo import plugins

    library: dict[str, Any] = {}
    exec(compile("def lookup(key):\n    return key * 2\n", LIBRARY_FILE, "exec"), library)
    app: dict[str, Any] = {"lookup": library["lookup"]}
    exec(compile("def main():\n    return lookup(3) + lookup(4)\n", APP_FILE, "exec"), app)
    description = {
        "co_names": ["lookup"],
        "path_fragment": "somelib/mod.py",
        "call_type": "lib_call",
        "return_type": "lib_return",
        "process": lambda frame, event, arg, context: {"key": frame.f_locals["key"], "got": arg},
    }
    monkeypatch.setattr(plugins, "_PLUGINS", [(None, description)])
    db_path = tmp_path / "db.sqlite3"
    records = {}
    for backend in ("monitor", "profile"):
        result, trace = record(db_path, backend, app["main"])
        assert result == 14
        (thread,) = trace.threads
        records[backend] = [
            (r["type"], r.get("event"), r.get("key"), r.get("got", r.get("arg"))) for r in thread.frames()
        ]
    # The library's frames are never recorded; its plugin's records are.
    assert records["profile"] == records["monitor"] == [
        ("frame", "call", None, None),
        ("lib_call", None, 3, None),
        ("lib_return", None, 3, 6),
        ("lib_call", None, 4, None),
        ("lib_return", None, 4, 8),
        ("frame", "return", None, 14),
    ]


FAILING_PLUGIN_APP = '''
def work(key):
    return key + 1

def main():
    try:
        return [work(1), work(2)]
    except KeyboardInterrupt:
        return "interrupted"
'''


def failing_processor(error, when):
    def process(frame, event, arg, context):
        if event == when and frame.f_locals["key"] == 2:
            raise error
        return {"key": frame.f_locals["key"]}

    return process


@pytest.mark.parametrize(
    ("error", "result", "warnings"),
    [
        # A failing processor is skipped, logged, and the program goes on.
        (ValueError("plugin bug"), [2, 3], 1),
        # An interrupt on the return of a plain function reaches the program
        # after the event's records are appended.
        (KeyboardInterrupt(), "interrupted", 0),
    ],
)
def test_a_failing_plugin_costs_only_its_own_record(tmp_path, no_profile, monkeypatch, caplog, error, result, warnings):
    from vemo import plugins

    app: dict[str, Any] = {}
    exec(compile(FAILING_PLUGIN_APP, APP_FILE, "exec"), app)
    common = {"co_names": ["work"], "path_fragment": "srv/app/program.py"}
    bad = {**common, "call_type": "bad_call", "return_type": "bad_return", "process": failing_processor(error, "return")}
    good = {**common, "call_type": "good_call", "return_type": "good_return", "process": failing_processor(None, "-")}
    monkeypatch.setattr(plugins, "_PLUGINS", [(None, bad), (None, good)])
    host = HostProfiler(tmp_path)
    _vemo.register_profiler(host)
    with caplog.at_level("WARNING", logger="vemo"):
        assert app["main"]() == result
    profiling.stop()
    (thread,) = read_trace(host.native_profiler.build_trace()).threads
    records = [
        (r["event"] if r["type"] == "frame" else r["type"], r["locals"]["key"] if r["type"] == "frame" else r["key"])
        for r in thread.frames()
        if r["type"] != "frame" or r["co_name"] == "work"
    ]
    # On a call the plugins' records come before the frame record, on a
    # return after it, in reverse order; work(2)'s failing return record
    # is the only one missing.
    assert records == [
        ("bad_call", 1), ("good_call", 1), ("call", 1), ("return", 1), ("good_return", 1), ("bad_return", 1),
        ("bad_call", 2), ("good_call", 2), ("call", 2), ("return", 2), ("good_return", 2),
    ]
    warned = [r for r in caplog.records if "unexpected exception" in r.getMessage()]
    assert len(warned) == warnings


def test_a_registration_failing_after_the_hook_went_in_leaves_nothing_installed(tmp_path, monkeypatch):
    def refuse(function):
        raise RuntimeError("no profile functions for new threads")

    monkeypatch.setattr(threading, "setprofile", refuse)
    host = profiling.Profiler({}, db_path=tmp_path / "db.sqlite3")
    with pytest.raises(RuntimeError, match="no profile functions"):
        profiling.start(host)
    assert sys.getprofile() is None
