"""The fuzz targets: each takes one input (bytes) and raises AssertionError
or an unexpected exception when it finds a fault. They need nothing but the
installed package, so tests/python/test_fuzz_inputs.py replays the corpus
and every kept crash input through them without a fuzzing engine."""

from __future__ import annotations

import io
import math
import sys

import vemo._vemo as _vemo
import vemo.serialize as serialize
import os
import re
import tempfile

from vemo.calltree import ShowOptions, render_thread, stream_thread
from vemo.export import write_chrome
from vemo.trace import (
    DamagedChunk,
    TraceFormatError,
    encode_checksums,
    open_trace,
    read_summary,
    read_trace,
    recover_prefix,
)

# ---------------------------------------------------------------------------
# The container reader and what `vemo show` / `vemo recover` print from it.


def _render(trace) -> int:
    lines = 0
    for thread in trace.threads:
        records = list(thread.frames())
        for record in records:
            assert isinstance(record, dict), f"a frame record read back as {type(record).__name__}"
        for _line in render_thread(thread.info, records, width=60, locals_=True):
            lines += 1
    return lines


# What `vemo show` prints: each thread read chunk by chunk, a damaged chunk
# in place of its frames, with the options that change the walk.
_SHOW_OPTIONS = [
    ShowOptions(),
    ShowOptions(width=None, locals_=True, collapse=False, buffer_lines=3),
    ShowOptions(values=False, depth=2, function=re.compile("f"), grep="1", max_indent=2),
]
_SCRATCH = os.path.join(tempfile.gettempdir(), f"vemo-fuzz-{os.getpid()}.vemo")


def _show(data: bytes) -> None:
    with open(_SCRATCH, "wb") as file:
        file.write(data)
    try:
        trace = open_trace(_SCRATCH, allow_damaged=True)
    except TraceFormatError:
        return
    with trace:
        for thread in trace.threads:
            for options in _SHOW_OPTIONS:

                def items():
                    for piece in thread.chunks():
                        if isinstance(piece, DamagedChunk):
                            yield piece
                        else:
                            yield from piece

                try:
                    for _line in stream_thread(thread.info or {}, items(), options):
                        pass
                except TraceFormatError:
                    pass
        # What `vemo export` writes.
        try:
            write_chrome(trace, io.StringIO())
        except TraceFormatError:
            pass


def _frames(trace):
    return [(thread.token, list(thread.raw_frames())) for thread in trace.threads]


def check_container(data: bytes) -> None:
    """Reading any bytes as a container either works or raises
    TraceFormatError; what it reads can be printed."""
    try:
        read_summary(data)
    except TraceFormatError:
        pass
    try:
        strict = read_trace(data)
    except TraceFormatError:
        strict = None
    if strict is not None:
        try:
            _render(strict)
        except TraceFormatError:
            pass
        # The checksums of a container that reads agree with it.
        checked = read_trace(data, checksums=encode_checksums(data))
        assert checked.checked
        assert _frames(checked) == _frames(strict)
    try:
        damaged = read_trace(data, allow_damaged=True)
    except TraceFormatError:
        damaged = None
    if damaged is not None:
        try:
            _render(damaged)
        except TraceFormatError:
            pass
    _show(data)
    try:
        prefix = recover_prefix(data)
    except TraceFormatError:
        return
    try:
        _render(prefix)
    except TraceFormatError:
        pass


# ---------------------------------------------------------------------------
# The native value encoder against the host serializer.


