"""Recording real code through ``vemo.enabled`` and reading the saved trace
back with the reader: what the program did, per thread, and nothing that
disturbs it."""

import gc
import sys
import threading
import types

import pytest

import vemo
from vemo import db, monitoring
from vemo.trace import read_trace
from vemo.values import format_value

APP = '''
import sys
import threading

class Account:
    def __init__(self, balance):
        self.balance = balance

    def withdraw(self, amount):
        if amount > self.balance:
            raise ValueError("insufficient funds")
        self.balance -= amount
        return self.balance

def pay(account, amount):
    try:
        return account.withdraw(amount)
    except ValueError:
        return None

def payday(account):
    return [pay(account, 30), pay(account, 100)]

def in_thread(results):
    results.append(payday(Account(50)))
'''


def app():
    namespace = {"__name__": "bank"}
    exec(compile(APP, "/srv/bank/app.py", "exec"), namespace)
    return namespace


def events_of(thread, names):
    return [(f["event"], f["co_name"]) for f in thread.frames() if f["co_name"] in names]


def test_a_recorded_block_is_saved_with_each_thread_on_its_own(tool, tmp_path):
    bank = app()
    results = []
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path, name="payday") as recording:
        main_result = bank["payday"](bank["Account"](50))
        worker = threading.Thread(target=bank["in_thread"], args=(results,))
        worker.start()
        worker.join()
    assert main_result == results[0] == [20, None]

    info = db.get_trace(db_path, recording.trace_id)
    trace = read_trace(info.path)
    by_id = {t.thread_id: t for t in trace.threads}
    main = by_id[f"native_{threading.get_native_id()}"]
    other = by_id[f"native_{worker.native_id}"]
    expected = [
        ("call", "payday"),
        ("call", "pay"),
        ("call", "withdraw"),
        ("return", "withdraw"),
        ("return", "pay"),
        ("call", "pay"),
        ("call", "withdraw"),
        ("unwind", "withdraw"),
        ("return", "pay"),
        ("return", "payday"),
    ]
    names = {"payday", "pay", "withdraw"}
    assert events_of(main, names) == expected
    assert events_of(other, names) == expected
    unwind = next(f for f in main.frames() if f["event"] == "unwind")
    assert "insufficient funds" in repr(unwind["exception"])
    withdraw_call = next(f for f in main.frames() if f["co_name"] == "withdraw")
    assert withdraw_call["qualname"] == "bank.Account.withdraw"
    assert withdraw_call["locals"]["amount"] == 30


def test_keyboard_interrupt_from_a_repr_reaches_the_program(tool, tmp_path):
    namespace = {}
    exec(
        compile(
            "class Touchy:\n"
            "    def __repr__(self):\n"
            "        raise KeyboardInterrupt\n"
            "def holds(value):\n"
            "    return 1\n",
            "/srv/bank/touchy.py",
            "exec",
        ),
        namespace,
    )
    with pytest.raises(KeyboardInterrupt):
        with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3"):
            namespace["holds"](namespace["Touchy"]())


def recorded(source, file_name="/srv/bank/edge.py"):
    namespace = {"__name__": "edge"}
    exec(compile(source, file_name, "exec"), namespace)
    return namespace


def saved_trace(db_path, recording):
    return read_trace(db.get_trace(db_path, recording.trace_id).path)


SIGNALLED_GENERATORS = '''
class Case:
    def __repr__(self):
        return "<case>"

    def outer(self):
        return (yield from self.inner())

    def inner(self):
        try:
            yield
        except KeyboardInterrupt:
            return "PASSED"
        return "FAILED"
'''


