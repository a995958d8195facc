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
import types
import weakref
from pathlib import Path

import msgpack
import pytest

import vemo
from vemo import _vemo, db, serialize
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


def records_of(tmp_path, source: str, calls, config=None) -> list[bytes]:
    """The raw records of the functions `source` defines, called as
    `calls(namespace)` does, in the order they were written."""
    namespace = {"__name__": "inert"}
    exec(compile(source, FILE_NAME, "exec"), namespace)
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config=config or {}, db_path=db_path) as recording:
        calls(namespace)
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    return [
        raw
        for thread in trace.threads
        for raw in thread.raw_frames()
        if msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: None)["path"].startswith(FILE_NAME)
    ]


# Values at the edges of their encodings (and a few just past what is written
# without the encoder).
BOUNDARY_VALUES = [
    0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
    -1, -32, -33, -128, -129, -(2**15), -(2**15) - 1, -(2**31), -(2**31) - 1, -(2**63), -(2**63) - 1,
    True, False, None, 0.0, -0.0, 1e300, float("inf"), float("nan"),
    "", "s" * 31, "s" * 32, "s" * 255, "s" * 256, "s" * 4095, "\u00e9" * 15, "\u00e9" * 16, "\u2603", "\ud800",
    b"", b"b" * 31, b"b" * 255, b"b" * 256, b"b" * 4095,
]


def test_values_recorded_as_the_encoder_writes_them(tool, tmp_path):
    """Each value as a call's local and as the return value, byte for byte
    what the value encoder writes for it and for the dict of the locals."""
    records = records_of(
        tmp_path, "def echo(v):\n    return v\n", lambda ns: [ns["echo"](value) for value in BOUNDARY_VALUES]
    )
    assert len(records) == 2 * len(BOUNDARY_VALUES)
    dump = _vemo._native_dump_msgpack
    for index, value in enumerate(BOUNDARY_VALUES):
        call, ret = records[2 * index], records[2 * index + 1]
        local = dump({"v": value})
        assert b"\xa3arg\xc0\xa6locals" + local + b"\xa9timestamp" in call, (value, call)
        assert b"\xa3arg" + dump(value) + b"\xa6locals" + local + b"\xa9timestamp" in ret, (value, ret)


@pytest.mark.parametrize("budget", [None, 8], ids=["unbudgeted", "eight-bytes"])
def test_scalars_returned_beside_a_local_that_needs_the_encoder(tool, tmp_path, budget):
    """A bool, int or float returned while another local needs the encoder:
    the encoder's bytes for it, or, past a budget of 8 bytes (a float, an int
    of 9 bytes), its marker."""
    scalars = [value for value in BOUNDARY_VALUES if type(value) in (bool, int, float)]
    config = {} if budget is None else {"max_value_mb": budget / 2**20}
    other = object()
    records = records_of(
        tmp_path,
        "def echo(v, other):\n    return v\n",
        lambda ns: [ns["echo"](value, other) for value in scalars],
        config,
    )
    assert len(records) == 2 * len(scalars)
    dump = _vemo._native_dump_msgpack
    for index, value in enumerate(scalars):
        returned = records[2 * index + 1]
        if budget is None or len(dump(value)) <= budget:
            assert b"\xa3arg" + dump(value) + b"\xa6locals" in returned, (value, returned)
        else:
            arg = msgpack.unpackb(returned, strict_map_key=False, ext_hook=lambda c, d: (c, d))["arg"]
            assert arg[0] == 12 and arg[1].startswith(type(value).__name__.encode() + b" exceeded max_value_mb")


@pytest.mark.parametrize("name", ["v", "v" * 40], ids=["keyed", "long-name"])
@pytest.mark.parametrize("omit", [False, True], ids=["kept", "omitted"])
def test_return_locals_with_values_that_turn_inert_and_back(tool, tmp_path, omit, name):
    """One frame met again and again, its locals inert, then not, then inert
    again: every record holds what the encoder writes for them, and with
    omit_return_locals every return record (not the yields) holds nil. A
    local's name of 32 bytes or more leaves the code without the keys its
    frames' slots are read with."""
    values = [1, "s", object(), 2**64, 3, "\ud800", None, 4]
    # Two lines, so that the writer keeps the head of each.
    source = f"def step({name}):\n    yield {name}; return {name}\n"
    records = records_of(
        tmp_path,
        source,
        lambda ns: [list(ns["step"](value)) for value in values],
        config={"omit_return_locals": omit},
    )
    assert len(records) == 4 * len(values)
    dump = _vemo._native_dump_msgpack
    for index, value in enumerate(values):
        call, yielded, resumed, returned = records[4 * index : 4 * index + 4]
        local = dump({name: value})
        assert b"\xa3arg\xc0\xa6locals" + local + b"\xa9timestamp" in call, (value, call)
        assert b"\xa3arg" + dump(value) + b"\xa6locals" + local + b"\xa9timestamp" in yielded, (value, yielded)
        assert b"\xa3arg\xc0\xa6locals" + local + b"\xa9timestamp" in resumed, (value, resumed)
        at_return = b"\xc0" if omit else local
        assert b"\xa3arg" + dump(value) + b"\xa6locals" + at_return + b"\xa9timestamp" in returned, (value, returned)


