"""The exact bytes of the frame records of a fixed program, against a
checked-in golden file per Python version. Frame ids, timestamps and object
addresses are blanked (same length) before comparing; everything else must
match byte for byte.

Regenerate the golden files (only when a change of the record bytes is
intended) with:

    VEMO_REGEN_GOLDEN=1 .venv/3.13/bin/python -m pytest tests/python/test_frame_bytes.py
"""

from __future__ import annotations

import gc
import os
import re
import sys
from pathlib import Path

import msgpack
import pytest

import vemo
from vemo import db
from vemo.trace import read_trace

FILE_NAME = "app/golden.py"
GOLDEN = Path(__file__).parent / "golden" / f"frame_records-{sys.version_info[0]}.{sys.version_info[1]}.txt"

PROGRAM = '''
class Money:
    def __init__(self, cents):
        self.cents = cents

    def __repr__(self):
        return f"Money({self.cents})"


class Account:
    def __init__(self, owner, balance):
        self.owner = owner
        self.balance = balance
        self.history = []

    def withdraw(self, amount):
        if amount.cents > self.balance.cents:
            raise ValueError("insufficient funds: " + repr(amount))
        self.balance = Money(self.balance.cents - amount.cents)
        self.history.append(("withdraw", amount.cents))
        return self.balance

    def total(self):
        return sum(cents for _, cents in self.history)


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def counter(limit):
    count = 0
    while count < limit:
        try:
            got = yield count
        except KeyError as error:
            got = str(error)
        count += 1
    return count


def make_adder(step):
    calls = []

    def add(value, *rest, scale=1.0, **options):
        calls.append(value)
        return (value + step) * scale

    return add


async def fetch(key):
    return {"key": key}


def values():
    small, negative, large, huge = 7, -200, 2 ** 40, 2 ** 70
    ratio, text, accent = 0.25, "plain", "caf\\u00e9 \\u2603"
    long_text = "x" * 40
    data = b"\\x00\\x01bytes"
    flags = (True, False, None)
    items = [1, "two", 3.0, [4, {"five": 5}]]
    mapping = {"a": 1, 2: "b", "nested": {"c": [1, 2]}}
    unique = {3}
    frozen = frozenset({"f"})
    money = Money(125)
    missing = None
    return len(items) + len(mapping)


def main():
    account = Account("ada", Money(100))
    account.withdraw(Money(30))
    try:
        account.withdraw(Money(500))
    except ValueError:
        pass
    total = account.total()
    gen = counter(3)
    first = next(gen)
    second = gen.send("sent")
    third = gen.throw(KeyError("thrown"))
    try:
        next(gen)
    except StopIteration as stop:
        finished = stop.value
    add = make_adder(10)
    added = add(5, 6, scale=2.0, mode="m")
    add(1)
    coroutine = fetch("k")
    try:
        coroutine.send(None)
    except StopIteration as stop:
        fetched = stop.value
    squares = {n: n * n for n in range(3)}
    evens = list(n for n in [1, 2, 3, 4] if n % 2 == 0)
    return fib(5), values(), total, finished, added, fetched, squares, evens
'''

ADDRESS = re.compile(rb"0x[0-9a-f]+")
FRAME_ID = re.compile(rb"\xbefrm_[0-9A-Z]{26}")
TIMESTAMP = re.compile(rb"\xa9timestamp\xcb.{8}", re.DOTALL)


def normalise(record: bytes) -> bytes:
    record = FRAME_ID.sub(b"\xbefrm_" + b"X" * 26, record)
    record = TIMESTAMP.sub(b"\xa9timestamp\xcb" + b"\x00" * 8, record)
    return ADDRESS.sub(lambda m: b"0x" + b"X" * (len(m.group()) - 2), record)


