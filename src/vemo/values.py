"""Text for recorded values.

Recorded values are MessagePack objects: plain ones (nil, booleans,
numbers, strings, bytes, arrays, maps) and extension objects for what
MessagePack has no type for. :func:`format_value` turns a decoded value
(extension objects as ``msgpack.ExtType``) into text that reads like the
Python value it stands for.
"""

from __future__ import annotations

from typing import Any

import msgpack

__all__ = ["format_value", "EXT_NAMES"]

EXT_REPR = 0
EXT_DATETIME = 1
EXT_DATE = 2
EXT_TIME = 3
EXT_INT = 4
EXT_DECIMAL = 5
EXT_TUPLE = 6
EXT_SET = 7
EXT_FROZENSET = 8
EXT_VALUE_REF = 9
EXT_SURROGATE_STR = 10
EXT_SHARED_REF = 11
EXT_TRUNCATED = 12
EXT_UNREPRESENTABLE = 127

EXT_NAMES = {
    EXT_REPR: "repr",
    EXT_DATETIME: "datetime",
    EXT_DATE: "date",
    EXT_TIME: "time",
    EXT_INT: "int",
    EXT_DECIMAL: "Decimal",
    EXT_TUPLE: "tuple",
    EXT_SET: "set",
    EXT_FROZENSET: "frozenset",
    EXT_VALUE_REF: "value reference",
    EXT_SURROGATE_STR: "str",
    EXT_SHARED_REF: "shared reference",
    EXT_TRUNCATED: "truncated",
    EXT_UNREPRESENTABLE: "unrepresentable",
}

_ELLIPSIS = "..."


class _Full(Exception):
    """The text reached its limit."""


class _Text:
    def __init__(self, limit: int | None) -> None:
        self.parts: list[str] = []
        self.length = 0
        self.limit = limit

    def add(self, text: str) -> None:
        if self.limit is not None and self.length + len(text) > self.limit:
            self.parts.append(text[: max(self.limit - self.length, 0)])
            raise _Full
        self.parts.append(text)
        self.length += len(text)


def format_value(value: Any, width: int | None = None) -> str:
    """The text of a decoded recorded value, cut to about ``width``
    characters (with "..." at the end) when ``width`` is given."""
    out = _Text(None if width is None else max(width, 4) - len(_ELLIPSIS))
    try:
        _write(out, value, 0)
    except _Full:
        return "".join(out.parts) + _ELLIPSIS
    return "".join(out.parts)


def _write(out: _Text, value: Any, depth: int) -> None:
    if depth > 100:
        out.add(_ELLIPSIS)
        return
    if isinstance(value, msgpack.ExtType):
        _write_ext(out, value.code, value.data, depth)
    elif isinstance(value, list):
        _write_items(out, "[", value, "]", depth)
    elif isinstance(value, dict):
        out.add("{")
        for i, (key, item) in enumerate(value.items()):
            if i:
                out.add(", ")
            _write(out, key, depth + 1)
            out.add(": ")
            _write(out, item, depth + 1)
        out.add("}")
    else:
        # None, bool, int, float, str and bytes read the same as in Python.
        out.add(repr(value))


def _write_items(out: _Text, opening: str, items: list[Any], closing: str, depth: int) -> None:
    out.add(opening)
    for i, item in enumerate(items):
        if i:
            out.add(", ")
        _write(out, item, depth + 1)
    out.add(closing)


def _write_ext(out: _Text, code: int, data: bytes, depth: int) -> None:
    if code == EXT_REPR:
        out.add(_text(data))
    elif code in (EXT_DATETIME, EXT_DATE, EXT_TIME):
        out.add(f"{EXT_NAMES[code]}({_text(data)})")
    elif code == EXT_INT:
        out.add(str(int.from_bytes(data, "big", signed=True)))
    elif code == EXT_DECIMAL:
        out.add(f"Decimal({_text(data)!r})")
    elif code in (EXT_TUPLE, EXT_SET, EXT_FROZENSET):
        items = _unpack(data)
        if not isinstance(items, list):
            out.add(f"<bad {EXT_NAMES[code]} payload>")
        elif code == EXT_TUPLE:
            _write_items(out, "(", items, ",)" if len(items) == 1 else ")", depth)
        elif not items:
            out.add(f"{EXT_NAMES[code]}()")
        elif code == EXT_SET:
            _write_items(out, "{", items, "}", depth)
        else:
            _write_items(out, "frozenset({", items, "})", depth)
    elif code == EXT_VALUE_REF:
        out.add(f"<shared value #{int.from_bytes(data, 'big')}>")
    elif code == EXT_SURROGATE_STR:
        out.add(repr(data.decode("utf-8", "surrogatepass")))
    elif code == EXT_SHARED_REF:
        out.add("<same object as shown earlier>")
    elif code == EXT_TRUNCATED:
        # "<type> exceeded max_value_mb (<n> bytes); <advice>": the advice is
        # the same every time and left out.
        out.add(f"<{_text(data).partition(';')[0]}>")
    elif code == EXT_UNREPRESENTABLE:
        out.add(f"<{_text(data)} object (repr failed)>")
    else:
        out.add(f"<extension {code}: {len(data)} bytes>")


def _text(data: bytes) -> str:
    return data.decode("utf-8", "backslashreplace")


def _unpack(data: bytes) -> Any:
    try:
        return msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:  # a damaged payload is shown as such, never raised
        return None