@pytest.mark.parametrize("count", [0, 15, 16])
def test_many_locals_recorded_as_their_dict(tool, tmp_path, count):
    """A fixmap holds 15 entries; the 16th makes the map header longer."""
    names = [f"n{i}" for i in range(count)]
    body = "".join(f"    {name} = {i}\n" for i, name in enumerate(names))
    records = records_of(tmp_path, f"def many():\n{body}    return None\n", lambda ns: ns["many"]())
    expected = _vemo._native_dump_msgpack({name: i for i, name in enumerate(names)})
    assert b"\xa6locals" + expected + b"\xa9timestamp" in records[-1]


# Locals that fill the room the one-pass writer reserves for them exactly:
# 15 locals (14 of them named with 31 characters), each bound to a value of
# 9 encoded bytes.
FULL_ROOM_SOURCE = (
    "def full(v):\n"
    + "".join(f"    {'n' * 30}{i:x} = v + {i}\n" for i in range(14))
    + "    return v\n"
)

# Texts between scalars, long enough that writing them grows the buffer
# now and then in the middle of a record's locals.
TEXTS_SOURCE = "def mixed(size):\n    a = 2**40\n    t = 's' * size\n    b = 0.5\n    u = b'b' * size\n    return t\n"


@pytest.mark.parametrize("case", ["full-room", "texts"])
def test_locals_written_in_one_pass_as_the_encoder_writes_their_dict(tool, tmp_path, case):
    """Records whose values fill the reserved room to its last byte, and
    records whose texts make the buffer grow midway: the encoder's bytes
    for the argument and for the dict of the locals, every time."""
    if case == "full-room":
        args = [2.0**60 + i for i in range(50)]
        source, name = FULL_ROOM_SOURCE, "full"
    else:
        args = [(97 * i) % 4096 for i in range(120)]
        source, name = TEXTS_SOURCE, "mixed"
    namespace = {}
    exec(compile(source, FILE_NAME, "exec"), namespace)
    function = namespace[name]
    records = records_of(tmp_path, source, lambda ns: [ns[name](arg) for arg in args])
    assert len(records) == 2 * len(args)
    dump = _vemo._native_dump_msgpack
    for index, arg in enumerate(args):
        returned = records[2 * index + 1]
        result = function(arg)
        if case == "full-room":
            local_values = {"v": arg} | {f"{'n' * 30}{i:x}": arg + i for i in range(14)}
        else:
            local_values = {"size": arg, "a": 2**40, "t": "s" * arg, "b": 0.5, "u": b"b" * arg}
        expected = b"\xa3arg" + dump(result) + b"\xa6locals" + dump(local_values) + b"\xa9timestamp"
        assert expected in returned, (arg, returned[:200])


MARKER = b" exceeded max_value_mb (40 bytes); raise max_value_mb in .vemo/config.toml or set it to false"


@pytest.mark.parametrize(
    ("value", "fits"),
    [
        ("x" * 38, True),
        ("x" * 39, False),
        (2**40, True),
        (b"x" * 38, True),
        (b"x" * 39, False),
        (("x" * 30, "y" * 4), True),
        (("x" * 30, "y" * 5), False),
    ],
    ids=[
        "str-at-budget",
        "str-past-budget",
        "int",
        "bytes-at-budget",
        "bytes-past-budget",
        "tuple-at-budget",
        "tuple-past-budget",
    ],
)
def test_a_budget_that_ends_at_an_inert_value(tool, tmp_path, value, fits):
    """A budget of 40 bytes: a value of exactly 40 encoded bytes is kept,
    one more byte turns it into the marker; the locals map around it goes
    over and is written entry by entry."""
    records = records_of(
        tmp_path, "def echo(v):\n    return v\n", lambda ns: ns["echo"](value), {"max_value_mb": 40 / 2**20}
    )
    decoded = msgpack.unpackb(records[-1], strict_map_key=False, ext_hook=lambda c, d: (c, d))
    kept = (6, msgpack.packb(list(value))) if isinstance(value, tuple) else value
    expected = kept if fits else (12, type(value).__name__.encode() + MARKER)
    assert decoded["arg"] == expected
    assert decoded["locals"] == {"v": expected}


