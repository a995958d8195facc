"""Reuse of repr texts across events: a reused text must always be the text
the repr would give now. Programs are recorded for real and their records
compared with the texts computed outside the recording, with verify mode
recomputing every reused text, and byte for byte with reuse switched off."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vemo
from vemo import _vemo, db, profiling
from vemo.trace import read_trace

FILE_NAME = "app/reuse.py"
ADDRESS = re.compile(rb"0x[0-9a-f]+")
FRAME_ID = re.compile(rb"\xbefrm_[0-9A-Z]{26}")
TIMESTAMP = re.compile(rb"\xa9timestamp\xcb.{8}", re.DOTALL)


@pytest.fixture
def reuse():
    """Reuse on, verify and statistics on, counters from zero."""
    _vemo._repr_reuse_configure(enabled=True, verify=True, stats=True)
    _vemo._repr_reuse_stats(reset=True)
    yield
    _vemo._repr_reuse_configure(enabled=True, verify=False, stats=False)
    _vemo._repr_reuse_stats(reset=True)


def record(tmp_path: Path, source: str, namespace: dict | None = None) -> list[bytes]:
    """Runs ``main()`` of ``source`` under a recording; its raw frame records."""
    module = types.ModuleType("app")  # dataclasses look their module up
    module.__dict__.update(namespace or {})
    code = compile(textwrap.dedent(source), FILE_NAME, "exec")
    db_path = tmp_path / "db.sqlite3"
    sys.modules["app"] = module
    try:
        with vemo.enabled(config={}, db_path=db_path) as recording:
            exec(code, module.__dict__)
            module.main()
    finally:
        del sys.modules["app"]
    if namespace is not None:
        namespace.update(module.__dict__)
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    return [
        raw
        for thread in trace.threads
        for raw in thread.raw_frames()
        if decode(raw)["path"].startswith(FILE_NAME)
    ]


def decode(raw: bytes) -> dict:
    return msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda code, data: (code, data))


def observed(records: list[bytes]) -> list[str]:
    """The repr texts of ``v`` in the call records of ``observe``."""
    texts = []
    for raw in records:
        frame = decode(raw)
        if frame["qualname"].endswith("observe") and frame["event"] == "call":
            code, data = frame["locals"]["v"]
            assert code == 0
            texts.append(data.decode())
    return texts


def normalise(raw: bytes) -> bytes:
    raw = FRAME_ID.sub(b"\xbefrm_" + b"X" * 26, raw)
    raw = TIMESTAMP.sub(b"\xa9timestamp\xcb" + b"\x00" * 8, raw)
    return ADDRESS.sub(lambda m: b"0x" + b"X" * (len(m.group()) - 2), raw)


def stats() -> dict:
    return _vemo._repr_reuse_stats()


def test_the_fourth_repr_of_an_unchanged_object_is_the_first_reused(reuse, tmp_path):
    """The 1st repr queues the audit, the 2nd inserts an entry, the 3rd
    confirms it, and every later one is served from the cache."""
    source = """
        class Point:
            def __init__(self, x, y):
                self.x = x
                self.y = y
            def __repr__(self):
                return f"Point({self.x}, {self.y})"

        def observe(v):
            return 0

        def main():
            p = Point(1, 2)
            observe(p)
            observe(p)
    """
    assert observed(record(tmp_path, source)) == ["Point(1, 2)"] * 2
    s = stats()
    assert s["python_reprs"] >= 4
    assert (s["pending_audits"], s["inserted"], s["confirmations"]) == (1, 2, 1)
    assert s["hits"] == s["python_reprs"] - 3
    assert s["verify_checks"] == s["hits"] and s["verify_mismatches"] == 0
    assert s["per_type"]["Point"][0] == s["hits"]
    assert s["enabled"] is True and s["verify"] is True


# Each case: a class (its __repr__ and helpers), how to make the object,
# how to change it behind the repr's back, and whether reuse can happen
# before the change (the repr is certifiable).
CASES = {
    "attribute set": ("C(1)", "v.x = 2", True),
    "through __dict__": ("C(1)", "v.__dict__['x'] = 2", True),
    "through vars().update": ("C(1)", "vars(v).update(x=2)", True),
    "object.__setattr__": ("C(1)", "object.__setattr__(v, 'x', 2)", True),
    "equal int, new object": ("C(10**30)", "v.x = 10**30 + 1", True),
    "float": ("C(1.5)", "v.x = 2.5", True),
    "str": ("C('a')", "v.x = 'b'", True),
    "deleted attribute falls back to the class": ("C(1)", "del v.x", True),
    "class attribute": ("C(1)", "C.label = 'changed'", True),
    "class attribute of a base": ("C(1)", "Base.label = 'changed'", True),
    "shadowing class attribute": ("C(1)", "C.x = 'class'; del v.x", True),
    "instance __class__": ("C(1)", "v.__class__ = D", True),
    "__repr__ replaced": ("C(1)", "C.__repr__ = lambda self: 'replaced'", True),
    "__repr__ code swapped": ("C(1)", "C.__repr__.__code__ = other_repr.__code__", True),
    "class renamed": ("C(1)", "C.__name__ = 'Renamed'", True),
    "global type rebound": ("C(1)", "globals()['type'] = lambda o: int", True),
    "non-str key in the instance dict": ("C(1)", "v.__dict__[1] = 2; v.__dict__['x'] = 9", True),
    "slot": ("Slotted(1)", "v.a = 2", True),
    "slot through its descriptor": ("Slotted(1)", "Slotted.a.__set__(v, 3)", True),
    "list item through a C method": ("C([1, 2])", "v.x.append(3)", True),
    "list item replaced": ("C([1, 2])", "v.x[0] = 'one'", True),
    "dict value": ("C({'k': 1})", "v.x['k'] = 2", True),
    "dict key added": ("C({'k': 1})", "v.x.setdefault('j', 0)", True),
    "tuple replaced by an equal-length one": ("C((1, 2))", "v.x = (1, 3)", True),
    "nested object": ("C(Inner(1))", "v.x.n = 5", True),
    "nested object's class renamed": ("C(Plain())", "Plain.__qualname__ = 'Other'", True),
    "nested object's module": ("C(Plain())", "Plain.__module__ = 'elsewhere'", True),
    "type name read through __class__": ("Named(1)", "Named.__qualname__ = 'Q'", True),
    "dataclass field": ("Data(1, [2])", "v.y.append(3)", True),
    "dataclass nested": ("Data(Data(1, 'in'), 'out')", "v.x.y = 'changed'", True),
    "dataclass wrapped function swapped": ("Data(1, 2)", "Data.__repr__.__wrapped__.__code__ = other_data_repr.__code__", True),
    "dataclass repr marked in progress": ("Data(1, 2)", "mark_in_progress(v)", True),
    "dataclass set of reprs in progress replaced": ("Data(1, 2)", "running_cell().cell_contents = {(id(v), get_ident())}", True),
    "repr reads a global": ("Global(1)", "global G; G = 'changed'", False),
    "custom __getattribute__": ("Custom(1)", "v.x = 2", False),
    "property": ("Prop(1)", "v._x = 2", True),
    "property replaced": ("Prop(1)", "Prop.x = property(lambda self: 'new')", True),
    "property getter changed in place": ("Prop(1)", "Prop.x.__init__(other_getter)", True),
    "property getter reading a slot": ("SlotProp(1)", "v._a = 2", True),
    "custom descriptor": ("Described(1)", "v.__dict__['_v'] = 2", False),
}

CORPUS = """
import dataclasses

