"""Assignments recorded with ``line_events``: one "line" record per name a
recorded function stores, with the value it holds once the store is done,
written after the records of whatever the store's right-hand side called;
nothing for code that is not recorded, and no instruction events at all
without the setting or after the session."""

import dis
import sys
import threading

import pytest

import vemo
from monitor_support import LIBRARY_FILE, new_monitor
from vemo import db, monitoring
from vemo.trace import read_trace

APP_FILE = "/srv/app/assign.py"
INSTRUCTION = sys.monitoring.events.INSTRUCTION
ANY = object()  # an object's value: only its presence is checked


def define(source, file_name=APP_FILE):
    namespace = {"__name__": "assign"}
    exec(compile(source, file_name, "exec"), namespace)
    return namespace


def record(tmp_path, call, config=None):
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={"line_events": True} if config is None else config, db_path=db_path) as recording:
        result = call()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    return result, trace


def thread_records(trace, thread_id=None):
    thread_id = thread_id or f"native_{threading.get_native_id()}"
    return list(next(t for t in trace.threads if t.thread_id == thread_id).frames())


def assignments(records, co_name="f"):
    return [tuple(r["assign"]) for r in records if r.get("event") == "line" and r["co_name"] == co_name]


def matches(found, expected):
    return len(found) == len(expected) and all(
        name == want_name and (want is ANY or value == want) for (name, value), (want_name, want) in zip(found, expected)
    )


CASES = {
    "plain": ("x = 1\ny = 'a'\nreturn x", [("x", 1), ("y", "a")]),
    "augmented": ("x = 1\nx += 2\nx *= 3\nreturn x", [("x", 1), ("x", 3), ("x", 9)]),
    "unpacking": ("a, (b, *rest) = 1, [2, 3, 4]\nreturn a", [("a", 1), ("b", 2), ("rest", [3, 4])]),
    "attribute and subscript targets": (
        "o = Box()\no.v = 5\nd = {}\nd['k'] = 6\nn = o.v + d['k']\nreturn n",
        [("o", ANY), ("d", {}), ("n", 11)],
    ),
    "for loop": (
        "total = 0\nfor i in range(3):\n    total += i\nreturn total",
        [("total", 0), ("i", 0), ("total", 0), ("i", 1), ("total", 1), ("i", 2), ("total", 3)],
    ),
    # One store instruction met again and again in the same frame.
    "while loop": ("n = 3\nwhile n:\n    n -= 1\nreturn n", [("n", 3), ("n", 2), ("n", 1), ("n", 0)]),
    "comprehension": (
        "squares = [j * j for j in range(3)]\nreturn squares",
        [("j", 0), ("j", 1), ("j", 2), ("squares", [0, 1, 4])],
    ),
    "with target": ("with Box() as b:\n    inner = b.v\nreturn inner", [("b", ANY), ("inner", 1)]),
    # No record of the compiler's own `e = None; del e` at the handler's end.
    "except target": (
        "try:\n    raise ValueError('no')\nexcept ValueError as e:\n    message = str(e)\nreturn message",
        [("e", ANY), ("message", "no")],
    ),
    "global": ("global G\nG = 5\nreturn G", [("G", 5)]),
    "cell": (
        "cell = 1\ndef inner():\n    return cell\ncell = 2\nreturn inner()",
        [("cell", 1), ("inner", ANY), ("cell", 2)],
    ),
    "deleted before it is read": ("x = 1\ndel x\ny = 2\nreturn y", [("y", 2)]),
}

BOX = """
class Box:
    v = 1
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return False
"""


@pytest.mark.parametrize("body, expected", CASES.values(), ids=CASES.keys())
def test_each_store_of_a_recorded_function_is_one_record(tool, tmp_path, body, expected):
    source = BOX + "def f():\n" + "".join(f"    {line}\n" for line in body.splitlines())
    namespace = define(source)
    _, trace = record(tmp_path, namespace["f"])
    records = thread_records(trace)
    found = assignments(records)
    assert matches(found, expected), found
    call = next(r for r in records if r["co_name"] == "f" and r["event"] == "call")
    lines = [r for r in records if r.get("event") == "line" and r["co_name"] == "f"]
    assert all(r["frame_id"] == call["frame_id"] and r["qualname"] == "f" for r in lines)
    assert all(r["path"].startswith(call["path"].rsplit(":", 1)[0] + ":") for r in lines)
    if lines:
        assert list(lines[0]) == ["path", "co_name", "qualname", "event", "frame_id", "timestamp", "type", "assign"]
        assert lines[0]["type"] == "frame"


def test_a_swap_records_both_names(tool, tmp_path):
    namespace = define("def f(a, b):\n    a, b = b, a\n    return a\n")
    _, trace = record(tmp_path, lambda: namespace["f"](1, 2))
    assert sorted(assignments(thread_records(trace))) == [("a", 2), ("b", 1)]


