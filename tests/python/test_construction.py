"""Objects still inside their constructor are recorded as a placeholder
text instead of their repr: in recordings of both back ends, in the native
and host encoders alike, with the native stack walk agreeing with the host's
answer, and with the environment switches read at import."""

from __future__ import annotations

import dataclasses
import json
import os
import subprocess
import sys
from typing import Any

import msgpack
import pytest

import vemo
from vemo import _construction, _vemo, db, serialize
from vemo.trace import read_trace

PROGRAM = '''
class Order:
    def __init__(self, number, lines):
        audit(self)
        self.number = number
        self.lines = lines
        self.total = sum(lines)

    def __repr__(self):
        return f"Order({self.number}, total={self.total})"


class Basket:
    def __init__(self, owner):
        self.order = Order(7, [2, 3])
        audit(self.order)
        self.owner = owner

    def __repr__(self):
        return f"Basket({self.owner})"


class Tag(list):
    # __init__ is list's own, a C function: no constructor frame.
    def __repr__(self):
        return "Tag" + list.__repr__(self)


def audit(item):
    return None


def ship(item):
    return item


def main():
    basket = Basket("ann")
    ship(basket)
    ship(basket.order)
    ship(Tag([1, 2]))
    return basket.order.total
'''

APP_FILE = "/srv/app/shop.py"


def text(value: Any) -> Any:
    """The text of a code 0 extension, else the value itself."""
    if isinstance(value, msgpack.ExtType):
        return (value.code, value.data.decode())
    return value


def records(trace) -> list[tuple[str, str, dict[str, Any]]]:
    rows = []
    for thread in trace.threads:
        for frame in thread.frames():
            if "srv/app/shop.py" in frame["path"]:
                values = {name: text(value) for name, value in frame["locals"].items()}
                rows.append((frame["event"], frame["qualname"], values))
    return rows


@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_recorded_constructors_show_placeholders_until_they_return(tool, tmp_path, backend):
    namespace: dict[str, Any] = {"__name__": "shop"}
    exec(compile(PROGRAM, APP_FILE, "exec"), namespace)
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path, backend=backend) as recording:
        assert namespace["main"]() == 5
    rows = records(read_trace(db.get_trace(db_path, recording.trace_id).path))

    order_building = (0, "<shop.Order object under construction>")
    basket_building = (0, "<shop.Basket object under construction>")
    order_done = (0, "Order(7, total=5)")
    basket_done = (0, "Basket(ann)")

    def locals_of(event: str, qualname: str) -> list[dict[str, Any]]:
        return [values for got_event, got_qualname, values in rows if (got_event, got_qualname) == (event, qualname)]

    # Nested constructors: both objects are under construction while the
    # inner one runs; a callee's argument is the object itself.
    assert locals_of("call", "shop.Basket.__init__") == [{"self": basket_building, "owner": "ann"}]
    assert locals_of("call", "shop.Order.__init__") == [
        {"self": order_building, "number": 7, "lines": [2, 3]}
    ]
    assert locals_of("call", "shop.audit") == [{"item": order_building}, {"item": order_done}]
    # At its return instruction the constructor's object is complete.
    [order_returned] = locals_of("return", "shop.Order.__init__")
    assert order_returned["self"] == order_done
    [basket_returned] = locals_of("return", "shop.Basket.__init__")
    assert basket_returned["self"] == basket_done
    # Outside any constructor, and for a class whose __init__ is C code,
    # the real repr.
    assert [values["item"] for values in locals_of("call", "shop.ship")] == [
        basket_done,
        order_done,
        (0, "Tag[1, 2]"),
    ]
    assert _vemo._native_construction_walk_state() == "valid"


class Fragile:
    """A repr that fails until __init__ has set everything."""

    def __init__(self, seen, *, method=False, lightweight=False):
        value = self.describe if method else self
        seen.append(
            (
                _vemo._native_dump_msgpack(value, lightweight_repr=lightweight),
                serialize.dump_msgpack(value, lightweight_repr=lightweight),
            )
        )
        self.ready = True

    def describe(self):
        return "fragile"

    def __repr__(self):
        return f"Fragile(ready={self.ready})"


class Plain:
    def __init__(self, seen):
        seen.append(_vemo._native_dump_msgpack(self))


PLACEHOLDER = f"<{__name__}.Fragile object under construction>"


@pytest.mark.parametrize(
    ("method", "lightweight", "expected"),
    [
        (False, False, PLACEHOLDER),
        (False, True, None),  # lightweight reprs run no __repr__: no placeholder needed
        (True, False, f"<bound method Fragile.describe of {PLACEHOLDER}>"),
        (True, True, None),
    ],
)
def test_native_and_host_encoders_agree_on_placeholders(method, lightweight, expected):
    seen: list[tuple[bytes, bytes]] = []
    obj = Fragile(seen, method=method, lightweight=lightweight)
    [(native, host)] = seen
    assert native == host
    decoded = msgpack.unpackb(native)
    if expected is None:
        assert b"under construction" not in decoded.data
    else:
        assert decoded == msgpack.ExtType(0, expected.encode())
    # Afterwards the same object has its real repr.
    if not lightweight:
        done = msgpack.unpackb(_vemo._native_dump_msgpack(obj.describe if method else obj))
        assert b"Fragile(ready=True)" in done.data