G = "global"

@dataclasses.dataclass
class Data:
    x: object
    y: object

class Base:
    label = "base"
    x = "default"

class C(Base):
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return f"{type(self).__name__}(x={self.x!r}, label={self.label})"

class D(C):
    def __repr__(self):
        return f"D:{self.x!r}"

from _thread import get_ident

def running_cell():
    wrapper = Data.__repr__
    return wrapper.__closure__[wrapper.__code__.co_freevars.index("repr_running")]

def mark_in_progress(v):
    running_cell().cell_contents.add((id(v), get_ident()))

def other_data_repr(self):
    return f"other {self.x!r}"

def other_repr(self):
    return f"other {self.label}"

class Slotted:
    __slots__ = ("a",)
    def __init__(self, a):
        self.a = a
    def __repr__(self):
        return f"Slotted({self.a})"

class Inner:
    def __init__(self, n):
        self.n = n
    def __repr__(self):
        return "Inner<" + f"{self.n}" + ">"

class Plain:
    pass

class Named:
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return self.__class__.__qualname__ + f"/{self.x}"

class Global:
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return f"{G}:{self.x}"

class Custom(C):
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)

class Prop:
    def __init__(self, x):
        self._x = x
    @property
    def x(self):
        return self._x
    def __repr__(self):
        return f"Prop({self.x})"

