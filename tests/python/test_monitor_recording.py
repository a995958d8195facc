"""Recording real code through ``vemo.enabled`` and reading the saved trace
back with the reader: what the program did, per thread, and nothing that
disturbs it."""

import threading

import pytest

import vemo
from monitor_support import tool  # noqa: F401
from vemo import db
from vemo.trace import read_trace

APP = '''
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


def test_a_recorded_block_is_saved_with_each_thread_on_its_own(tool, tmp_path):  # noqa: F811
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


def test_keyboard_interrupt_from_a_repr_reaches_the_program(tool, tmp_path):  # noqa: F811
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


def test_qualnames_follow_changes_of_the_module_name(tool, tmp_path):  # noqa: F811
    namespace = {"__name__": "first"}
    exec(compile("def f():\n    return 1\n", "/srv/bank/names.py", "exec"), namespace)
    f = namespace["f"]
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        f()
        f()  # the remembered name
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
    assert calls == ["first.f", "first.f", "second.f", "5.f", "<unknown>.f", "third.f"]
