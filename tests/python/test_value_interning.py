"""Large texts and byte strings that the program passes around are stored
once per trace (a shared value) and referred to by the frames that hold
them; the reader puts the value back in their place."""

import os
import threading

import pytest

import vemo
from vemo import _vemo, db, monitoring
from vemo.trace import SharedBytes, SharedStr, open_trace, read_trace, shared_value_id
from vemo.values import format_value

SOURCE = '''
def take(value):
    return len(value)

def take_in_tuple(value):
    pair = (value, 1)
    return len(pair)

def many(value, times):
    for _ in range(times):
        take(value)
'''


def app():
    namespace = {"__name__": "shared"}
    exec(compile(SOURCE, "/srv/app/shared.py", "exec"), namespace)
    return namespace


def big_text(tag: str, size: int = 10_240) -> str:
    # Distinct ends, so that the stored copies can be counted in the file.
    return f"<{tag}>" + "x" * (size - len(tag) * 2 - 5) + f"</{tag}>"


def take_values(frames):
    """The "value" local of every record of take(), in order."""
    return [f["locals"]["value"] for f in frames if f.get("co_name") == "take" and "value" in f.get("locals", {})]


def held_values(frames):
    """The "value" local of every record that has one, in order."""
    return [f["locals"]["value"] for f in frames if "value" in (f.get("locals") or {})]


def record(monitor, fn):
    monitoring.start(monitor)
    try:
        fn()
    finally:
        monitoring.stop(monitor, keep_armed=False)


@pytest.mark.parametrize("backend", ["monitor", "profile"])
@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_a_large_value_passed_to_a_thousand_calls_is_stored_once(tool, tmp_path, backend, kind):
    shared = app()
    value = big_text("body") if kind == "str" else big_text("body").encode()
    marker = b"<body>xxxx"
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path, backend=backend) as recording:
        shared["many"](value, 1000)
    path = db.get_trace(db_path, recording.trace_id).path
    data = open(path, "rb").read()
    # Written in full at its first two sightings, then once in the table.
    assert data.count(marker) == 3
    assert len(data) < 1_000_000  # a copy per record would be 20 MB

    trace = read_trace(path)
    assert len(trace.values) == 1
    (stored,) = trace.values.values()
    assert stored == value and type(stored) is (SharedStr if kind == "str" else SharedBytes)
    assert len(take_values(f for _, f in trace.frames())) == 2000
    seen = held_values(f for _, f in trace.frames())
    assert all(v == value and isinstance(v, type(value)) for v in seen)
    # The first two records (many's call, take's first call) hold it in full.
    assert [shared_value_id(v) is not None for v in seen[:3]] == [False, False, True]
    assert all(shared_value_id(v) == stored.value_id for v in seen[2:])

    with open_trace(path) as opened:
        streamed = held_values(f for t in opened.threads for f in t.frames())
        assert streamed == seen
        assert [shared_value_id(v) for v in streamed] == [shared_value_id(v) for v in seen]
        raw = held_values(f for t in opened.threads for f in t.frames(resolve_values=False))
        assert raw[2] == type(raw[2])(9, stored.value_id.to_bytes(4, "big"))


def test_values_just_under_the_size_stay_inline(tool, tmp_path):
    shared = app()
    small = "s" * 4095
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        shared["many"](small, 20)
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    assert trace.values == {}
    assert all(type(v) is str and v == small for v in take_values(f for _, f in trace.frames()))


def test_threads_intern_on_their_own_and_read_back_the_same_values(tool, tmp_path):
    shared = app()
    value = big_text("threads")
    db_path = tmp_path / "db.sqlite3"
    barrier = threading.Barrier(4)

    def work():
        barrier.wait()
        shared["many"](value, 200)

    with vemo.enabled(config={}, db_path=db_path) as recording:
        workers = [threading.Thread(target=work) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    ids = set()
    for thread in trace.threads:
        if not take_values(thread.frames()):
            continue
        assert len(take_values(thread.frames())) == 400
        seen = held_values(thread.frames())
        assert all(v == value for v in seen)
        # Each thread meets the object for itself: in full twice, then by id.
        assert [shared_value_id(v) is None for v in seen[:3]] == [True, True, False]
        ids |= {shared_value_id(v) for v in seen[2:]}
    assert len(ids) == 4 and ids == set(trace.values)


def test_a_value_shared_inside_a_tuple_reads_back_in_place(tool, tmp_path):
    shared = app()
    value = big_text("tuple")
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        for _ in range(3):
            shared["take_in_tuple"](value)
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    pairs = [f["locals"]["pair"] for _, f in trace.frames() if "pair" in f.get("locals", {})]
    assert len(trace.values) == 1 and len(pairs) == 3
    for pair in pairs:
        assert format_value(pair) == format_value(pairs[0]) and value in format_value(pair)
    raw = [f["locals"]["pair"] for _, f in trace.frames(resolve_values=False) if "pair" in f.get("locals", {})]
    assert len(raw[-1].data) < 100  # the last one holds only a reference


def test_build_trace_twice_each_trace_holds_the_values_it_refers_to(tmp_path):
    shared = app()
    value = big_text("twice")
    monitor = _vemo.register_monitor(str(tmp_path / "db.sqlite3"), {}, "tests", False, None)
    record(monitor, lambda: shared["many"](value, 5))
    first = monitor.build_trace()
    record(monitor, lambda: shared["many"](value, 5))
    second = monitor.build_trace()
    marker = b"<twice>xxxx"
    assert first.count(marker) == 3
    # Already published: the next trace gets the table entry and references.
    assert second.count(marker) == 1
    for built in (first, second):
        trace = read_trace(built)
        assert len(trace.values) == 1
        assert take_values(f for _, f in trace.frames()) == [value] * 10


def test_a_forked_child_saves_the_values_its_frames_refer_to(tmp_path):
    shared = app()
    value = big_text("fork")
    monitor = _vemo.register_monitor(str(tmp_path / "db.sqlite3"), {}, "tests", False, None)
    record(monitor, lambda: shared["many"](value, 5))
    built_path = tmp_path / "child.vemo"
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            _vemo._reset_thread_hooks_after_fork()
            monitor.build_trace()  # the parent's frames
            record(monitor, lambda: shared["many"](value, 5))
            built_path.write_bytes(monitor.build_trace())
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    child = read_trace(built_path)
    seen = take_values(f for _, f in child.frames())
    assert seen == [value] * 10 and all(shared_value_id(v) is not None for v in seen)
    assert built_path.read_bytes().count(b"<fork>xxxx") == 1
    parent = read_trace(monitor.build_trace())
    assert take_values(f for _, f in parent.frames()) == [value] * 10