def other_getter(self):
    return "other"

class SlotProp:
    __slots__ = ("_a",)
    def __init__(self, a):
        self._a = a
    @property
    def a(self):
        return self._a
    def __repr__(self):
        return f"SlotProp({self.a!r})"

class Descriptor:
    def __get__(self, obj, objtype=None):
        return obj._v

class Described:
    d = Descriptor()
    def __init__(self, v):
        self._v = v
    def __repr__(self):
        return f"Described({self.d})"

def observe(v):
    return 0

expected = []

def main():
    v = {make}
    for _ in range(3):
        observe(v)
    expected.append(repr_outside(v))
    {change}
    expected.append(repr_outside(v))
    for _ in range(3):
        observe(v)
"""


def repr_outside_recording(value):
    """repr(value) with this thread's recording suspended."""
    previous = _vemo.set_current_thread_vemo_worker(True)
    try:
        return repr(value)
    finally:
        _vemo.set_current_thread_vemo_worker(previous)


@pytest.mark.parametrize("case", sorted(CASES))
def test_verify_mode_never_finds_a_stale_text(reuse, tmp_path, case):
    make, change, certifiable = CASES[case]
    source = CORPUS.replace("{make}", make).replace("{change}", change)
    namespace = {"repr_outside": repr_outside_recording}
    texts = observed(record(tmp_path, source, namespace))
    before, after = namespace["expected"]
    assert before != after, "the change must show in the repr"
    assert texts == [before] * 3 + [after] * 3
    s = stats()
    assert s["verify_mismatches"] == 0, s["mismatch_examples"]
    if certifiable:
        assert s["hits"] >= 2, "the case must exercise reuse"
    else:
        assert s["hits"] == 0
        assert s["uncertifiable"] + s["negative_skips"] >= 1


def test_a_repr_within_the_programs_own_repr_never_uses_the_cache(reuse, tmp_path):
    """While the program runs repr() of a list, the frames it records hold
    the list's items with Py_Repr set: those are recomputed."""
    source = """
        class Point:
            def __init__(self, x):
                self.x = x
            def __repr__(self):
                return f"Point({self.x})"

        def observe(v):
            return 0

        def main():
            p = Point(1)
            for _ in range(3):
                observe(p)
            return repr([p])
    """
    record(tmp_path, source)
    s = stats()
    assert s["context_refusals"] >= 1
    assert s["verify_mismatches"] == 0


def test_inside_a_recursion_guarded_repr_the_object_is_recorded_as_its_fill_value(reuse, tmp_path):
    """The program's own repr(d) runs the wrapped __repr__ as a recorded
    call whose self is d while d's repr is in progress: its real repr there
    is "...", whatever the cache holds for d."""
    source = """
        import reprlib

        class Data:
            def __init__(self, x):
                self.x = x

            @reprlib.recursive_repr()
            def __repr__(self):
                return f"Data(x={self.x})"

        def observe(v):
            return 0

        def main():
            d = Data(1)
            for _ in range(3):
                observe(d)
            text = repr(d)
            observe(d)
            return text
    """
    records = record(tmp_path, source)
    selves = [
        decode(raw)["locals"]["self"][1].decode()
        for raw in records
        if decode(raw)["qualname"].endswith("__repr__") and decode(raw)["event"] == "call"
    ]
    assert selves == ["..."]
    assert observed(records) == ["Data(x=1)"] * 4
    s = stats()
    assert s["hits"] >= 2 and s["verify_mismatches"] == 0


