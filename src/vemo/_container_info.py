"""What the index needs from a trace container, read without decoding frames.

A container ends with a footer pointing at its index record; the index lists
every record, among them the one metadata record. Reading the footer, the
index and the metadata record (checking each one's magic and CRCs) is enough
to index a trace, whatever the size of its frames.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import msgpack

__all__ = [
    "ContainerError",
    "ContainerSummary",
    "ContainerParts",
    "summarize_bytes",
    "summarize_file",
    "read_container_parts",
]

FILE_MAGIC = b"VEMOTRC3"
FOOTER_MAGIC = b"VEMOEND3"
RECORD_MAGIC = b"VR3\x00"
FORMAT_VERSION = 3

FILE_HEADER = struct.Struct("<8sHBB4xII")  # magic, version, 2, 0, payload len, payload crc
RECORD_HEADER = struct.Struct("<4sB3xIQIIIII")  # magic, kind, token, sequence, items, len, len, crc, header crc
FOOTER = struct.Struct("<8sQQII")  # magic, index offset, total length, crc, zero

KIND_CHUNK = 1
KIND_METADATA = 3
KIND_INDEX = 4


class ContainerError(ValueError):
    """A trace container is damaged, truncated, or not a container at all."""


@dataclass(frozen=True)
class ContainerSummary:
    """The facts about one container that the trace index keeps."""

    trace_id: str
    timestamp: float
    size: int
    metadata: dict[str, Any]


@dataclass(frozen=True)
class ContainerParts:
    """Every record of a container (``records``: kind, token, sequence,
    item count and payload, in index order) with its decoded index and
    metadata."""

    trace_id: str
    timestamp: float
    metadata: dict[str, Any]
    index: dict[Any, Any]
    records: list[tuple[int, int, int, int, bytes]]


def summarize_bytes(data: bytes | bytearray | memoryview) -> ContainerSummary:
    """Summarize a container held in memory; raise :class:`ContainerError`
    when it is not a valid container."""
    view = memoryview(data).cast("B")
    full = _summarize(_memory_reader(view), len(view))
    return ContainerSummary(full.trace_id, full.timestamp, full.size, full.metadata)


def read_container_parts(data: bytes | bytearray | memoryview) -> ContainerParts:
    """Check a whole container held in memory and return its records.

    Every record listed by the index is checked (header CRC, and payload CRC
    for all but chunk records, which carry none); chunk payloads are
    returned undecoded.
    """
    view = memoryview(data).cast("B")
    read_at = _memory_reader(view)
    summary = _summarize(read_at, len(view))
    index = summary.index
    records = []
    for entry in index["records"]:
        if not (isinstance(entry, list) and len(entry) == 6 and all(isinstance(n, int) for n in entry)):
            raise ContainerError(f"bad index entry {entry!r}")
        kind, offset, length, token, sequence, item_count = entry
        header = _check_record_header(read_at, offset, kind, summary.index_offset, "indexed")
        if header[:3] != (length, token, sequence) or header[3] != item_count:
            raise ContainerError(f"record at offset {offset} does not match its index entry")
        payload = read_at(offset + RECORD_HEADER.size, length)
        if kind != KIND_CHUNK and zlib.crc32(payload) != header[4]:
            raise ContainerError(f"record at offset {offset} (kind {kind}) payload CRC mismatch")
        records.append((kind, token, sequence, item_count, payload))
    return ContainerParts(summary.trace_id, summary.timestamp, summary.metadata, index, records)


def _memory_reader(view: memoryview) -> Callable[[int, int], bytes]:
    def read_at(offset: int, size: int) -> bytes:
        chunk = bytes(view[offset : offset + size])
        if len(chunk) != size:
            raise ContainerError(f"truncated: wanted {size} bytes at offset {offset}, the container has {len(view)}")
        return chunk

    return read_at


def summarize_file(path: str | os.PathLike[str]) -> ContainerSummary:
    """Summarize the container file at ``path``.

    Raises ``OSError`` when the file cannot be read and
    :class:`ContainerError` (naming the file) when it is not a valid container.
    """
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size

        def read_at(offset: int, length: int) -> bytes:
            chunk = os.pread(file.fileno(), length, offset)
            if len(chunk) != length:
                raise ContainerError(f"truncated: wanted {length} bytes at offset {offset}, the file has {size}")
            return chunk

        try:
            full = _summarize(read_at, size)
        except ContainerError as error:
            raise ContainerError(f"{Path(path)}: {error}") from None
    return ContainerSummary(full.trace_id, full.timestamp, full.size, full.metadata)


@dataclass(frozen=True)
class _Summary(ContainerSummary):
    index: dict[Any, Any]
    index_offset: int


def _summarize(read_at: Callable[[int, int], bytes], size: int) -> _Summary:
    if size < FILE_HEADER.size + FOOTER.size:
        raise ContainerError(f"too short to be a trace container ({size} bytes)")
    magic, version, byte2, byte0, payload_len, payload_crc = FILE_HEADER.unpack(read_at(0, FILE_HEADER.size))
    if magic != FILE_MAGIC:
        raise ContainerError("not a trace container (bad magic)")
    if version != FORMAT_VERSION or (byte2, byte0) != (2, 0):
        raise ContainerError(f"unsupported container format version {version}")
    header = _decode(read_at(FILE_HEADER.size, payload_len), payload_crc, "header payload")
    if not isinstance(header, dict) or not isinstance(header.get("trace_id"), str):
        raise ContainerError("header payload has no trace id")
    trace_id: str = header["trace_id"]
    timestamp = header.get("timestamp")
    if not isinstance(timestamp, float):
        raise ContainerError("header payload has no timestamp")

    raw_footer = read_at(size - FOOTER.size, FOOTER.size)
    footer_magic, index_offset, total_len, footer_crc, _ = FOOTER.unpack(raw_footer)
    if footer_magic != FOOTER_MAGIC:
        raise ContainerError("no footer (the container is incomplete)")
    if zlib.crc32(raw_footer[:24]) != footer_crc:
        raise ContainerError("footer CRC mismatch")
    if total_len != size:
        raise ContainerError(f"footer gives length {total_len}, the container has {size} bytes")

    index = _read_record(read_at, index_offset, KIND_INDEX, size - FOOTER.size, "index")
    records = index.get("records") if isinstance(index, dict) else None
    if not isinstance(records, list):
        raise ContainerError("index record has no record list")
    metadata_entries = [r for r in records if isinstance(r, list) and len(r) == 6 and r[0] == KIND_METADATA]
    if len(metadata_entries) != 1:
        raise ContainerError(f"expected one metadata record, the index lists {len(metadata_entries)}")
    metadata = _read_record(read_at, metadata_entries[0][1], KIND_METADATA, index_offset, "metadata")
    if not isinstance(metadata, dict):
        raise ContainerError("metadata record is not a map")
    if metadata.get("trace_id") != trace_id:
        raise ContainerError(f"metadata names trace {metadata.get('trace_id')!r}, the header {trace_id!r}")
    return _Summary(trace_id, timestamp, size, metadata, index, index_offset)


def _read_record(read_at: Callable[[int, int], bytes], offset: object, kind: int, limit: int, what: str) -> Any:
    length, _token, _sequence, _items, payload_crc = _check_record_header(read_at, offset, kind, limit, what)
    assert isinstance(offset, int)
    return _decode(read_at(offset + RECORD_HEADER.size, length), payload_crc, f"{what} record")


def _check_record_header(
    read_at: Callable[[int, int], bytes], offset: object, kind: int, limit: int, what: str
) -> tuple[int, int, int, int, int]:
    """Check the record header at ``offset`` (its kind must be ``kind`` and
    its payload must end by ``limit``); return payload length, token,
    sequence, item count and payload CRC."""
    if not isinstance(offset, int) or offset < FILE_HEADER.size or offset + RECORD_HEADER.size > limit:
        raise ContainerError(f"{what} record offset {offset} is out of range")
    raw = read_at(offset, RECORD_HEADER.size)
    magic, got_kind, token, sequence, items, length, length2, payload_crc, header_crc = RECORD_HEADER.unpack(raw)
    if magic != RECORD_MAGIC:
        raise ContainerError(f"{what} record at offset {offset} has a bad magic")
    if zlib.crc32(raw[:36]) != header_crc:
        raise ContainerError(f"{what} record header CRC mismatch at offset {offset}")
    if got_kind != kind or length != length2:
        raise ContainerError(f"{what} record at offset {offset} has kind {got_kind}, expected {kind}")
    if offset + RECORD_HEADER.size + length > limit:
        raise ContainerError(f"{what} record at offset {offset} runs past its end")
    return length, token, sequence, items, payload_crc


def _decode(payload: bytes, crc: int, what: str) -> Any:
    if zlib.crc32(payload) != crc:
        raise ContainerError(f"{what} CRC mismatch")
    try:
        return msgpack.unpackb(payload, raw=False, strict_map_key=False)
    except Exception as error:  # msgpack reports bad data with several exception types
        raise ContainerError(f"{what} is not valid MessagePack: {error}") from None