def test_a_pending_interrupt_is_met_where_the_program_would_meet_it(tool, tmp_path):
    # The signal is pending when outer() resumes; without recording the first
    # check for it is inner()'s resume, inside its try block. Recording outer's
    # resume runs Case.__repr__ for `self`, which must not handle it there.
    _testcapi = pytest.importorskip("_testcapi")
    edge = recorded(SIGNALLED_GENERATORS)

    def run():
        # A collection in between could run some finalizer's Python code,
        # which would meet the signal first, recorded or not.
        gc.collect()
        gc.disable()
        try:
            generator = edge["Case"]().outer()
            generator.send(None)
            _testcapi.raise_SIGINT_then_send_None(generator)
        except BaseException as error:  # noqa: BLE001 - the outcome is the point
            return error
        finally:
            gc.enable()
        return None

    def passed(outcome):
        return (type(outcome), getattr(outcome, "value", None)) == (StopIteration, "PASSED")

    # Another thread running Python code (one a test before this one left
    # behind) makes the main thread check for signals at other points too,
    # recorded or not: an attempt counts only when the plain run met the
    # signal in inner(). Recording that moves the signal fails every attempt.
    plain_passed = 0
    for attempt in range(5):
        if not passed(run()):
            continue
        plain_passed += 1
        db_path = tmp_path / f"db{attempt}.sqlite3"
        with vemo.enabled(config={}, db_path=db_path) as recording:
            outcome = run()
        if passed(outcome):
            break
    else:
        if plain_passed == 0:
            pytest.skip("the signal was met outside inner() even without recording (other threads running)")
        pytest.fail(f"recorded, the signal was met elsewhere: {outcome!r}")

    [thread] = [
        t for t in saved_trace(db_path, recording).threads if any(f["co_name"] == "outer" for f in t.frames())
    ]
    resumed = [f for f in thread.frames() if f["event"] == "resume"]
    assert resumed[0]["co_name"] == "outer"
    assert format_value(resumed[0]["locals"]["self"]) == "<case>"
    returned = [f["arg"] for f in thread.frames() if f["event"] == "return" and f["co_name"] == "inner"]
    assert returned == ["PASSED"]


def test_a_value_nested_too_deep_is_cut_and_the_events_kept(tool, tmp_path, capfd):
    edge = recorded("def holds(value):\n    return 1\n")
    nested = []
    for _ in range(1024):
        nested = [nested]
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        assert edge["holds"](nested) == 1
    assert capfd.readouterr().err == ""

    [thread] = saved_trace(db_path, recording).threads
    frames = [f for f in thread.frames() if f["co_name"] == "holds"]
    assert [f["event"] for f in frames] == ["call", "return"]
    value = frames[0]["locals"]["value"]
    levels = 0
    while isinstance(value, list):
        [value] = value
        levels += 1
    # The levels above the limit are kept; the rest is a marker naming it.
    assert 500 <= levels < 1024
    assert value.code == 12 and value.data.startswith(b"list nested deeper than ")


def test_threads_that_cannot_describe_themselves_do_not_lose_the_trace(tool, tmp_path, caplog):
    import _thread

    edge = recorded("def work(n):\n    return n + 1\n")

    class Unreadable(threading.Thread):
        def is_alive(self):
            raise RuntimeError("thread is not alive")

    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        worker = Unreadable(target=edge["work"], args=(1,))
        worker.start()
        worker.join()
        # A thread started without threading gets a _DummyThread, whose
        # is_alive() raises once the thread is gone (3.13).
        done = threading.Event()
        _thread.start_new_thread(lambda: (edge["work"](2), threading.current_thread(), done.set()), ())
        assert done.wait(10)
        edge["work"](3)

    trace = saved_trace(db_path, recording)
    assert len(trace.threads) == 3
    described = {t.thread_id: t.info for t in trace.threads}
    assert described[f"native_{worker.native_id}"]["is_alive"] is False
    assert all(len(d) == 6 for d in described.values())
    warnings = [r.getMessage() for r in caplog.records if r.name == "vemo"]
    assert len(warnings) == 1 and "could not read whether a thread is alive" in warnings[0]


def test_reading_locals_keeps_no_object_alive(tool, tmp_path):
    # Without recording the argument dies as soon as the function lets go of
    # it; the locals the recorder read must not hold it.
    edge = recorded(
        "import gc, weakref\n"
        "class Payload:\n"
        "    pass\n"
        "def lets_go(payload):\n"
        "    payload = weakref.ref(payload)\n"
        "    gc.collect()\n"
        "    return payload() is None\n"
        "def run():\n"
        "    return lets_go(Payload())\n"
    )
    assert edge["run"]()
    with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3"):
        released = edge["run"]()
    assert released


def test_recorded_threads_are_not_kept_alive(tool, tmp_path):
    import gc
    import weakref

    edge = recorded("def work(n):\n    return n + 1\n")
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        worker = threading.Thread(target=edge["work"], args=(1,), name="short-lived", daemon=True)
        worker.start()
        worker.join()
        native_id = worker.native_id
        gone = weakref.ref(worker)
        del worker
        gc.collect()
        # The program's last reference is gone: so is the thread object.
        assert gone() is None
    described = {t.thread_id: t.info for t in saved_trace(db_path, recording).threads}
    # It is still described, from what it said of itself when it recorded.
    assert described[f"native_{native_id}"] == {
        "thread_id": f"native_{native_id}",
        "name": "short-lived",
        "ident": described[f"native_{native_id}"]["ident"],
        "native_id": native_id,
        "daemon": True,
        "is_alive": False,
    }