POINT = """
import threading

class Point:
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return f"Point({self.x})"

def observe(v):
    return 0

def observe_on_a_thread(v, times):
    thread = threading.Thread(target=lambda: [observe(v) for _ in range(times)])
    thread.start()
    thread.join()
"""


def test_each_thread_has_its_own_cache_and_none_serves_a_stale_text(reuse, tmp_path):
    source = POINT + """
def main():
    p = Point(1)
    observe_on_a_thread(p, 4)
    for _ in range(4):
        observe(p)
    p.x = 2
    observe_on_a_thread(p, 4)
    observe(p)
"""
    texts = observed(record(tmp_path, source))  # grouped by thread
    assert sorted(texts) == ["Point(1)"] * 8 + ["Point(2)"] * 5
    s = stats()
    # Every thread fills its own cache: three threads, three insertions
    # before the change at least.
    assert s["hits"] >= 6 and s["inserted"] >= 6
    assert s["verify_mismatches"] == 0


class HostProfiler:
    """A host profiler object with the attributes registration reads."""

    def __init__(self, tmp_path):
        self.config = {}
        self.trace_id = profiling.new_trace_id()
        self.db_path = str(tmp_path / "db.sqlite3")
        self.one_trace_per_test = False
        self.trace_name = None
        self.source = "tests"

    def __call__(self, *args):
        return None


def test_the_profiler_reuses_reprs_until_it_releases_them(reuse, tmp_path):
    app = types.ModuleType("app")
    exec(compile(POINT, FILE_NAME, "exec"), app.__dict__)
    p = app.Point(1)
    host = HostProfiler(tmp_path)
    _vemo.register_profiler(host)
    try:
        for _ in range(3):
            app.observe(p)
        assert stats()["hits"] >= 1
        assert host.native_profiler.release_repr_reuse() is None
        _vemo._repr_reuse_stats(reset=True)
        app.observe(p)  # a call and a return: recorded anew, then confirmed
    finally:
        profiling.stop()
    s = stats()
    assert (s["hits"], s["misses"], s["confirmations"], s["pending_audits"]) == (0, 1, 1, 0)


def test_stats_reset_returns_the_figures_before_it(reuse, tmp_path):
    source = """
        class Point:
            def __init__(self, x):
                self.x = x
            def __repr__(self):
                return f"Point({self.x})"

        def observe(v):
            return 0

        def main():
            p = Point(1)
            for _ in range(3):
                observe(p)
    """
    record(tmp_path, source)
    before = _vemo._repr_reuse_stats(reset=True)
    after = _vemo._repr_reuse_stats()
    assert before["hits"] > 0 and before["per_type"]
    counters = list(after)[:24]
    assert counters[0] == "verify_repr_ns" and counters[-1] == "snapshot_dicts"
    assert all(after[name] == 0 for name in counters)
    assert after["per_type"] == {} and after["mismatch_examples"] == [] and after["uncertifiable_reasons"] == {}


def test_uncertifiable_reasons_are_counted(reuse, tmp_path):
    source = """
        class Custom:
            def __init__(self, x):
                self.x = x
            def __getattribute__(self, name):
                return object.__getattribute__(self, name)
            def __repr__(self):
                return f"Custom({self.x})"

        class Deep:
            def __init__(self, inner):
                self.inner = inner
            def __repr__(self):
                return f"D{self.inner!r}"

        def observe(v):
            return 0

        def main():
            c = Custom(1)
            deep = Deep(None)
            for _ in range(45):
                deep = Deep(deep)
            for _ in range(3):
                observe(c)
                observe(deep)
    """
    record(tmp_path, source)
    reasons = stats()["uncertifiable_reasons"]
    assert reasons.get("custom attribute access", 0) >= 1
    assert reasons.get("graph too deep", 0) >= 1


# Property: whatever a program does to the objects between events, the
# records written with reuse are byte for byte those written without it.