COMPREHENSION_SOURCE = "def over(values):\n    return (v for v in values)\n"


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    ("co_name", "iterable", "hidden"),
    [
        ("<genexpr>", "iterator", False),
        ("<genexpr>", "list", True),
        ("<setcomp>", "list", True),
        ("<listcomp>", "tuple", True),
        ("<dictcomp>", "list", True),
        ("not_a_comprehension", "list", False),
    ],
)
def test_a_comprehension_iterable_recorded_as_its_dict(tool, tmp_path, co_name, iterable, hidden):
    """A comprehension frame's ".0" is read straight from the frame: an
    iterator as it is, anything else as the default object text, exactly as
    the dict of its locals would be written; code of another name keeps it.
    (The generator is thrown into before it starts: its code would iterate
    a ".0" that is not an iterator.)"""
    made = {"iterator": lambda: iter([1, 2]), "list": lambda: [1, 2], "tuple": lambda: (1, 2)}[iterable]()

    def run(ns):
        code = ns["over"]([]).gi_code.replace(co_name=co_name)
        generator = types.FunctionType(code, {"__name__": "inert"})(made)
        with pytest.raises(Stop):
            generator.throw(Stop())

    records = records_of(tmp_path, COMPREHENSION_SOURCE, run)
    decoded = [msgpack.unpackb(r, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for r in records]
    mine = [r for r, d in zip(records, decoded) if d["co_name"] == co_name]
    assert [d["event"] for d in decoded if d["co_name"] == co_name] == ["throw", "unwind"]
    shown = object.__repr__(made) if hidden else made
    for record in mine:
        assert b"\xa6locals" + _vemo._native_dump_msgpack({".0": shown}) + b"\xa9timestamp" in record


def test_lines_met_again_in_a_loop(tool, tmp_path):
    """A frame that comes back to three lines in turn: each record names the
    line it was at, though the writer keeps the entries of two lines only."""
    source = "def steps(n):\n    for i in range(n):\n        yield i\n        yield -i\n        yield i * 2\n"
    records = records_of(tmp_path, source, lambda ns: list(ns["steps"](3)))
    decoded = [msgpack.unpackb(r, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for r in records]
    seen = [(d["event"], d["path"]) for d in decoded if d["co_name"] == "steps"]
    at = [f"{FILE_NAME}:{line}" for line in (3, 4, 5)]
    loop = [(event, path) for path in at for event in ("yield", "resume")]
    assert seen == [("call", f"{FILE_NAME}:1"), *loop * 3, ("return", f"{FILE_NAME}:2")]


def test_returns_at_many_instructions_of_a_few_lines(tool, tmp_path):
    """Returns from many instructions, several of them on one line, met in
    changing order: each record names the line its instruction is at, though
    the writer finds the entries of a line by the instructions met last."""
    source = (
        "def pick(k):\n"
        "    if k >= 6:\n"
        "        return 6 if k == 6 else 7 if k == 7 else 8\n"
        "    return 0 if k == 0 else 1 if k == 1 else 2 if k == 2 else 3 if k == 3 else 4 if k == 4 else 5\n"
    )
    order = [*range(9), *range(8, -1, -1), 0, 6, 1, 7, 2, 8, 3, 6, 4, 7, 5, 8, 5, 4, 3, 2, 1, 0, 8, 0, 8]
    records = records_of(tmp_path, source, lambda ns: [ns["pick"](k) for k in order])
    decoded = [msgpack.unpackb(r, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for r in records]
    seen = [(d["event"], d["path"], d["arg"]) for d in decoded]
    expected = []
    for k in order:
        expected += [("call", f"{FILE_NAME}:1", None), ("return", f"{FILE_NAME}:{3 if k >= 6 else 4}", k)]
    assert seen == expected


@pytest.mark.parametrize(
    ("body", "at_call", "at_return"),
    [
        ("    caf\u00e9 = 1\n", {}, {"caf\u00e9": 1}),
        (f"    {'n' * 31} = 1\n", {}, {"n" * 31: 1}),
        (f"    {'n' * 32} = 1\n", {}, {"n" * 32: 1}),
        # A cell, empty at the call, read through the closure that keeps it.
        ("    x = 1\n    (lambda: x)\n", {}, {"x": 1}),
    ],
    ids=["non-ascii", "31-chars", "32-chars", "cell"],
)
def test_local_names_recorded_as_their_dict(tool, tmp_path, body, at_call, at_return):
    """Locals written from the frame with the code's names encoded once give
    the bytes of the dict of the locals, names of every length and cells
    included."""
    records = records_of(tmp_path, f"def named():\n{body}    return None\n", lambda ns: ns["named"]())
    dump = _vemo._native_dump_msgpack
    call, ret = records
    assert b"\xa6locals" + dump(at_call) + b"\xa9timestamp" in call
    assert b"\xa6locals" + dump(at_return) + b"\xa9timestamp" in ret


TEXT = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
OBJECTS = """
class Money:
    def __init__(self, cents):
        self.cents = cents

    def __repr__(self):
        return f"Money({self.cents})"


class Plain:
    pass
"""

# The locals of a function, written straight from its fast locals, against
# the host serializer's bytes for the dict of the same locals.
LOCAL_SETS = {
    # every fixstr length, as a name and as a text
    "short-texts": "".join(f"    t{'x' * k} = {TEXT[: k + 1]!r}\n" for k in range(31)) + "    empty = ''\n",
    # an inert prefix past the 256th item, then values that run host code
    "long-prefix": "".join(f"    i{k} = {(k - 70) * 997}\n" for k in range(140))
    + "    money = Money(5)\n    after = 'after'\n    plain = Plain()\n    last = 1.5\n",
    "object-first": "    money = Money(7)\n" + "".join(f"    n{k} = {k}\n" for k in range(140)),
    # every fixstr length as a name, an object among them (read from the frame)
    "short-names-and-objects": "".join(f"    t{'x' * k} = {k}\n" for k in range(12))
    + "    plain = Plain()\n"
    + "".join(f"    t{'x' * k} = {k}\n" for k in range(12, 31)),
    "nested-inert": "    a = [1, 2.5, 'x', None, True, b'b']\n    b = (1, (2, (3, 'd')), ())\n"
    "    c = {'k': [1, 2], 3: (4.0,), 'e': {}}\n    d = [[], {}, (), [[[0]]]]\n",
    "off-the-inline-path": "    big = 2**64\n    wide = 2**63 + 1\n    negative = -2**63\n"
    "    accent = '\u00e9' * 20\n    long_text = 'y' * 40\n    raw = b'z' * 300\n",
    "surrogate": "    before = 'b'\n    bad = '\\ud800'\n    after = [1, '\\udfff']\n",
}


@pytest.mark.parametrize("body", LOCAL_SETS.values(), ids=LOCAL_SETS.keys())
def test_locals_recorded_as_the_host_serializer_writes_their_dict(tool, tmp_path, body):
    returned = {}

    def calls(namespace):
        returned.update(namespace["local_set"]())

    source = OBJECTS + "\n\ndef local_set():\n" + body + "    return locals()\n"
    record = records_of(tmp_path, source, calls)[-1]
    assert msgpack.unpackb(record, strict_map_key=False, ext_hook=lambda c, d: None)["co_name"] == "local_set"
    expected = serialize.dump_msgpack(returned)
    assert b"\xa6locals" + expected + b"\xa9timestamp" in record


def test_a_repr_that_changes_a_later_local_midway(tool, tmp_path):
    """The repr of one local runs while the locals are written: the locals
    written before it keep what they held then, the later ones show the
    change."""
    source = """
class Grower:
    def __repr__(self):
        self.box.append(len(self.box))
        return "G"


def midway():
    box = []
    grower = Grower.__new__(Grower)  # no __init__ record asks for its repr first
    grower.box = box
    later = box
    return None
"""
    records = records_of(tmp_path, source, lambda ns: ns["midway"]())
    decoded = [msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for raw in records]
    (returned,) = [r for r in decoded if r["co_name"] == "midway" and r["event"] == "return"]
    assert returned["locals"] == {"box": [], "grower": (0, b"G"), "later": [0]}


HELD_SOURCE = """
class Plain:
    pass


class Shown:
    def __repr__(self):
        return "Shown()"


def takes(value, text):
    return value
"""


@pytest.mark.parametrize("kind", ["Plain", "Shown"])
@pytest.mark.parametrize("text", ["t", "t" * 120], ids=["within-budget", "over-budget"])
def test_a_record_holds_nothing_once_written(tool, tmp_path, kind, text):
    """The objects a record's values made the encoder hold (a default repr
    written from its class text, a repr's memo entry) are let go of when the
    record is written, cut by the budget or not, and the next record is
    written as the serializer writes it."""
    freed = []

    def calls(ns):
        value = ns[kind]()
        ref = weakref.ref(value)
        ns["takes"](value, text)
        del value
        freed.append(ref() is None)
        ns["takes"](1.5, "after")

    records = records_of(tmp_path, HELD_SOURCE, calls, {"max_value_mb": 100 / 2**20})
    assert freed == [True]
    dump = _vemo._native_dump_msgpack
    assert b"\xa3arg" + dump(1.5) + b"\xa6locals" + dump({"value": 1.5, "text": "after"}) in records[-1]
    decoded = msgpack.unpackb(records[-3], strict_map_key=False, ext_hook=lambda c, d: (c, d))
    assert decoded["event"] == "return"
    assert decoded["arg"][0] == 0 and decoded["locals"]["value"] == decoded["arg"]
    assert (decoded["locals"]["text"] == text) == (len(text) < 100)


def test_a_repr_that_rebinds_a_later_local(tool, tmp_path):
    """The repr of one local rebinds a later one through the frame, dropping
    the last reference to what it held, and makes an object of another class
    in its place: the record still shows the value the local held when the
    locals were read."""
    source = """
import sys


class Plain:
    pass


class Other:
    pass


class Rebinder:
    def __repr__(self):
        self.frame.f_locals["later"] = None
        self.made = Other()
        return "R"


def rebinding():
    rebinder = Rebinder.__new__(Rebinder)  # no __init__ record asks for its repr first
    rebinder.frame = sys._getframe()
    later = Plain()
    return None
"""
    records = records_of(tmp_path, source, lambda ns: ns["rebinding"]())
    decoded = [msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for raw in records]
    (returned,) = [r for r in decoded if r["co_name"] == "rebinding" and r["event"] == "return"]
    assert returned["locals"]["rebinder"] == (0, b"R")
    code, text = returned["locals"]["later"]
    assert code == 0 and text.startswith(b"<inert.Plain object at 0x"), text


DEFAULT_TEXT_SOURCE = """
class Plain:
    __slots__ = ("x",)

    def __init__(self, x):
        self.x = x


class Sub(Plain):
    __slots__ = ()


class Shown:
    def __repr__(self):
        return "Shown()"


def pair(a, b):
    return a
"""

# Objects shown as their default text beside values that are not: the
# second record of a frame on and after is written in one pass.
PAIRS = {
    "plain": lambda ns: (ns["Plain"](1), 2.5),
    "own-repr": lambda ns: (ns["Shown"](), 1),
    "same-object-twice": lambda ns: (lambda p: (p, p))(ns["Plain"](1)),
    "with-own-repr": lambda ns: (ns["Plain"](1), ns["Shown"]()),
    "subclass": lambda ns: (ns["Sub"](1), ns["Plain"](2)),
    "container": lambda ns: ([ns["Plain"](1)], None),
}


def assert_pair_records(records, values, dump):
    """The call and return records of pair(a, b) for each (a, b) of
    `values`, in order, as the encoder writes their values."""
    mine = [r for r in records if b"\xa7co_name\xa4pair" in r]
    assert len(mine) == 2 * len(values)
    for index, (a, b) in enumerate(values):
        call, returned = mine[2 * index : 2 * index + 2]
        local = dump({"a": a, "b": b})
        assert b"\xa3arg\xc0\xa6locals" + local + b"\xa9timestamp" in call, (index, call)
        assert b"\xa3arg" + dump(a) + b"\xa6locals" + local + b"\xa9timestamp" in returned, (index, returned)


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
@pytest.mark.parametrize("make", PAIRS.values(), ids=PAIRS.keys())
def test_objects_with_their_default_text_recorded_as_the_encoder_writes_them(tool, tmp_path, make, lightweight):
    values = []

    def calls(ns):
        values.append(make(ns))
        for _ in range(3):
            ns["pair"](*values[0])

    records = records_of(tmp_path, DEFAULT_TEXT_SOURCE, calls, {"lightweight_repr": lightweight})
    dump = lambda value: _vemo._native_dump_msgpack(value, lightweight_repr=lightweight)  # noqa: E731
    assert_pair_records(records, values * 3, dump)


def test_default_texts_follow_the_class_as_it_changes(tool, tmp_path):
    """A class given its own repr (seen by a subclass too), its repr taken
    away again, a new module and a new qualified name: every record shows
    the text of the class as it was when written."""
    texts = []

    def calls(ns):
        plain, sub = ns["Plain"](1), ns["Sub"](2)
        stages = [
            lambda: None,
            lambda: setattr(ns["Plain"], "__repr__", lambda self: "own"),
            lambda: delattr(ns["Plain"], "__repr__"),
            lambda: setattr(ns["Plain"], "__module__", "moved"),
            lambda: setattr(ns["Plain"], "__qualname__", "Renamed"),
        ]
        for stage in stages:
            stage()
            # More records than a code's frames skip the one-pass writer for
            # after it declined one (for the class's own repr).
            for _ in range(70):
                ns["pair"](plain, sub)
                texts.append((_vemo._native_dump_msgpack(plain), _vemo._native_dump_msgpack(sub)))

    records = records_of(tmp_path, DEFAULT_TEXT_SOURCE, calls)
    mine = [r for r in records if b"\xa7co_name\xa4pair" in r]
    assert len(mine) == 2 * len(texts)
    for index, (a, b) in enumerate(texts):
        local = b"\x82\xa1a" + a + b"\xa1b" + b
        call, returned = mine[2 * index : 2 * index + 2]
        assert b"\xa3arg\xc0\xa6locals" + local + b"\xa9timestamp" in call, (index, call)
        assert b"\xa3arg" + a + b"\xa6locals" + local + b"\xa9timestamp" in returned, (index, returned)
    assert len({a for a, _ in texts}) == 4  # default, own, moved, renamed


def test_an_object_under_construction_recorded_as_the_encoder_writes_it(tool, tmp_path):
    """__init__'s records hold the instance being made: a class with
    object's repr shows its default text there too."""
    made = []
    records = records_of(tmp_path, DEFAULT_TEXT_SOURCE, lambda ns: made.extend(ns["Plain"](k) for k in range(3)))
    dump = _vemo._native_dump_msgpack
    inits = [r for r in records if b"\xa7co_name\xa8__init__" in r]
    assert len(inits) == 6
    for index, value in enumerate(made):
        call, returned = inits[2 * index : 2 * index + 2]
        assert b"\xa6locals" + dump({"self": value, "x": index}) + b"\xa9timestamp" in call
        assert b"\xa3arg\xc0\xa6locals" + dump({"self": value, "x": index}) + b"\xa9timestamp" in returned


@pytest.mark.parametrize("spare", [0, -1], ids=["at-budget", "past-budget"])
def test_a_budget_that_ends_at_an_object_default_text(tool, tmp_path, spare):
    """A budget of exactly the bytes of an object's text keeps it (the
    locals map around it goes over and is written entry by entry); one byte
    less turns it into the marker."""
    values = []

    def calls(ns):
        values.append((ns["Plain"](1), 0))
        for _ in range(3):
            ns["pair"](*values[0])

    # The text's length depends on the address's digits: measured on an
    # instance of the same class made apart.
    apart = {"__name__": "inert"}
    exec(compile(DEFAULT_TEXT_SOURCE, FILE_NAME, "exec"), apart)
    budget = len(_vemo._native_dump_msgpack(apart["Plain"](1))) + spare
    records = records_of(tmp_path, DEFAULT_TEXT_SOURCE, calls, {"max_value_mb": budget / 2**20})
    if len(_vemo._native_dump_msgpack(values[0][0])) != budget - spare:
        pytest.skip("the address took another number of digits")
    dump = _vemo._native_dump_msgpack
    if spare == 0:
        assert_pair_records(records, values * 3, dump)
        return
    mine = [msgpack.unpackb(r, strict_map_key=False, ext_hook=lambda c, d: (c, d)) for r in records]
    returns = [r for r in mine if r["co_name"] == "pair" and r["event"] == "return"]
    assert len(returns) == 3
    for record in returns:
        assert record["arg"][0] == 12 and record["arg"][1].startswith(b"Plain exceeded max_value_mb")
        assert record["locals"] == {"a": record["arg"], "b": 0}