def test_a_thread_started_without_threading_stays_unknown_to_it(tool, tmp_path):
    import _thread

    edge = recorded("def work(n):\n    return n + 1\n")
    seen = {}
    done = threading.Event()

    def body():
        edge["work"](1)
        # Recording must not make a _DummyThread for it, as
        # threading.current_thread() would.
        seen["known"] = _thread.get_ident() in threading._active
        seen["native_id"] = threading.get_native_id()
        done.set()

    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        _thread.start_new_thread(body, ())
        assert done.wait(10)
    assert seen["known"] is False
    described = {t.thread_id: t.info for t in saved_trace(db_path, recording).threads}
    info = described[f"native_{seen['native_id']}"]
    assert (info["name"], info["native_id"], info["daemon"], info["is_alive"]) == ("", seen["native_id"], True, False)


def test_a_block_entered_while_recording_joins_the_running_recording(tool, tmp_path):
    from vemo.recording import RecordingUnavailable, running_recording

    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as outer:
        with vemo.enabled(config={}, db_path=tmp_path / "other.sqlite3", name="inner") as inner:
            assert inner is outer
        assert outer.active and running_recording() is not None
        assert not db.list_traces(db_path)  # the inner block saved nothing
    assert running_recording() is None
    assert [info.id for info in db.list_traces(db_path)] == [outer.trace_id]
    assert not (tmp_path / "other.sqlite3").exists()

    # Another tool on the tool id: a clear refusal, and nothing left running.
    monitoring.release_tool()  # the tool stayed armed after the block
    sys.monitoring.use_tool_id(3, "someone else")
    try:
        with pytest.raises(RecordingUnavailable, match="in use by 'someone else'"):
            with vemo.enabled(config={}, db_path=db_path):
                pass
    finally:
        sys.monitoring.free_tool_id(3)
    assert running_recording() is None


def test_qualnames_follow_changes_of_the_module_name(tool, tmp_path):
    namespace = {"__name__": "first"}
    exec(compile("def f():\n    return 1\n", "/srv/bank/names.py", "exec"), namespace)
    f = namespace["f"]
    # The same code object run with other globals.
    g = types.FunctionType(f.__code__, {"__name__": "other"})
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        f()
        f()  # the remembered name
        g()
        f()
        namespace["__name__"] = "second"
        f()
        namespace["__name__"] = 5
        f()
        del namespace["__name__"]
        f()
        namespace.clear()
        namespace["__name__"] = "third"
        f()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    main = trace.thread(f"native_{threading.get_native_id()}")
    calls = [f["qualname"] for f in main.frames() if f["co_name"] == "f" and f["event"] == "call"]
    assert calls == ["first.f", "first.f", "other.f", "first.f", "second.f", "5.f", "<unknown>.f", "third.f"]


FRAME_LOCALS_EDGES = '''
import sys

def writes_through_f_locals(a):
    sys._getframe().f_locals["extra"] = a + 1
    return a

def writes_object_through_f_locals(a):
    sys._getframe().f_locals["extra"] = [a]
    return a

def asks_then_deletes(a):
    b = a * 2
    seen = sorted(locals())
    del b
    return seen

def with_cells(a):
    kept = [a]
    def inner():
        return kept, a
    return inner()
'''


def test_recorded_locals_follow_what_the_frame_shows(tool, tmp_path):
    # Locals read straight from a frame must agree with f_locals: a name
    # written through f_locals shows, a deleted one does not (even after the
    # program asked for its locals), cells show their contents.
    edge = recorded(FRAME_LOCALS_EDGES)
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        edge["writes_through_f_locals"](1)
        edge["asks_then_deletes"](3)
        edge["with_cells"](4)
        # Twice: the second time the code is known to hold objects.
        edge["writes_object_through_f_locals"]([5])
        edge["writes_object_through_f_locals"]([5])
    [thread] = saved_trace(db_path, recording).threads
    returns = {f["co_name"]: f["locals"] for f in thread.frames() if f["event"] == "return"}
    calls = {f["co_name"]: f["locals"] for f in thread.frames() if f["event"] == "call"}
    assert returns["writes_through_f_locals"]["extra"] == 2
    assert set(returns["asks_then_deletes"]) == {"a", "seen"}
    assert calls["with_cells"] == {"a": 4}
    assert set(returns["with_cells"]) == {"a", "kept", "inner"}
    assert calls["inner"] == {"kept": [4], "a": 4}
    objects = [f["locals"] for f in thread.frames() if f["co_name"] == "writes_object_through_f_locals"]
    assert objects == [{"a": [5]}, {"a": [5], "extra": [[5]]}] * 2