OPERATIONS = [
    "a.x = {n}",
    "a.x = 'text{n}'",
    "a.x = [{n}]",
    "a.x = b",
    "b.items.append({n})",
    "b.items[:] = []",
    "b.items = [a] if a.x is not b else []",
    "s.a = {n}.5",
    "s.a = 'slot{n}'",
    "a.__dict__['x'] = ({n}, '{n}')",
    "A.tag = 't{n}'",
    "a.tag = 'own{n}'",
    "a.__dict__.pop('tag', None)",
    "B.__qualname__ = 'B{n}'",
    "a.__class__ = A2 if type(a) is A else A",
    "a.x = {{'k': {n}}}",
    "a.x = a.x if type(a.x) is not dict else a.x.update(k={n}) or a.x",
]

PROPERTY_PROGRAM = """
class A:
    tag = "t"
    def __init__(self):
        self.x = 0
    def __repr__(self):
        return f"A({{self.x!r}}, {{self.tag}})"

class A2(A):
    def __repr__(self):
        return f"A2[{{self.x!r}}]"

class B:
    def __init__(self):
        self.items = []
    def __repr__(self):
        return f"{{type(self).__qualname__}}{{self.items!r}}"

class S:
    __slots__ = ("a",)
    def __init__(self):
        self.a = 1
    def __repr__(self):
        return f"S({{self.a}})"

def observe(a, b, s):
    return 0

def main():
    a, b, s = A(), B(), S()
{steps}
"""


def property_source(ops: list[tuple[int, int]]) -> str:
    steps = []
    for n, (op, repeats) in enumerate(ops):
        steps.append("    " + OPERATIONS[op].format(n=n))
        steps.extend(["    observe(a, b, s)"] * repeats)
    return PROPERTY_PROGRAM.format(steps="\n".join(steps))


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(st.integers(0, len(OPERATIONS) - 1), st.integers(1, 4)), min_size=1, max_size=12))
def test_records_are_identical_with_and_without_reuse(tmp_path_factory, ops):
    source = property_source(ops)
    runs = []
    try:
        for enabled in (False, True):
            _vemo._repr_reuse_configure(enabled=enabled, verify=False, stats=False)
            runs.append([normalise(raw) for raw in record(tmp_path_factory.mktemp("run"), source)])
    finally:
        _vemo._repr_reuse_configure(enabled=True)
    assert runs[0] == runs[1]


def test_records_are_identical_once_reuse_is_warm(tmp_path):
    """The property above, with reuse surely serving texts: many observes
    of the same objects between changes."""
    ops = [(0, 6), (4, 6), (8, 6), (10, 6), (13, 6), (14, 6), (15, 6), (16, 6)]
    source = property_source(ops)
    _vemo._repr_reuse_stats(reset=True)
    runs = []
    try:
        for enabled in (False, True):
            _vemo._repr_reuse_configure(enabled=enabled)
            runs.append([normalise(raw) for raw in record(tmp_path / str(enabled), source)])
        hits = _vemo._repr_reuse_stats(reset=True)["hits"]
    finally:
        _vemo._repr_reuse_configure(enabled=True)
    assert hits > 20
    assert runs[0] == runs[1]


# Subprocesses: the environment switches, and a lying audit that verify
# mode must catch.

MISMATCH_PROGRAM = """
import pathlib, sys, tempfile
import vemo
from vemo import _vemo

COUNTER = 0

class Tick:
    def __repr__(self):
        return f"tick {COUNTER}"

def observe(v):
    return 0

def main():
    global COUNTER
    t = Tick()
    for COUNTER in range(6):
        observe(t)

with tempfile.TemporaryDirectory() as tmp:
    with vemo.enabled(config={}, db_path=pathlib.Path(tmp) / "db.sqlite3") as recording:
        main()
    from vemo import db
    from vemo.trace import read_trace
    import msgpack
    trace = read_trace(db.get_trace(pathlib.Path(tmp) / "db.sqlite3", recording.trace_id).path)
    texts = []
    for thread in trace.threads:
        for raw in thread.raw_frames():
            frame = msgpack.unpackb(raw, strict_map_key=False, ext_hook=lambda c, d: (c, d))
            if frame["qualname"].endswith("observe") and frame["event"] == "call":
                texts.append(frame["locals"]["v"][1].decode())
s = _vemo._repr_reuse_stats()
print(repr((texts, s["enabled"], s["hits"], s["verify_mismatches"], s["mismatch_examples"])))
"""


