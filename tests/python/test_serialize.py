"""The value encoding: the exact bytes of the forms that are pinned down,
cycles and the careful retry, reprs and their fallbacks, shared references,
and the agreement of the native encoder with the host serializer."""

import contextvars
import datetime
import decimal
import enum
import pickle
import subprocess
import sys
import threading
import types

import msgpack
import pytest

import vemo._vemo as _vemo
import vemo.serialize as serialize

native = _vemo._native_dump_msgpack
host = serialize.dump_msgpack


def both(value, **kwargs):
    """The encoding of `value`, asserting that both encoders agree."""
    a = native(value, **kwargs)
    b = host(value, **kwargs)
    assert a == b, (a.hex(" "), b.hex(" "))
    return a


def both_raise(value, **kwargs):
    with pytest.raises(BaseException) as native_error:
        native(value, **kwargs)
    with pytest.raises(BaseException) as host_error:
        host(value, **kwargs)
    assert type(native_error.value) is type(host_error.value)
    assert str(native_error.value) == str(host_error.value)
    return native_error.value


def ext(code, payload):
    return msgpack.packb(msgpack.ExtType(code, payload))


class Color(enum.IntEnum):
    RED = 1


class Small(int):
    pass


class Plain:
    pass


class Reprs:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class Raises:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


class SubDict(dict):
    pass


class SubTuple(tuple):
    pass


INTEGERS = [
    (0, "00"),
    (127, "7f"),
    (128, "cc 80"),
    (255, "cc ff"),
    (256, "cd 01 00"),
    (65535, "cd ff ff"),
    (65536, "ce 00 01 00 00"),
    (2**32 - 1, "ce ff ff ff ff"),
    (2**32, "cf 00 00 00 01 00 00 00 00"),
    (2**63 - 1, "cf 7f ff ff ff ff ff ff ff"),
    (2**63, "cf 80 00 00 00 00 00 00 00"),
    (2**64 - 1, "cf ff ff ff ff ff ff ff ff"),
    (2**64, "c7 0a 04 00 01 00 00 00 00 00 00 00 00"),
    (-1, "ff"),
    (-32, "e0"),
    (-33, "d0 df"),
    (-128, "d0 80"),
    (-129, "d1 ff 7f"),
    (-32768, "d1 80 00"),
    (-32769, "d2 ff ff 7f ff"),
    (-(2**31), "d2 80 00 00 00"),
    (-(2**31) - 1, "d3 ff ff ff ff 7f ff ff ff"),
    (-(2**63), "d3 80 00 00 00 00 00 00 00"),
    (-(2**63) - 1, "c7 09 04 ff 7f ff ff ff ff ff ff ff"),
]


@pytest.mark.parametrize("value,expected", INTEGERS, ids=[str(v) for v, _ in INTEGERS])
def test_integers_take_their_most_compact_form(value, expected):
    assert both(value).hex(" ") == expected
    # The same inside a list (the inert prefix writes them in place).
    assert both([value]).hex(" ") == "91 " + expected


FORMS = [
    ("None", None, "c0"),
    ("True", True, "c3"),
    ("False", False, "c2"),
    ("float", 1.5, "cb 3f f8 00 00 00 00 00 00"),
    ("IntEnum is an int subclass", Color.RED, "d5 04 00 01"),
    ("int subclass of 0", Small(0), "d4 04 00"),
    ("empty tuple", (), "d4 06 90"),
    ("pair", (1, 2), "c7 03 06 92 01 02"),
    ("tuple subclass", SubTuple((1,)), "d5 06 91 01"),
    ("set", {1}, "d5 07 91 01"),
    ("frozenset", frozenset(), "d4 08 90"),
    ("Decimal", decimal.Decimal("1.10"), "d6 05 31 2e 31 30"),
    ("bytearray", bytearray(b"ab"), "c4 02 61 62"),
    ("lone surrogate", "\ud800", "c7 03 0a ed a0 80"),
    ("dict subclass", SubDict(a=1), "81 a1 61 01"),
    ("ExtType", msgpack.ExtType(5, b"x"), "d4 05 78"),
    ("memoryview", memoryview(b"xy"), "c4 02 78 79"),
]