GENERATOR = """
def f():
    got = yield 1
    more = yield got
    return more
"""


def test_generators_record_what_was_sent_in(tool, tmp_path):
    namespace = define(GENERATOR)

    def drive():
        gen = namespace["f"]()
        next(gen)
        gen.send("a")
        with pytest.raises(StopIteration):
            gen.send("b")

    _, trace = record(tmp_path, drive)
    assert assignments(thread_records(trace)) == [("got", "a"), ("more", "b")]


RIGHT_HAND_SIDES = """
class Noisy:
    def __del__(self):
        witness()

def witness():
    return 0

def helper(n):
    return n * 2

def f():
    x = helper(4)
    x = Noisy()
    x = 2
    return x
"""


def test_a_value_is_read_once_its_store_is_done(tool, tmp_path):
    # The right-hand side's call comes first; replacing the Noisy object
    # runs its __del__ (and a recorded function) inside the store itself.
    namespace = define(RIGHT_HAND_SIDES)
    _, trace = record(tmp_path, namespace["f"])
    order = [(r["event"], r["co_name"]) for r in thread_records(trace) if r["co_name"] in ("f", "helper", "witness")]
    assert order == [
        ("call", "f"),
        ("call", "helper"),
        ("return", "helper"),
        ("line", "f"),
        ("line", "f"),
        ("call", "witness"),
        ("return", "witness"),
        ("line", "f"),
        ("return", "f"),
    ]
    found = assignments(thread_records(trace))
    assert matches(found, [("x", 8), ("x", ANY), ("x", 2)]), found


LIBRARY = """
def lib(n):
    y = n + 1
    return y
"""


def test_code_that_is_not_recorded_gets_no_instruction_events(tool, tmp_path):
    lib = define(LIBRARY, LIBRARY_FILE)["lib"]
    app = define("def f(lib):\n    x = lib(1)\n    seen = sys.monitoring.get_local_events(3, f.__code__)\n"
                 "    return x, seen, sys.monitoring.get_local_events(3, lib.__code__)\n")
    app["sys"] = sys
    (x, app_events, lib_events), trace = record(tmp_path, lambda: app["f"](lib))
    assert x == 2
    assert app_events == INSTRUCTION and lib_events == 0
    records = thread_records(trace)
    assert all(r["co_name"] != "lib" for r in records)
    assert matches(assignments(records), [("x", 2), ("seen", INSTRUCTION)])
    # Switched off again with the session.
    assert sys.monitoring.get_local_events(3, app["f"].__code__) == 0


def test_line_events_can_change_from_one_session_to_the_next(tool, tmp_path):
    namespace = define("import sys\ndef f():\n    x = 1\n    return sys.monitoring.get_local_events(3, f.__code__)\n")
    seen = []
    for line_events in (True, False, True):
        events, trace = record(tmp_path, namespace["f"], {"line_events": line_events})
        seen.append((events, assignments(thread_records(trace))))
        assert sys.monitoring.get_local_events(3, namespace["f"].__code__) == 0
    assert seen == [(INSTRUCTION, [("x", 1)]), (0, []), (INSTRUCTION, [("x", 1)])]


WORKER = """
def f(start, barrier):
    barrier.wait()
    acc = start
    for i in range(40):
        acc += i
    return acc
"""


def test_each_thread_records_its_own_assignments(tool, tmp_path):
    namespace = define(WORKER)
    barrier = threading.Barrier(3)
    threads = [threading.Thread(target=namespace["f"], args=(start, barrier)) for start in (1000, 2000, 3000)]

    def run():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    _, trace = record(tmp_path, run)
    for start, thread in zip((1000, 2000, 3000), threads):
        found = assignments(thread_records(trace, f"native_{thread.native_id}"))
        expected = [("acc", start)]
        acc = start
        for i in range(40):
            acc += i
            expected += [("i", i), ("acc", acc)]
        assert found == expected


def test_instruction_answers(tool, tmp_path):
    namespace = define("def f():\n    x = 1\n    return x\n")
    code = namespace["f"].__code__
    instructions = list(dis.get_instructions(code))
    store = next(i.offset for i in instructions if i.opname == "STORE_FAST")
    other = next(i.offset for i in instructions if i.opname == "RETURN_VALUE")
    library = define(LIBRARY, LIBRARY_FILE)["lib"].__code__
    for line_events in (True, False):
        monitor = new_monitor(tmp_path, {"line_events": line_events})
        monitoring.start(monitor)
        try:
            answers = [monitor.monitor_instruction(code, offset) for offset in (store, other)]
            answers.append(monitor.monitor_instruction(library, 0))
        finally:
            monitoring.stop(monitor)
        disable = sys.monitoring.DISABLE
        assert answers == ([None, disable, disable] if line_events else [disable] * 3)
    with pytest.raises(TypeError):
        monitor.monitor_instruction("not code", 0)