class Forwarding:
    """A repr and attribute lookups that go to a wrapped object, which
    __init__ sets last: with attribute access of its own even the
    lightweight text (which reads __class__) may run its code, so it gets a
    placeholder in lightweight mode too."""

    def __init__(self, seen):
        seen.append(
            (
                _vemo._native_dump_msgpack(self, lightweight_repr=True),
                serialize.dump_msgpack(self, lightweight_repr=True),
            )
        )
        self.wrapped = None

    def __getattr__(self, name):
        return getattr(self.wrapped, name)

    def __repr__(self):
        return f"Forwarding({self.wrapped!r})"


def test_lightweight_placeholder_for_custom_attribute_access():
    seen: list[tuple[bytes, bytes]] = []
    Forwarding(seen)
    [(native, host)] = seen
    assert native == host
    assert msgpack.unpackb(native) == msgpack.ExtType(0, b"<Forwarding object under construction>")


def test_a_class_with_object_repr_never_gets_a_placeholder():
    seen: list[bytes] = []
    Plain(seen)
    assert msgpack.unpackb(seen[0]).data.startswith(b"<")
    assert b"object at 0x" in msgpack.unpackb(seen[0]).data


def test_placeholders_follow_a_renamed_class():
    class Renamed:
        def __init__(self, seen):
            seen.append(_vemo._native_dump_msgpack(self))
            type(self).__qualname__ = "Later"
            seen.append(_vemo._native_dump_msgpack(self))

        def __repr__(self):
            raise AssertionError("repr of an object under construction")

    seen: list[bytes] = []
    Renamed(seen)
    first, second = (msgpack.unpackb(data).data.decode() for data in seen)
    assert first == f"<{__name__}.test_placeholders_follow_a_renamed_class.<locals>.Renamed object under construction>"
    assert second == f"<{__name__}.Later object under construction>"


@pytest.mark.parametrize(
    ("result", "code"),
    [
        (ValueError("no text"), 127),  # a failing host function is the repr's failure
        (b"not a str", 127),
        (None, 0),  # no placeholder: the real repr runs
    ],
)
def test_placeholder_function_results(monkeypatch, result, code):
    def replacement(value, check, lightweight):
        if isinstance(result, Exception):
            raise result
        return result

    class Odd:
        def __init__(self, seen):
            seen.append(_vemo._native_dump_msgpack(self))

        def __repr__(self):
            return "Odd()"

    monkeypatch.setattr(serialize, "_under_construction_repr", replacement)
    seen: list[bytes] = []
    Odd(seen)
    decoded = msgpack.unpackb(seen[0])
    assert decoded.code == code
    if code == 0:
        assert decoded.data == b"Odd()"


# -- the native walk against the host's answer


class Probe:
    def __init__(self, check, inner=False):
        check(self)
        if inner:
            self.inner = Probe(check)
            check(self)


class CellProbe:
    def __init__(self, check):
        self.read = lambda: self
        check(self)


class StarProbe:
    def __init__(*args):
        args[1](args[0])


class StateProbe:
    def __setstate__(self, check):
        check(self)


@dataclasses.dataclass
class PostProbe:
    check: Any

    def __post_init__(self):
        self.check(self)


class NewProbe:
    def __new__(cls, check):
        obj = super().__new__(cls)
        check(obj)
        return obj


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda check: Probe(check), id="init"),
        pytest.param(lambda check: Probe(check, inner=True), id="nested"),
        pytest.param(CellProbe, id="self-in-a-cell"),
        pytest.param(StarProbe, id="star-args"),
        pytest.param(lambda check: StateProbe().__setstate__(check), id="setstate"),
        pytest.param(PostProbe, id="post-init"),
    ],
)
def test_native_walk_agrees_with_the_host(build):
    answers = []

    def check(obj):
        answers.append((obj, _vemo._native_objects_under_construction(), _construction.objects_under_construction()))

    build(check)
    assert answers
    for obj, native, host in answers:
        assert native == host
        assert native[0] >= 1 and id(obj) in native[1 : 1 + native[0]]
        assert _construction.is_under_construction(obj, host)
    assert _vemo._native_objects_under_construction() == _construction.objects_under_construction() == [0]