@pytest.mark.parametrize("value,expected", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_forms(value, expected):
    assert both(value).hex(" ") == expected


@pytest.mark.parametrize(
    "size,header",
    [(31, "bf"), (32, "d9 20"), (255, "d9 ff"), (256, "da 01 00"), (65535, "da ff ff"), (65536, "db 00 01 00 00")],
)
def test_str_headers(size, header):
    encoded = both("a" * size)
    assert encoded.hex(" ").startswith(header + " ") and len(encoded) == len(header.split()) + size


@pytest.mark.parametrize("size,header", [(0, "c4 00"), (255, "c4 ff"), (256, "c5 01 00"), (65536, "c6 00 01 00 00")])
def test_bin_headers(size, header):
    encoded = both(b"\x01" * size)
    assert encoded[: len(header.split())].hex(" ") == header


@pytest.mark.parametrize("size,header", [(15, "9f"), (16, "dc 00 10"), (65536, "dd 00 01 00 00")])
def test_array_headers(size, header):
    assert both([None] * size)[: len(header.split())].hex(" ") == header
    assert both({i: None for i in range(size)})[:1].hex() == {"9f": "8f", "dc": "de", "dd": "df"}[header[:2]]


@pytest.mark.parametrize("length", [1, 31, 32, 33, 65, 300])
@pytest.mark.parametrize("kind", [list, tuple])
def test_runs_of_numbers_broken_by_other_items(kind, length):
    """Sequences of ints at the edges of their encodings and floats, with one
    item of another kind (ints past 30 bits, a bool, a str, None) put first,
    in the middle or last, in runs shorter and longer than those the numbers
    are written in."""
    edges = [0, 127, 128, 255, 256, 65535, 65536, 2**30 - 1, -1, -32, -33, -128, -129, -(2**15), -(2**15) - 1, 1 - 2**30]
    numbers = [float(i) if i % 3 == 1 else edges[i % len(edges)] for i in range(length)]
    for other in (2**30, -(2**40), 2**70, True, 1.5, "s", None):
        for at in sorted({0, length // 2, length - 1}):
            both(kind(numbers[:at] + [other] + numbers[at + 1 :]))


# Payloads of 1, 2, 4, 8 and 16 bytes take fixext; others ext 8 / 16 / 32,
# also when the payload itself holds a payload of another header size.
@pytest.mark.parametrize(
    "value,head",
    [
        ((), "d4 06"),
        ((None,), "d5 06"),
        ((None,) * 3, "d6 06"),
        ((None,) * 7, "d7 06"),
        ((None,) * 15, "d8 06"),
        ((None,) * 2, "c7 03 06"),
        ((None,) * 300, "c8 01 2f 06"),
        ((None,) * 65536, "c9 00 01 00 05 06"),
        (((None,) * 300,), "c8 01 34 06 91 c8 01 2f 06"),
        (((None,) * 65536, ()), "c9 00 01 00 0f 06 92 c9 00 01 00 05 06"),
        ((frozenset(range(300)), (None,)), "c8 02 10 06 92 c8 02 07 08"),
    ],
)
def test_extension_headers_follow_payload_length(value, head):
    encoded = both(value)
    assert encoded.hex(" ").startswith(head + " "), encoded[:16].hex(" ")


def test_datetimes_dates_times():
    when = datetime.datetime(2020, 1, 2, 3, 4, 5)
    assert both(when) == ext(1, b"2020-01-02T03:04:05")
    assert both(when.date()) == ext(2, b"2020-01-02")
    assert both(when.time()) == ext(3, b"03:04:05")


def test_floats_keep_their_bits():
    for value in [float("nan"), float("inf"), -0.0, 1e308]:
        assert both(value)[0] == 0xCB


def test_nesting_limit():
    def nested(levels):
        value = []
        for _ in range(levels):
            value = [value]
        return value

    limit = 1024 if msgpack.version[:2] >= (1, 2) else 511
    assert both(nested(limit))
    # Deeper: the careful attempt keeps the levels above the limit and cuts
    # the rest with a marker, in both encoders.
    marker = b"list nested deeper than %d levels; only the levels above it were recorded" % limit
    assert both(nested(limit + 1)) == b"\x91" * (limit + 1) + ext(12, marker)


# ---- cycles and the careful retry


def test_list_containing_itself():
    cycle = [1]
    cycle.append(cycle)
    assert both(cycle) == b"\x92\x01" + ext(0, b"[...]")


def test_dict_subclass_containing_itself():
    cycle = SubDict()
    cycle["self"] = cycle
    assert both(cycle) == b"\x81\xa4self" + ext(0, b"{...}")


def test_tuple_through_list():
    inner = []
    outer = (inner,)
    inner.append(outer)
    assert both(outer) == ext(6, b"\x91\x91" + ext(0, b"(...)"))


class HashableDict(dict):
    def __hash__(self):
        return 1


@pytest.mark.parametrize("kind,marker", [(set, b"set(...)"), (frozenset, b"frozenset(...)")])
def test_set_cycles_through_a_dict_subclass(kind, marker):
    member = HashableDict()
    value = kind([member])
    member["back"] = value
    assert both(value) == ext(_CODES[kind], b"\x91\x81\xa4back" + ext(0, marker))


_CODES = {set: 7, frozenset: 8}


def test_repeated_inner_list_is_no_cycle():
    inner = [1]
    assert both([inner, inner]) == bytes.fromhex("92 91 01 91 01")


def test_surrogates_in_lightweight_mode_too():
    assert both(["\udc80"], lightweight_repr=True) == b"\x91" + ext(10, b"\xed\xb2\x80")


def test_released_memoryview_becomes_its_repr():
    view = memoryview(b"abc")
    view.release()
    assert both(view) == ext(0, repr(view).encode())


# ---- reprs and the default-hook fallback


def test_plain_objects_and_builtins_match_their_repr():
    cases = [Plain(), object(), Plain, int, test_forms, len, [].append, print, serialize.dump_msgpack, threading.Lock]
    for value in cases:
        assert both(value) == ext(0, repr(value).encode()), value


def test_builtins_module_class_shows_its_bare_name():
    cls = type("Bare", (), {"__module__": "builtins"})
    value = cls()
    assert repr(value).startswith("<Bare object at 0x")
    assert both(value) == ext(0, repr(value).encode())


def _generator():
    yield 1


async def _coroutine():
    pass


async def _async_generator():
    yield 1


class _ShownName(str):
    def __str__(self):
        return "shown"


def _renamed(value, name):
    value.__qualname__ = name
    return value


def _builtin_repr_cases():
    """Values whose repr is the interpreter's own C code, each with a name;
    the coroutine is closed by the caller."""

    def outer():
        return (x for x in [])

    class OwnRepr(enumerate):
        def __repr__(self):
            return "own"

    class Inherited(enumerate):
        pass

    containers = {"list": [1], "tuple": (1,), "dict": {1: 2}, "set": {1}, "frozenset": frozenset({1}),
                  "str": "ab", "str_nonascii": "é", "bytes": b"ab", "bytearray": bytearray(b"ab"),
                  "range": range(2), "longrange": range(2**70)}
    cases = [(f"iter_{name}", iter(value)) for name, value in containers.items()]
    cases += [
        ("dict_values", iter({1: 2}.values())), ("dict_items", iter({1: 2}.items())),
        ("reversed_list", reversed([1])), ("reversed_tuple", reversed((1,))), ("reversed_range", reversed(range(3))),
        ("reversed_dict", reversed({1: 2})), ("enumerate", enumerate([])), ("zip", zip()),
        ("map", map(len, [])), ("filter", filter(None, [])), ("callable_iterator", iter(int, 1)),
        ("object", object()), ("dotted_static_type", pickle.PickleBuffer(b"")),
        ("context", contextvars.copy_context()),
        ("generator", _generator()), ("genexpr_in_locals", outer()),
        ("generator_nonascii_name", _renamed(_generator(), "gén.x")),
        ("generator_str_subclass_name", _renamed(_generator(), _ShownName("hidden"))),
        ("coroutine", _coroutine()), ("async_generator", _async_generator()),
        ("range_empty", range(0)), ("range_start_stop", range(-5, 5)), ("range_step", range(10, -10, -3)),
        ("range_step_one", range(1, 9, 1)), ("range_64_bits", range(-(2**63), 2**63 - 1, 2**62)),
        ("range_huge", range(2**64, 2**65, 2**64)),
        ("subclass_own_repr", OwnRepr([])), ("subclass_inherited_repr", Inherited([])),
    ]
    return cases


def test_builtin_reprs_match_the_interpreter():
    """Iterators, generators, coroutines, ranges and other objects whose
    repr is C code are described with exactly the interpreter's text, also
    when they are met again in the same value; a subclass's own __repr__
    is called."""
    cases = _builtin_repr_cases()
    try:
        values = [value for _, value in cases]
        items = msgpack.unpackb(both(values + values), ext_hook=msgpack.ExtType)
        for (name, value), item, again in zip(cases, items, items[len(values):]):
            assert item == again == msgpack.ExtType(0, repr(value).encode()), name
        assert items[[name for name, _ in cases].index("subclass_own_repr")].data == b"own"
        # A name with a lone surrogate: no UTF-8 text, as with the interpreter's repr.
        assert both(_renamed(_generator(), "bad\udc80")) == ext(127, b"builtins.generator")
    finally:
        for _, value in cases:
            if isinstance(value, types.CoroutineType):
                value.close()


@pytest.mark.parametrize(
    ("attribute", "value"),
    [("__qualname__", "Renamed.Inner"), ("__qualname__", "Kept2"), ("__module__", "elsewhere"), ("__module__", "builtins")],
)
def test_default_reprs_follow_changes_of_the_class(attribute, value):
    """The text before an instance's address is kept per class between
    values: a class whose names change is described afresh."""
    cls = type("Kept", (), {})
    first, second = cls(), cls()
    # repr() first: the class then has the version tag the kept text is
    # checked against.
    before = repr(first).encode()
    assert both(first) == ext(0, before)
    setattr(cls, attribute, value)
    after = repr(second).encode()
    assert after.split(b" object at ")[0] != before.split(b" object at ")[0]
    assert both(second) == ext(0, after)


def test_datetime_subclass_is_a_datetime_not_a_date():
    class Stamp(datetime.datetime):
        pass

    assert both(Stamp(2021, 5, 6))[2] == 1


def test_repr_raising_value_error_becomes_code_127():
    value = Raises(ValueError("nope"))
    assert both(value) == ext(127, f"{__name__}.Raises".encode())


def test_repr_raising_recursion_error_becomes_code_127_after_the_careful_retry():
    assert both(Raises(RecursionError("deep"))) == ext(127, f"{__name__}.Raises".encode())


def test_a_proxy_whose_referent_is_gone_is_named_by_its_type():
    # Every attribute of a dead proxy raises ReferenceError, even __module__.
    import weakref

    referent = Raises(ValueError("unused"))
    proxy = weakref.proxy(referent)
    del referent
    expected = f"{type(proxy).__module__}.{type(proxy).__qualname__}".encode()
    assert both(proxy) == ext(127, expected)


@pytest.mark.parametrize("encode", [native, host], ids=["native", "host"])
def test_keyboard_interrupt_in_repr_propagates(encode):
    assert serialize.IN_VEMO_PROFILER is False
    with pytest.raises(KeyboardInterrupt):
        encode([1, Raises(KeyboardInterrupt())])
    assert serialize.IN_VEMO_PROFILER is False
    assert _vemo._native_encode_in_progress() is False


def test_lightweight_repr_runs_no_repr():
    value = Raises(ValueError("nope"))
    text = f"<Raises object {id(value)}>".encode()
    assert both(value, lightweight_repr=True) == ext(0, text)


def test_lightweight_mode_returns_errors_instead_of_code_127():
    class Broken:
        @property
        def __class__(self):
            raise ValueError("no class")

    error = both_raise(Broken(), lightweight_repr=True)
    assert isinstance(error, ValueError)


def test_database_access_blocked_gives_the_query_free_repr():
    value = Raises(serialize.DatabaseAccessBlocked("query"))
    assert both(value) == ext(0, serialize._query_free_repr(value).encode())


def test_failing_replacement_is_chained_to_the_repr_error():
    class Nameless:
        def __repr__(self):
            raise ValueError("repr")

        @property
        def __module__(self):
            raise LookupError("module")

    for encode in (native, host):
        with pytest.raises(LookupError) as caught:
            encode(Nameless())
        assert isinstance(caught.value.__context__, ValueError)


def test_bound_method_without_names():
    class Anonymous:
        def __call__(self):
            pass

    method = types.MethodType(Anonymous(), Reprs("SELF"))
    assert both(method) == ext(0, b"<bound method ? of SELF>")


def test_bound_method_shows_self_repr():
    obj = Reprs("R")
    assert both(obj.__repr__) == ext(0, repr(obj.__repr__).encode())


def test_repr_called_once_per_object_per_encode():
    calls = []

    class Counted:
        def __repr__(self):
            calls.append(1)
            return f"C{len(calls)}"

    obj = Counted()
    assert native([obj, obj, obj.__repr__]) == b"\x93" + ext(0, b"C1") * 2 + ext(0, b"<bound method " + f"{Counted.__repr__.__qualname__}".encode() + b" of C1>")
    assert len(calls) == 1


def test_memo_stops_remembering_after_1024_objects():
    calls = {}

    class Counted:
        def __repr__(self):
            calls[id(self)] = calls.get(id(self), 0) + 1
            return "c"

    objects = [Counted() for _ in range(1100)]
    native(objects + objects)
    counts = [calls[id(o)] for o in objects]
    assert counts[:1024] == [1] * 1024 and counts[1024:] == [2] * 76


def test_memo_texts_survive_encodes_nested_in_a_repr():
    # Default object texts are built into the memo; an encode run from a
    # __repr__ in the middle must not disturb the outer encode's texts,
    # which later repeats of the same objects read back.
    plain = [object() for _ in range(3)]
    # One object for every nested encode: a fresh one per __repr__ call would
    # give the two encoders different addresses whenever the allocator does
    # not hand the freed block straight back.
    inner = object()

    class Nested:
        def __repr__(self):
            return native([*plain, inner]).hex()

    value = [plain[0], Nested(), plain[1], plain[0], Nested(), plain[2], plain[1], plain[0]]
    first = both(value)
    assert both(value) == first
    items = msgpack.unpackb(first, ext_hook=msgpack.ExtType)
    assert [items[i].data for i in (0, 3, 7)] == [repr(plain[0]).encode()] * 3


def _set_type_attribute(name, value):
    def change(p):
        cls = type(p)
        had = name in vars(cls) or name == "__qualname__"
        before = getattr(cls, name)
        setattr(cls, name, value)
        return lambda: setattr(cls, name, before) if had else delattr(cls, name)

    return change


def _reclass(p):
    cls = type(p)
    p.__class__ = type("Other", (), {})
    return lambda: setattr(p, "__class__", cls)


@pytest.mark.parametrize(
    "change",
    [
        _set_type_attribute("__qualname__", "Renamed"),
        _set_type_attribute("__module__", "elsewhere"),
        _set_type_attribute("__repr__", lambda self: "own"),
        _reclass,
    ],
    ids=["qualname", "module", "own_repr", "reclass"],
)
@pytest.mark.parametrize("lightweight", [False, True])
def test_default_repr_remembered_before_host_code_changes_the_class(change, lightweight):
    """An object with object's default repr met again after host code
    changed its class keeps the text it had first, directly and as a bound
    method's self, as the repr memo gives it (lightweight texts are not
    remembered); both encoders agree."""
    cls = type("Kept", (), {"method": lambda self: None})
    p, q = cls(), cls()
    first = repr(p).encode()
    undo = []

    class Changer:
        # Lightweight mode runs no __repr__ but reads __class__.
        def __repr__(self):
            if not undo:
                undo.append(change(p))
            return "changer"

        @property
        def __class__(self):
            self.__repr__()
            return Changer

    value = [p, q, p, Changer(), p, p.method, q]
    encoded = native(value, lightweight_repr=lightweight)
    undo.pop()()
    assert host(value, lightweight_repr=lightweight) == encoded
    items = msgpack.unpackb(encoded, ext_hook=msgpack.ExtType)
    if not lightweight:
        # Lightweight texts are not remembered: there the later ones follow
        # the change.
        assert items[0] == items[2] == items[4]
        assert items[6] == items[1]
        assert items[0].data == first
        assert items[5].data.endswith(b" of " + first + b">")


def test_default_reprs_of_many_classes_in_one_value():
    """More classes than the per-thread table of class texts has slots, and
    more objects than are held back from the memo at once."""
    classes = [type(f"Many{i}", (), {}) for i in range(40)]
    objects = [cls() for cls in classes]
    for obj in objects:
        # A failed lookup gives each class its version tag, which a class
        # text is kept with.
        assert not hasattr(obj, "absent")
    value = objects + objects[::-1]
    items = msgpack.unpackb(both(value), ext_hook=msgpack.ExtType)
    assert [item.data for item in items] == [repr(obj).encode() for obj in value]


def test_default_repr_of_subclasses_of_typed_leaves():
    """Subclasses of the typed leaves keep their own encodings even when
    their repr is object's."""

    class Number(int):
        __repr__ = object.__repr__

    class Pair(tuple):
        __repr__ = object.__repr__

    class Mapping(dict):
        __repr__ = object.__repr__

    class Day(datetime.date):
        __repr__ = object.__repr__

    values = [Number(5), Pair((1, 2)), Mapping(a=1), Day(2020, 1, 2), decimal.Decimal("1.5")]
    items = msgpack.unpackb(both(values), ext_hook=msgpack.ExtType)
    assert [item.code if isinstance(item, msgpack.ExtType) else item for item in items] == [4, 6, {"a": 1}, 2, 5]


def test_queryset_unevaluated_and_evaluated(monkeypatch):
    class QuerySet:
        def __init__(self, result_cache):
            self._result_cache = result_cache
            self.model = Book

        def __repr__(self):
            return "<QuerySet [...]>"

    class Book:
        pass

    monkeypatch.setattr(serialize, "_QuerySet", QuerySet)
    monkeypatch.setattr(serialize, "_QuerySet_checked", True)
    expected = ("Unevaluated queryset for: " + format(Book, "")).encode()
    assert both(QuerySet(None)) == ext(0, expected)
    assert both(QuerySet([1])) == ext(0, b"<QuerySet [...]>")
    # Lightweight encodes never ask for the queryset class.
    assert both(QuerySet(None), lightweight_repr=True)[3:4] == b"<"


def test_django_queryset_class_is_found_once_loaded():
    pytest.importorskip("django")
    script = """
import sys, msgpack
import vemo.serialize as serialize, vemo._vemo as _vemo
assert serialize._get_queryset_class() is None or "django.db.models.query" in sys.modules
from django.db.models.query import QuerySet
assert serialize._get_queryset_class() is QuerySet and serialize._QuerySet_checked is True
expected = msgpack.packb(msgpack.ExtType(0, b"Unevaluated queryset for: None"))
value = QuerySet()
assert _vemo._native_dump_msgpack(value) == serialize.dump_msgpack(value) == expected
"""
    subprocess.run([sys.executable, "-c", script], check=True)


def test_missing_global_is_a_name_error(monkeypatch):
    class Guarded:
        def __getattribute__(self, name):
            return object.__getattribute__(self, name)

    monkeypatch.delattr(serialize, "Decimal")
    # The ladder meets the missing global before the repr: code 127.
    assert both(Guarded()) == ext(127, f"{__name__}.{Guarded.__qualname__}".encode())
    # Classes the ladder matches earlier are not affected.
    assert both(Small(3)) == ext(4, b"\x00\x03")


# ---- the profiler flag and re-entrancy


class _DefaultRepr:
    pass


# Values before the one whose repr runs: none, and plain objects whose reprs
# are built without host code (the flag must still be up for the later one).
@pytest.mark.parametrize("before", [[], [_DefaultRepr(), _DefaultRepr()]], ids=["alone", "after-plain-leaves"])
def test_repr_that_encodes_on_the_same_thread(before):
    seen = {}

    class Nested:
        def __repr__(self):
            seen["in_progress"] = _vemo._native_encode_in_progress()
            seen["flag"] = serialize.IN_VEMO_PROFILER
            seen["inner"] = native({"k": (1, Plain)})
            seen["inner_host"] = host([Reprs("x")])
            seen["flag_after_inner"] = serialize.IN_VEMO_PROFILER
            return "nested"

    outer = native([*before, Nested(), 5])
    header = bytes([0x90 + len(before) + 2])
    assert outer == header + b"".join(host(value) for value in before) + ext(0, b"nested") + b"\x05"
    assert seen["in_progress"] is True
    assert seen["flag"] is True and seen["flag_after_inner"] is True
    assert seen["inner"] == host({"k": (1, Plain)})
    assert seen["inner_host"] == b"\x91" + ext(0, b"x")
    assert serialize.IN_VEMO_PROFILER is False
    assert _vemo._native_encode_in_progress() is False


def test_flag_stays_up_while_another_thread_encodes():
    started = threading.Event()
    release = threading.Event()
    seen = []

    class Waits:
        def __repr__(self):
            started.set()
            release.wait(5)
            return "w"

    worker = threading.Thread(target=lambda: native(Waits()))
    worker.start()
    started.wait(5)
    native(Plain())  # finishes while the worker is still inside its repr
    seen.append(serialize.IN_VEMO_PROFILER)
    seen.append(_vemo._native_encode_in_progress())
    release.set()
    worker.join()
    assert seen == [True, False]
    assert serialize.IN_VEMO_PROFILER is False


# ---- shared references


def many_pairs(count):
    return [[i, i] for i in range(count)]


def test_1024th_container_starts_tracking():
    shared = [1, 2]
    value = many_pairs(1023) + [shared, [5, 6], [7, 8], shared]
    encoded = both(value)
    # The outer list and 1,023 pairs make 1,024: tracking has started, so the
    # second `shared` refers back over the two lists completed in between.
    assert encoded.endswith(bytes.fromhex("92 01 02 92 05 06 92 07 08 d6 0b 00 00 00 02"))


def test_no_tracking_below_1024_containers():
    shared = [1, 2]
    value = many_pairs(1021) + [shared, shared]
    assert both(value).endswith(bytes.fromhex("92 01 02 92 01 02"))


def test_lists_of_one_item_are_never_referenced():
    one = [1]
    value = many_pairs(1030) + [one, one]
    assert both(value).endswith(bytes.fromhex("91 01 91 01"))


def test_container_with_a_cycle_marker_is_never_referenced():
    cyclic = [0]
    cyclic.append(cyclic)
    value = many_pairs(1030) + [cyclic, cyclic]
    encoded = both(value)
    assert encoded.endswith(b"\x92\x00" + ext(0, b"[...]") + b"\x92\x00" + ext(0, b"[...]"))


def test_references_resolve_in_completion_order():
    shared = {"a": [1, 2], "b": 3}
    value = many_pairs(1100) + [shared, [shared, [9, 9]], shared]
    encoded = both(value)

    completed = []

    def keep(container):
        completed.append(container)
        return container

    def ext_hook(code, data):
        assert code == 11
        distance = int.from_bytes(data, "big")
        return completed[len(completed) - 1 - distance]

    decoded = msgpack.unpackb(encoded, list_hook=keep, object_hook=keep, ext_hook=ext_hook)
    assert decoded == value


# ---- module functions


def test_count_plain_containers():
    inner = [1]
    value = [inner, inner, {"k": [inner], ("key",): 1}, (inner,), SubDict(a=inner)]
    assert _vemo._count_plain_containers(value, 100) == 6
    assert _vemo._count_plain_containers(value, 3) == 3
    assert _vemo._count_plain_containers(value, 0) == 1
    assert _vemo._count_plain_containers((inner,), 100) == 0
    assert _vemo._count_plain_containers(SubDict(), 100) == 0
    assert _vemo._count_plain_containers(value, limit=2**80) == 6
    with pytest.raises(TypeError, match="limit"):
        _vemo._count_plain_containers(value, 1.0)
    with pytest.raises(ValueError, match="limit"):
        _vemo._count_plain_containers(value, -1)


@pytest.mark.parametrize("bad", [1, None, "yes"])
def test_lightweight_repr_needs_a_bool(bad):
    with pytest.raises(TypeError, match="lightweight_repr"):
        native(1, lightweight_repr=bad)
    with pytest.raises(TypeError, match="lightweight_repr"):
        host(1, lightweight_repr=bad)
