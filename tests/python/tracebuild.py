"""Builds version 3 trace containers in Python for the host package's tests.

The layout is the recorder's (file header, value, chunk, thread and metadata
records, index, footer, with their CRCs); frame records are given as dicts
and packed with msgpack in the recorder's key order.
"""

from __future__ import annotations

import itertools
import os
import struct
import time
import zlib
from typing import Any

import msgpack

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_IDS = itertools.count(1)


def new_id(prefix: str = "trc_") -> str:
    """A well-formed, unique id ("trc_" or "frm_" and 26 base-32 digits)."""
    n = (int(time.time() * 1000) << 80) | (os.getpid() << 40) | next(_IDS)
    digits = []
    for _ in range(26):
        digits.append(CROCKFORD[n & 31])
        n >>= 5
    return prefix + "".join(reversed(digits))


def frame(
    event: str,
    frame_id: str,
    qualname: str,
    *,
    path: str = "app.py:1",
    arg: Any = None,
    exception: Any = None,
    locals_: Any = None,
    timestamp: float | None = None,
    call_site: dict[str, Any] | None = None,
    values_omitted: bool = False,
) -> dict[str, Any]:
    """A frame record as the recorder writes it."""
    record: dict[str, Any] = {
        "path": path,
        "co_name": qualname.rsplit(".", 1)[-1],
        "qualname": qualname,
        "event": event,
        "frame_id": frame_id,
    }
    if event in ("unwind", "throw"):
        record["exception"] = exception
    else:
        record["arg"] = arg
    record["locals"] = locals_ if locals_ is not None else ({} if values_omitted else None)
    record["timestamp"] = time.time() if timestamp is None else timestamp
    record["type"] = "frame"
    record["user_code_call_site"] = call_site
    if values_omitted:
        record["values_omitted"] = "stack_limit"
    return record


def metadata(
    trace_id: str,
    *,
    name: str | None = None,
    timestamp: float | None = None,
    source: str = "test",
    argv: list[str] | None = None,
    root_trace_id: str | None = None,
) -> dict[str, Any]:
    """A ten-entry metadata map."""
    return {
        "trace_id": trace_id,
        "trace_name": name,
        "current_thread_id": "native_1",
        "timestamp": time.time() if timestamp is None else timestamp,
        "current_commit_sha": None,
        "root_trace_id": root_trace_id or trace_id,
        "meta": {"version": "0.1.0", "source": source, "environment": {"python_version": "3"}, "config": {}},
        "command_line_args": argv if argv is not None else ["app.py"],
        "frames_of_interest": [],
        "frames": {},
    }


def thread(name: str = "MainThread", native_id: int = 1, daemon: bool = False) -> dict[str, Any]:
    """A six-entry thread description."""
    return {
        "thread_id": f"native_{native_id}",
        "name": name,
        "ident": native_id + 1000,
        "native_id": native_id,
        "daemon": daemon,
        "is_alive": False,
    }


def _record(kind: int, token: int, sequence: int, count: int, payload: bytes, crc: bool = True) -> bytes:
    head = struct.pack("<4sB3xIQIII", b"VR3\x00", kind, token, sequence, count, len(payload), len(payload))
    head += struct.pack("<I", zlib.crc32(payload) if crc else 0)
    return head + struct.pack("<I", zlib.crc32(head)) + payload


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def build_container(
    trace_id: str,
    threads: list[tuple[dict[str, Any], list[dict[str, Any] | bytes]]],
    *,
    meta: dict[str, Any] | None = None,
    values: dict[int, bytes] | None = None,
    frames_per_chunk: int = 3,
    timestamp: float | None = None,
) -> bytes:
    """A complete container: ``threads`` lists (description, frame records)
    pairs; tokens are 1, 2, ... in that order."""
    meta = meta if meta is not None else metadata(trace_id, timestamp=timestamp)
    timestamp = meta["timestamp"]
    header_payload = msgpack.packb({"trace_id": trace_id, "timestamp": float(timestamp)}, use_single_float=False)
    out = bytearray(struct.pack("<8sHBB4xII", b"VEMOTRC3", 3, 2, 0, len(header_payload), zlib.crc32(header_payload)))
    out += header_payload
    entries: list[list[int]] = []
    layout: dict[int, list[list[int]]] = {}

    def append(kind: int, token: int, sequence: int, count: int, payload: bytes) -> None:
        entries.append([kind, len(out), len(payload), token, sequence, count])
        out.extend(_record(kind, token, sequence, count, payload, crc=kind != 1))

    for value_id, encoded in (values or {}).items():
        append(5, 0, value_id, 1, encoded)
    for token, (_, records) in enumerate(threads, start=1):
        packed = [r if isinstance(r, bytes) else msgpack.packb(r, use_bin_type=True) for r in records]
        spans = layout.setdefault(token, [])
        for chunk_index, start in enumerate(range(0, len(packed), frames_per_chunk)):
            chunk = packed[start : start + frames_per_chunk]
            payload = b"".join(_varint(len(f)) for f in chunk) + b"".join(chunk)
            append(1, token, chunk_index, len(chunk), payload)
            spans.append([chunk_index, 0, len(chunk)])
    for ordinal, (description, _) in enumerate(threads):
        append(2, ordinal + 1, ordinal, 1, msgpack.packb(description))
    append(3, 0, 0, 1, msgpack.packb(meta))
    index_offset = len(out)
    index = msgpack.packb({"records": entries, "threads": layout})
    out += _record(4, 0, 0, len(entries), index)
    footer = struct.pack("<8sQQ", b"VEMOEND3", index_offset, len(out) + 32)
    out += footer + struct.pack("<II", zlib.crc32(footer), 0)
    return bytes(out)


def simple_trace(trace_id: str | None = None, **meta_options: Any) -> tuple[str, bytes]:
    """A small trace: main() calls add(1, 2), which returns 3."""
    trace_id = trace_id or new_id()
    main_id, add_id = new_id("frm_"), new_id("frm_")
    records = [
        frame("call", main_id, "app.main", path="app.py:10", locals_={}),
        frame("call", add_id, "app.add", path="app.py:2", locals_={"a": 1, "b": 2}),
        frame("return", add_id, "app.add", path="app.py:3", arg=3, locals_={"a": 1, "b": 2}),
        frame("return", main_id, "app.main", path="app.py:12", arg=None, locals_={}),
    ]
    return trace_id, build_container(trace_id, [(thread(), records)], meta=metadata(trace_id, **meta_options))