def run_program(tmp_path: Path, env: dict[str, str], pythonpath: str | None = None) -> tuple[object, str]:
    script = tmp_path / "program.py"
    script.write_text(MISMATCH_PROGRAM)
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("VEMO_REPR_REUSE")}
    full_env.update(env)
    if pythonpath:
        full_env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, str(script)], env=full_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1]), done.stderr


LYING_AUDIT = "SUPPORTED = True\n\ndef _references():\n    pass\n\ndef classify(code):\n    return (1, ((), ()))\n"


def lying_package(tmp_path: Path, audit: str = LYING_AUDIT) -> str:
    """A copy of the installed package with another audit: by default one
    that certifies every repr as reading nothing at all."""
    target = tmp_path / "site" / "vemo"
    shutil.copytree(Path(vemo.__file__).parent, target)
    (target / "_repr_audit.py").write_text(audit)
    return str(target.parent)


@pytest.mark.parametrize(
    "audit,outcome",
    [
        ("SUPPORTED = False\n" + LYING_AUDIT.split("\n", 1)[1], "False"),
        ("raise ValueError('broken audit')\n", "False"),
        ("SUPPORTED = True\n", "False"),  # no classify
        ("raise KeyboardInterrupt\n", "import failed"),
    ],
)
def test_an_audit_that_cannot_serve_keeps_reuse_off(tmp_path, audit, outcome):
    script = tmp_path / "probe.py"
    script.write_text(
        "try:\n"
        "    from vemo import _vemo\n"
        "except BaseException:\n"
        "    print('import failed')\n"
        "else:\n"
        "    print(_vemo._repr_reuse_stats()['enabled'])\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEMO_REPR_REUSE")}
    env["PYTHONPATH"] = lying_package(tmp_path, audit)
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == outcome, done.stderr


def test_verify_mode_reports_a_stale_text_and_writes_the_real_one(tmp_path):
    log = tmp_path / "mismatches.log"
    (texts, enabled, hits, mismatches, examples), stderr = run_program(
        tmp_path, {"VEMO_REPR_REUSE_VERIFY": "1", "VEMO_REPR_REUSE_VERIFY_LOG": str(log)}, lying_package(tmp_path)
    )
    assert enabled is True
    assert texts == [f"tick {n}" for n in range(6)]  # the real texts, never the stale ones
    assert hits >= 1 and mismatches >= 1
    assert examples[0] == 'Tick: cached "tick 1" != real "tick 2"'
    assert 'vemo repr reuse MISMATCH Tick: cached "tick 1" != real "tick 2"' in stderr
    assert log.read_text().splitlines()[0] == 'vemo repr reuse MISMATCH Tick: cached "tick 1" != real "tick 2"'


def test_the_lying_audit_without_verify_shows_what_verify_prevents(tmp_path):
    """The same program without verify mode writes the stale text: the
    guards, not the cache, are what keeps records right."""
    (texts, enabled, hits, mismatches, _), _ = run_program(tmp_path, {}, lying_package(tmp_path))
    assert hits >= 1 and mismatches == 0
    assert texts != [f"tick {n}" for n in range(6)]


@pytest.mark.parametrize("value", ["0"])
def test_reuse_switched_off_at_import_stays_off(tmp_path, value):
    script = tmp_path / "off.py"
    script.write_text(
        "from vemo import _vemo\n"
        "_vemo._repr_reuse_configure(enabled=True)\n"
        "print(_vemo._repr_reuse_stats()['enabled'])\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEMO_REPR_REUSE")}
    for setting, expected in ((value, "False"), ("00", "True"), ("", "True")):
        env["VEMO_REPR_REUSE"] = setting
        done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == expected, (setting, done.stderr)


@pytest.mark.parametrize(
    "setting,expected", [("", False), ("0", False), ("1", True), ("x", True), ("00", True), ("no", True)]
)
def test_verify_switch_from_the_environment(tmp_path, setting, expected):
    script = tmp_path / "verify.py"
    script.write_text("from vemo import _vemo\nprint(_vemo._repr_reuse_stats()['verify'])\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEMO_REPR_REUSE")}
    env["VEMO_REPR_REUSE_VERIFY"] = setting
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == str(expected), done.stderr