class Draw:
    """Reads choices from the input bytes; past the end every choice is 0."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def below(self, n: int) -> int:
        return self.byte() % n if n else 0

    def raw(self, n: int) -> bytes:
        part = self.data[self.at : self.at + n]
        self.at += len(part)
        return part

    def left(self) -> int:
        return len(self.data) - self.at


class Plain:
    pass


class Text:
    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


class Failing:
    def __repr__(self) -> str:
        raise ValueError("no repr")


class Sub(list):
    pass


class SubDict(dict):
    pass


class SubTuple(tuple):
    pass


class SubStr(str):
    pass


class SubInt(int):
    pass


class Odd:
    """A key that hashes alike and never equals anything."""

    def __hash__(self) -> int:
        return 7

    def __eq__(self, other: object) -> bool:
        return False

    def __repr__(self) -> str:
        return "Odd()"


_STRINGS = ["", "a", "é", "\x00", "\ud800", "日本", "\U0001f600", "x" * 300, "\udfff\ud800"]


def _string(draw: Draw) -> str:
    kind = draw.below(3)
    if kind == 0:
        return _STRINGS[draw.below(len(_STRINGS))]
    raw = draw.raw(draw.below(40))
    if kind == 1:
        return raw.decode("latin-1")
    return raw.decode("utf-16-le", "surrogatepass") if len(raw) % 2 == 0 else raw.decode("utf-8", "replace")


def _scalar(draw: Draw):
    kind = draw.below(14)
    if kind == 0:
        return None
    if kind == 1:
        return bool(draw.below(2))
    if kind == 2:
        return int.from_bytes(draw.raw(draw.below(3) * 8 + 1), "little", signed=True)
    if kind == 3:
        return [0, -1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**40][draw.below(9)]
    if kind == 4:
        return [0.0, -0.0, math.inf, -math.inf, math.nan, 1e308, 5e-324][draw.below(7)]
    if kind == 5:
        return _string(draw)
    if kind == 6:
        return draw.raw(draw.below(40))
    if kind == 7:
        return bytearray(draw.raw(draw.below(10)))
    if kind == 8:
        return Text(_string(draw))
    if kind == 9:
        return Failing()
    if kind == 10:
        return Plain()
    if kind == 11:
        return SubStr(_string(draw))
    if kind == 12:
        return SubInt(draw.below(256) - 128)
    return [len, print, Plain, int, sys.intern, Odd()][draw.below(6)]


def _hashable(draw: Draw):
    value = _scalar(draw)
    try:
        hash(value)
    except TypeError:
        return draw.below(100)
    return value


def _value(draw: Draw, depth: int, pool: list):
    if draw.left() <= 0 or depth > 40:
        return _scalar(draw)
    kind = draw.below(12)
    if kind < 5:
        return _scalar(draw)
    size = draw.below(6)
    if kind == 5:
        made: object = [_value(draw, depth + 1, pool) for _ in range(size)]
    elif kind == 6:
        made = {_hashable(draw): _value(draw, depth + 1, pool) for _ in range(size)}
    elif kind == 7:
        made = tuple(_value(draw, depth + 1, pool) for _ in range(size))
    elif kind == 8:
        made = Sub(_value(draw, depth + 1, pool) for _ in range(size))
    elif kind == 9:
        made = SubDict({_string(draw): _value(draw, depth + 1, pool) for _ in range(size)})
    elif kind == 10:
        made = [SubTuple, set, frozenset][draw.below(3)](_hashable(draw) for _ in range(size))
    else:
        # A value seen before: shared sub-containers, and cycles when it is
        # put inside itself.
        if not pool:
            return _scalar(draw)
        made = pool[draw.below(len(pool))]
        if isinstance(made, list) and draw.below(4) == 0:
            made.append(made)
        return made
    if isinstance(made, (list, dict)):
        pool.append(made)
    return made


def _deep(draw: Draw):
    """A list nested near the encoders' depth limit."""
    top: list = []
    inner = top
    for _ in range(1000 + draw.below(60)):
        inner.append([])
        inner = inner[0]
    inner.append(_scalar(draw))
    return top


def build_value(data: bytes):
    draw = Draw(data)
    if draw.below(16) == 0:
        return _deep(draw)
    return _value(draw, 0, [])


def check_encoder(data: bytes) -> None:
    """The native encoder writes the same bytes as the host serializer, in
    both repr modes, and never fails where the host does not."""
    value = build_value(data)
    for lightweight in (False, True):
        native = _vemo._native_dump_msgpack(value, lightweight_repr=lightweight)
        host = serialize.dump_msgpack(value, lightweight_repr=lightweight)
        assert native == host, (lightweight, native.hex(" ")[:400], host.hex(" ")[:400])
