"""Recording real code through ``vemo.enabled`` and reading the saved trace
back with the reader: what the program did, per thread, and nothing that
disturbs it."""

import sys
import threading

import pytest

import vemo
from vemo import db, monitoring
from vemo.trace import read_trace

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