def recorded_records(tmp_path) -> list[bytes]:
    namespace = {"__name__": "golden"}
    code = compile(PROGRAM, FILE_NAME, "exec")
    db_path = tmp_path / "db.sqlite3"
    # A collection while the program runs could finalize something an
    # earlier test left behind; a ResourceWarning it gives would land in the
    # program's globals as __warningregistry__.
    gc.collect()
    gc.disable()
    try:
        with vemo.enabled(config={}, db_path=db_path, name="golden") as recording:
            exec(code, namespace)
            namespace["main"]()
    finally:
        gc.enable()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    records = []
    for thread in trace.threads:
        for raw in thread.raw_frames():
            if msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: None)["path"].startswith(FILE_NAME):
                records.append(normalise(raw))
    return records


def describe(record: bytes) -> str:
    decoded = msgpack.unpackb(record, strict_map_key=False, ext_hook=lambda c, d: (c, d))
    return f"{decoded['event']} {decoded['qualname']} at {decoded['path']}"


def test_frame_records_match_the_golden_bytes(tool, tmp_path):
    records = recorded_records(tmp_path)
    if os.environ.get("VEMO_REGEN_GOLDEN"):
        GOLDEN.write_text("".join(record.hex() + "\n" for record in records))
    expected = [bytes.fromhex(line) for line in GOLDEN.read_text().splitlines()]
    events = {msgpack.unpackb(r, strict_map_key=False, ext_hook=lambda c, d: None)["event"] for r in expected}
    assert events == {"call", "return", "unwind", "resume", "yield", "throw"}
    for number, (got, want) in enumerate(zip(records, expected)):
        assert got == want, f"record {number} ({describe(want)}) differs:\n{got!r}\n{want!r}"
    assert len(records) == len(expected)


class Tag:
    def __repr__(self):
        return "Tag()"


@pytest.mark.parametrize("small", [1, Tag()], ids=["plain", "with-repr"])
def test_a_local_over_the_value_budget_is_cut_alone(tool, tmp_path, small):
    """Locals are written straight from the frame; one of them over
    max_value_mb makes the map go entry by entry, as a dict of the locals
    would, whether or not an earlier local needed its repr."""
    namespace = {"__name__": "budget"}
    exec(
        compile(
            "def holds(small, big):\n    text = 't'\n    return len(big)\n",
            FILE_NAME,
            "exec",
        ),
        namespace,
    )
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={"max_value_mb": 1}, db_path=db_path) as recording:
        namespace["holds"](small, "x" * (2 * 1024 * 1024))
        namespace["holds"](small, "y")
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    locals_seen = []
    for thread in trace.threads:
        for raw in thread.raw_frames():
            record = msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: (c, d))
            if record["co_name"] == "holds" and record["event"] == "return":
                locals_seen.append(record["locals"])
    assert len(locals_seen) == 2
    cut, whole = locals_seen
    assert list(cut) == ["small", "big", "text"]
    assert cut["small"] == whole["small"] and cut["text"] == "t"
    assert cut["big"][0] == 12 and b"exceeded max_value_mb" in cut["big"][1]
    assert whole == {"small": whole["small"], "big": "y", "text": "t"}
    if small == 1:
        assert whole["small"] == 1
    else:
        assert whole["small"][1].endswith(b"Tag()")


def test_a_zero_budget_cuts_even_the_none_of_a_call(tool, tmp_path):
    """None takes one byte: under a budget of none it is a marker too, as
    every other value."""
    namespace = {"__name__": "budget"}
    exec(compile("def holds():\n    return None\n", FILE_NAME, "exec"), namespace)
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={"max_value_mb": 0}, db_path=db_path) as recording:
        namespace["holds"]()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    args = {}
    for thread in trace.threads:
        for raw in thread.raw_frames():
            record = msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: (c, d))
            if record["co_name"] == "holds":
                args[record["event"]] = record["arg"]
    assert set(args) == {"call", "return"}
    for arg in args.values():
        assert arg[0] == 12 and b"NoneType exceeded max_value_mb" in arg[1]
