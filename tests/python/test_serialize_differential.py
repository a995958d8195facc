"""The native encoder and the host serializer must produce identical bytes
for every value, and the bytes must read back to the value's structure."""

import datetime
import decimal
import enum
import itertools

import msgpack
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vemo._vemo as _vemo
import vemo.serialize as serialize

# ---- values


class Color(enum.IntEnum):
    RED = 1
    BLUE = 1 << 70


class Plain:
    pass


class Custom:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class Failing:
    def __repr__(self):
        raise ValueError("no repr")


class Mapping(dict):
    pass


class Pair(tuple):
    pass


class Method:
    def run(self):
        pass


_ids = itertools.count()


def objects():
    return st.one_of(
        st.builds(Plain),
        st.builds(Custom, st.text(max_size=20)),
        st.builds(Failing),
        st.builds(lambda: Method().run),
        st.sampled_from([len, print, Plain, int, Color.RED, Color.BLUE]),
    )


def hashable_scalars():
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(min_value=-(2**70), max_value=2**70),
        st.floats(allow_nan=False),
        st.text(max_size=40),
        st.binary(max_size=40),
        st.dates(),
        st.datetimes(timezones=st.one_of(st.none(), st.timezones())),
        st.times(),
        st.decimals(allow_nan=False, places=3),
    )


def scalars():
    return st.one_of(
        hashable_scalars(),
        st.text(st.characters(codec=None, categories=["Cs", "Ll"]), max_size=4),  # lone surrogates
        st.binary(max_size=10).map(bytearray),
        objects(),
    )


def containers(children):
    keys = st.one_of(st.text(max_size=10), st.integers(-(2**40), 2**40), st.binary(max_size=5), st.none())
    return st.one_of(
        st.lists(children, max_size=6),
        st.dictionaries(keys, children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.lists(children, max_size=3).map(Pair),
        st.dictionaries(st.text(max_size=5), children, max_size=4).map(Mapping),
        st.frozensets(hashable_scalars(), max_size=5),
        st.sets(st.one_of(hashable_scalars(), st.builds(Plain)), max_size=5),
    )


values = st.recursive(scalars(), containers, max_leaves=30)


@st.composite
def shared_values(draw):
    """Values that hold some sub-containers more than once."""
    pool = draw(st.lists(containers(values), min_size=1, max_size=4))
    picks = draw(st.lists(st.integers(0, len(pool) - 1), min_size=2, max_size=8))
    return [pool[i] for i in picks]


@st.composite
def tracked_values(draw):
    """Values with over 1,024 lists and dicts, so shared references are written."""
    pool = draw(st.lists(st.one_of(st.lists(values, min_size=2, max_size=3), st.dictionaries(st.text(max_size=3), values, min_size=2, max_size=3)), min_size=1, max_size=3))
    filler = [[i, i] for i in range(draw(st.integers(1024, 1040)))]
    for _ in range(draw(st.integers(0, 10))):
        position = draw(st.integers(0, len(filler)))
        filler.insert(position, pool[draw(st.integers(0, len(pool) - 1))])
    # Past the 1,024th container: the second of these is a reference.
    return filler + [pool[0], [0, 0], pool[0]]


# ---- reading back


def expected(value):
    """The structure `value` should read back as (arrays as tuples)."""
    kind = type(value)
    if value is None or kind in (bool, float, bytes):
        return value
    if kind is int:
        return value if -(2**63) <= value < 2**64 else ("int", value)
    if kind is str:
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            return ("surrogates", value.encode("utf-8", "surrogatepass"))
    if kind is bytearray:
        return bytes(value)
    if kind is list:
        return tuple(expected(v) for v in value)
    if isinstance(value, dict):
        return {expected(k): expected(v) for k, v in dict(value).items()}
    if isinstance(value, tuple):
        return ("tuple", tuple(expected(v) for v in value))
    if isinstance(value, set):
        return ("set", tuple(expected(v) for v in list(value)))
    if isinstance(value, frozenset):
        return ("frozenset", tuple(expected(v) for v in list(value)))
    if isinstance(value, datetime.datetime):
        return ("datetime", value.isoformat())
    if isinstance(value, datetime.date):
        return ("date", value.isoformat())
    if isinstance(value, datetime.time):
        return ("time", value.isoformat())
    if isinstance(value, int):
        return ("int", int(value))
    if isinstance(value, decimal.Decimal):
        return ("decimal", str(value))
    try:
        return ("repr", repr(value))
    except ValueError:
        return ("failed", f"{value.__module__}.{type(value).__qualname__}")


TAGS = {0: "repr", 1: "datetime", 2: "date", 3: "time", 5: "decimal", 6: "tuple", 7: "set", 8: "frozenset", 127: "failed"}


def read_back(data):
    completed = []

    def keep(container):
        completed.append(container)
        return container

    def ext_hook(code, payload):
        if code == 11:
            distance = int.from_bytes(payload, "big")
            return completed[len(completed) - 1 - distance]
        if code == 4:
            return ("int", int.from_bytes(payload, "big", signed=True))
        if code == 10:
            return ("surrogates", payload)
        if code in (6, 7, 8):
            # Containers inside payloads are not counted for references.
            inner = msgpack.unpackb(payload, ext_hook=ext_hook, use_list=False, strict_map_key=False, raw=False)
            return (TAGS[code], inner)
        return (TAGS[code], payload.decode("utf-8"))

    return msgpack.unpackb(
        data, ext_hook=ext_hook, list_hook=keep, object_hook=keep, use_list=False, strict_map_key=False, raw=False
    )


def check(value, lightweight=False):
    a = _vemo._native_dump_msgpack(value, lightweight_repr=lightweight)
    b = serialize.dump_msgpack(value, lightweight_repr=lightweight)
    assert a == b, (a.hex(" "), b.hex(" "))
    if not lightweight:
        assert read_back(a) == expected(value)
    return a




def common(examples):
    return settings(
        max_examples=examples,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


@common(400)
@given(values)
def test_native_matches_host(value):
    check(value)


@common(100)
@given(values)
def test_native_matches_host_lightweight(value):
    check(value, lightweight=True)


@common(150)
@given(shared_values())
def test_shared_sub_containers(value):
    check(value)


@common(40)
@given(tracked_values())
def test_shared_references_past_1024_containers(value):
    encoded = check(value)
    assert b"\xd6\x0b" in encoded
