"""Reading a whole trace file for display: metadata, threads and their
frame records in order.

This is a small reader serving ``vemo show``; it checks every record it
uses (magic, header and payload CRCs) and resolves references to shared
values (extension code 9) against the value records.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import msgpack

from ._container_info import ContainerError, read_container_parts

__all__ = ["TraceFileError", "ThreadRecords", "TraceFile", "read_trace", "read_trace_bytes"]

TraceFileError = ContainerError

KIND_CHUNK = 1
KIND_THREAD = 2
KIND_VALUE = 5
EXT_VALUE_REF = 9


@dataclass
class ThreadRecords:
    """One thread: its description record and its decoded frame records."""

    token: int
    description: dict[str, Any]
    records: list[dict[str, Any]] = field(default_factory=list)


@dataclass
class TraceFile:
    """A decoded trace."""

    trace_id: str
    timestamp: float
    metadata: dict[str, Any]
    threads: list[ThreadRecords]


def read_trace(path: str | os.PathLike[str]) -> TraceFile:
    """Read the trace file at ``path``; raise ``OSError`` when it cannot be
    read and :class:`TraceFileError` when it is damaged."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        return read_trace_bytes(data)
    except ContainerError as error:
        raise ContainerError(f"{os.fspath(path)}: {error}") from None


def read_trace_bytes(data: bytes) -> TraceFile:
    """Decode a whole container held in memory."""
    parts = read_container_parts(data)
    values: dict[int, bytes] = {}
    chunks: dict[tuple[int, int], list[bytes]] = {}
    descriptions: dict[int, dict[str, Any]] = {}
    for kind, token, sequence, item_count, payload in parts.records:
        if kind == KIND_VALUE:
            values[sequence] = payload
        elif kind == KIND_CHUNK:
            chunks[(token, sequence)] = _split_chunk(payload, item_count)
        elif kind == KIND_THREAD:
            description = _unpack(payload, "thread record", None)
            if not isinstance(description, dict):
                raise ContainerError(f"thread record of token {token} is not a map")
            descriptions[token] = description

    resolved: dict[int, Any] = {}

    def ext_hook(code: int, data: bytes) -> Any:
        if code == EXT_VALUE_REF and len(data) == 4:
            value_id = int.from_bytes(data, "big")
            if value_id not in resolved:
                if value_id not in values:
                    raise ContainerError(f"a frame refers to shared value {value_id}, which the trace lacks")
                resolved[value_id] = _unpack(values[value_id], f"shared value {value_id}", None)
            return resolved[value_id]
        return msgpack.ExtType(code, data)

    layout = parts.index.get("threads")
    if not isinstance(layout, dict):
        raise ContainerError("index has no thread layout")
    threads = []
    for token in sorted(set(layout) | set(descriptions)):
        thread = ThreadRecords(token, descriptions.get(token, {}))
        for span in layout.get(token, []):
            if not (isinstance(span, list) and len(span) == 3 and all(isinstance(n, int) for n in span)):
                raise ContainerError(f"bad span {span!r} for thread token {token}")
            chunk_index, start, count = span
            frames = chunks.get((token, chunk_index))
            if frames is None or start + count > len(frames):
                raise ContainerError(f"thread token {token} refers to frames the trace lacks (chunk {chunk_index})")
            for raw in frames[start : start + count]:
                record = _unpack(raw, f"frame record of thread token {token}", ext_hook)
                if not isinstance(record, dict):
                    raise ContainerError(f"a frame record of thread token {token} is not a map")
                thread.records.append(record)
        threads.append(thread)
    return TraceFile(parts.trace_id, parts.timestamp, parts.metadata, threads)


def _split_chunk(payload: bytes, count: int) -> list[bytes]:
    lengths = []
    position = 0
    for _ in range(count):
        value = shift = 0
        while True:
            if position >= len(payload) or shift > 63:
                raise ContainerError("chunk record has a damaged frame length table")
            byte = payload[position]
            position += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        lengths.append(value)
    if position + sum(lengths) != len(payload):
        raise ContainerError("chunk record's frame lengths do not add up to its size")
    frames = []
    for length in lengths:
        frames.append(payload[position : position + length])
        position += length
    return frames


def _unpack(data: bytes, what: str, ext_hook: Callable[[int, bytes], Any] | None) -> Any:
    try:
        if ext_hook is None:
            return msgpack.unpackb(data, raw=False, strict_map_key=False)
        return msgpack.unpackb(data, raw=False, strict_map_key=False, ext_hook=ext_hook)
    except ContainerError:
        raise
    except Exception as error:
        raise ContainerError(f"{what} is not valid MessagePack: {error}") from None