def test_a_new_frame_leaves_the_answer_to_the_host():
    answers = []

    def check(obj):
        answers.append((obj, _vemo._native_objects_under_construction(), _construction.objects_under_construction()))
        answers.append(msgpack.unpackb(_vemo._native_dump_msgpack(obj)))

    class Shown(NewProbe):
        def __repr__(self):
            return "Shown()"

    Shown(check)
    (obj, native, host), shown = answers
    assert native is None
    # No __init__ yet: the object is known only through its class's group.
    assert host[0] == 0 and host[1] == id(Shown) and host[2] == 0
    assert _construction.is_under_construction(obj, host)
    assert not _construction.is_under_construction(object(), host)
    assert shown == msgpack.ExtType(0, f"<{Shown.__module__}.{Shown.__qualname__} object under construction>".encode())


def test_a_constructor_at_a_forgotten_code_objects_address_is_seen():
    """The walk remembers code objects that are not constructors; one that
    dies must be forgotten, or a new __init__ at its address is missed."""

    def make(name):
        namespace: dict[str, Any] = {}
        exec(f"def {name}(self, check):\n    self.got = check(self)\n", namespace)
        return namespace.pop(name)  # no cycle through the globals: freed at once

    class Box:
        pass

    def walk(obj):
        return _vemo._native_objects_under_construction()

    reused = 0
    for _ in range(30):
        helper = make("helpers_")  # as long as "__init__": same size
        helper(Box(), walk)
        address = id(helper.__code__)
        del helper
        init = make("__init__")
        obj = type("Built", (), {"__init__": init})(walk)
        if id(init.__code__) == address:
            reused += 1
        assert id(obj) in obj.got[1:]
    if not reused:
        pytest.skip("no new code object took a dead one's address here")


def test_native_walk_state_and_validated_answers():
    # The first value that needs the check makes the walk decide.
    Fragile([])
    assert _vemo._native_construction_walk_state() == "valid"
    got = []
    Probe(lambda obj: got.append((obj, _vemo._validated_objects_under_construction())))
    [(obj, answer)] = got
    assert answer == [1, id(obj)]


# -- the switches, read at import


CHILD = """
import json
from vemo import _vemo, serialize
import msgpack

class Fragile:
    def __init__(self, out):
        out.append(msgpack.unpackb(_vemo._native_dump_msgpack(self)).code)
        out.append(msgpack.unpackb(serialize.dump_msgpack(self)).code)
        out.append(_vemo._native_construction_walk_state())
        self.ready = True
    def __repr__(self):
        return f"Fragile({self.ready})"

out = [_vemo._native_construction_walk_state()]
Fragile(out)
print(json.dumps(out))
"""


@pytest.mark.parametrize(
    ("environment", "expected"),
    [
        ({}, ["unknown", 0, 0, "valid"]),
        ({"VEMO_CONSTRUCTION_CHECK": "0"}, ["unknown", 127, 127, "unknown"]),
        ({"VEMO_CONSTRUCTION_NATIVE": "0"}, ["unknown", 0, 0, "unknown"]),
        ({"VEMO_CONSTRUCTION_CHECK": "no", "VEMO_CONSTRUCTION_NATIVE": ""}, ["unknown", 0, 0, "valid"]),
    ],
)
def test_environment_switches(environment, expected):
    env = {key: value for key, value in os.environ.items() if not key.startswith("VEMO_CONSTRUCTION_")}
    env.update(environment)
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, check=True)
    assert json.loads(result.stdout) == expected


PROBED_CHILD = """
import json
from vemo import _construction, _vemo
import msgpack

calls = []

def probe(fn):
    calls.append(fn is _vemo._native_objects_under_construction)
    if VERDICT == "raise":
        raise ValueError("probe failed")
    return VERDICT

_construction.probe_native_walk = probe

class Fragile:
    def __init__(self, out):
        out.append(msgpack.unpackb(_vemo._native_dump_msgpack(self)).data.decode())
        self.ready = True
    def __repr__(self):
        return f"Fragile({self.ready})"

states = []
texts = []
for _ in range(66):
    Fragile(texts)
    states.append(_vemo._native_construction_walk_state())
print(json.dumps([len(calls), all(calls), states[0], states[63], states[64], states[65], sorted(set(texts))]))
"""


@pytest.mark.parametrize(
    ("verdict", "expected"),
    [
        # Decided once: the walk is used, or never again probed.
        ("True", [1, True, "valid", "valid", "valid", "valid"]),
        ("False", [1, True, "invalid", "invalid", "invalid", "invalid"]),
        ('"raise"', [1, True, "invalid", "invalid", "invalid", "invalid"]),
        # Undecided after each inconclusive probe, invalid at the 65th.
        ("None", [65, True, "unknown", "unknown", "invalid", "invalid"]),
    ],
)
def test_probe_verdicts_decide_the_walk_state(verdict, expected):
    env = {key: value for key, value in os.environ.items() if not key.startswith("VEMO_CONSTRUCTION_")}
    script = f"VERDICT = {verdict}\n" + PROBED_CHILD
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    *got, texts = json.loads(result.stdout)
    assert got == expected
    # Whatever the walk's state, the host's answer keeps the placeholder.
    assert texts == ["<__main__.Fragile object under construction>"]
