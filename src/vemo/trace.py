"""Reading stored traces.

A trace is stored as a version 3 trace container: a file header, records
(chunks of frame records, shared values, thread descriptions, the trace
metadata), an index of those records and a footer. Chunk records carry no
checksum of their frame data inside the container; the recorder keeps one
per chunk in a checksum file beside it (``trc_<ULID>.vemo.sums``).
:func:`read_trace` checks all of it (magic, version, every checksum, every
length, the index and the footer, and every chunk's frame data against the
checksum file) before it hands anything out, so a damaged file is reported,
never read in part::

    trace = vemo.trace.read_trace(".vemo/raw/trc_01H....vemo")
    for thread in trace.threads:
        print(thread.thread_id, len(thread))
        for frame in thread.frames():
            print(frame["event"], frame["qualname"])

Frame records are decoded with :mod:`msgpack`; a reference to a shared value
(MessagePack extension code 9) is replaced by the value from the trace's
value table, also inside tuple and set payloads. A large text or byte string
that the program passed around is stored once in that table, and the frames
that held it refer to it: such a value reads as a :class:`SharedStr` or
:class:`SharedBytes` (a ``str`` or ``bytes`` like any other, whose
``value_id`` tells that it was shared; :func:`shared_value_id`). Other
extension codes stay :class:`msgpack.ExtType` objects.

``read_trace(path, allow_damaged=True)`` reads what is intact instead: the
frames of a damaged chunk are left out of their thread and the chunk is
listed in :attr:`Trace.damaged`. A container without a checksum file (copied
alone, written by an older recorder, or given as bytes) is read unchecked:
:attr:`Trace.checked` is false.

A capture abandoned by the writer's circuit breaker, or by a process that was
killed, leaves an unfinished file (``.trc_<ULID>.vemo.<pid>.<n>.tmp`` in the
``raw`` directory); :func:`recover_prefix` reads every complete record at its
start (:func:`vemo.db.unfinished_containers` lists such files).

:func:`open_trace` reads a finished container piece by piece instead of
whole: it checks the header, the footer, the index and every record header
at once, and reads each thread's frames one chunk at a time while they are
iterated, checking each chunk against the checksum file as it goes, so its
memory does not grow with the trace (``vemo show`` and ``vemo export`` use
it). :func:`count_calls` counts the call records of an open trace without
decoding them.

A thread that recorded more than the configured threshold has its large
finished runs of calls saved as traces of their own, each replaced by a
placeholder record ("subtree_flushed") naming the trace that holds the calls;
:func:`flushed_trace_id` reads that name, :func:`flushed_trace_path` finds its
file beside the trace, and :func:`expand_flushed` gives a thread's frames
with every placeholder replaced by the calls it stands for.

:func:`read_summary` checks only what indexing a trace needs (the header,
the footer, the index and the metadata record, with their checksums) without
reading the frames, so it costs the same for a trace of any size.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

import msgpack

__all__ = [
    "TraceFormatError",
    "Trace",
    "TraceThread",
    "TraceSummary",
    "DamagedChunk",
    "CHECKSUMS_SUFFIX",
    "checksums_path",
    "encode_checksums",
    "read_trace",
    "read_summary",
    "open_trace",
    "count_calls",
    "OpenTrace",
    "StreamThread",
    "recover_prefix",
    "SharedStr",
    "SharedBytes",
    "shared_value_id",
    "FLUSHED_SUBTREE",
    "flushed_trace_id",
    "flushed_trace_path",
    "expand_flushed",
]

MAGIC = b"VEMOTRC3"
FOOTER_MAGIC = b"VEMOEND3"
RECORD_MAGIC = b"VR3\x00"
VERSION = 3
FILE_HEADER_SIZE = 24
RECORD_HEADER_SIZE = 40
FOOTER_SIZE = 32

KIND_CHUNK = 1
KIND_THREAD = 2
KIND_METADATA = 3
KIND_INDEX = 4
KIND_VALUE = 5
KIND_NAMES = {
    KIND_CHUNK: "chunk",
    KIND_THREAD: "thread",
    KIND_METADATA: "metadata",
    KIND_INDEX: "index",
    KIND_VALUE: "value",
}

#: MessagePack extension code of a reference into the trace's value table.
VALUE_REFERENCE = 9
# Extension codes whose payload is itself MessagePack holding values (tuple,
# set, frozenset), which may refer to shared values.
_NESTED_VALUE_CODES = (6, 7, 8)
# How a reference starts inside a payload (fixext 4, code 9).
_REFERENCE_PREFIX = b"\xd6\x09"


class SharedStr(str):
    """A text stored once in the trace's value table and referred to by the
    frames that held it. It is the text itself; ``value_id`` is its id in
    the table."""

    value_id: int

    def __new__(cls, value: str, value_id: int) -> SharedStr:
        made = super().__new__(cls, value)
        made.value_id = value_id
        return made

    def __reduce__(self) -> Any:
        return (SharedStr, (str(self), self.value_id))


class SharedBytes(bytes):
    """A byte string stored once in the trace's value table and referred to
    by the frames that held it; ``value_id`` is its id in the table."""

    value_id: int

    def __new__(cls, value: bytes, value_id: int) -> SharedBytes:
        made = super().__new__(cls, value)
        made.value_id = value_id
        return made

    def __reduce__(self) -> Any:
        return (SharedBytes, (bytes(self), self.value_id))


def shared_value_id(value: Any) -> int | None:
    """The value-table id of a value read from a trace, when the trace
    stored it once as a shared value; else None."""
    return value.value_id if isinstance(value, (SharedStr, SharedBytes)) else None


def _shared(value: Any, value_id: int) -> Any:
    if type(value) is str:
        return SharedStr(value, value_id)
    if type(value) is bytes:
        return SharedBytes(value, value_id)
    return value


def _resolving_hook(lookup: Callable[[int], Any], what: str) -> Callable[[int, bytes], Any]:
    """An ext hook that puts the shared value ``lookup(id)`` in the place of
    every reference, including those inside tuple and set payloads (whose
    payload is then packed again with the values in place)."""

    def ext_hook(code: int, data: bytes) -> Any:
        if code == VALUE_REFERENCE:
            if len(data) != 4:
                raise TraceFormatError(f"{what}: a value reference holds {len(data)} bytes, not 4")
            return lookup(int.from_bytes(data, "big"))
        if code in _NESTED_VALUE_CODES and _REFERENCE_PREFIX in data:
            try:
                items = msgpack.unpackb(data, raw=False, strict_map_key=False, ext_hook=ext_hook)
                return msgpack.ExtType(code, msgpack.packb(items, use_bin_type=True))
            except TraceFormatError:
                raise
            except Exception:  # not MessagePack after all: left as it is
                return msgpack.ExtType(code, data)
        return msgpack.ExtType(code, data)

    return ext_hook

#: The checksum file beside a container: "<container>.sums".
CHECKSUMS_SUFFIX = ".sums"
CHECKSUMS_MAGIC = b"VEMOSUM1"

_RECORD_HEADER = struct.Struct("<4sB3sIQIIIII")
# magic, container length, header payload CRC, entry count
_CHECKSUMS_HEADER = struct.Struct("<8sQII")
# chunk record offset, payload length, payload CRC
_CHECKSUM_ENTRY = struct.Struct("<QII")
_FILE_HEADER = struct.Struct("<8sHBBIII")
_FOOTER = struct.Struct("<8sQQII")


class TraceFormatError(ValueError):
    """The data is not a valid trace container; the message says what is
    wrong and where."""


@dataclass(frozen=True)
class DamagedChunk:
    """A chunk record whose frame data is damaged: its frames are not part
    of its thread."""

    token: int
    #: The thread identifier text, when the trace describes the thread.
    thread_id: str | None
    #: The chunk's index among its thread's chunks.
    chunk: int
    #: Where the chunk record starts in the container.
    offset: int
    #: How many of the thread's frames were in it (and are left out).
    frames: int
    reason: str

    def __str__(self) -> str:
        thread = _thread_name(self.token, self.thread_id)
        return f"{thread}: chunk {self.chunk} is damaged; its {self.frames} frames are not shown"


def _thread_name(token: int, thread_id: str | None) -> str:
    return f"thread {thread_id}" if thread_id is not None else f"thread token {token}"


@dataclass
class _Chunk:
    token: int
    sequence: int
    # (start, end) of every frame, as offsets into the container.
    frames: list[tuple[int, int]]


@dataclass
class TraceThread:
    """The frames one thread recorded, and its description."""

    token: int
    #: The thread record: "thread_id", "name", "ident", "native_id",
    #: "daemon" and "is_alive"; None when the trace holds none for the thread.
    info: dict[str, Any] | None
    _trace: Trace = field(repr=False, compare=False)
    _frames: list[tuple[int, int]] = field(repr=False, compare=False)
    #: The thread's damaged chunks, whose frames are left out (only when the
    #: trace was read with ``allow_damaged``).
    damaged: list[DamagedChunk] = field(default_factory=list)

    @property
    def thread_id(self) -> str | None:
        """The thread identifier text, such as "native_12345"."""
        if self.info is None:
            return None
        return self.info.get("thread_id")

    def __len__(self) -> int:
        return len(self._frames)

    def raw_frames(self) -> Iterator[bytes]:
        """The frame records as stored: one MessagePack map each, in order."""
        data = self._trace._data
        for start, end in self._frames:
            yield bytes(data[start:end])

    def frames(self, *, resolve_values: bool = True) -> Iterator[Any]:
        """The decoded frame records, in recording order. With
        ``resolve_values`` (the default) references to shared values are
        replaced by the values themselves."""
        for number, (start, end) in enumerate(self._frames):
            yield self._trace._decode(
                self._trace._data[start:end],
                f"frame {number} of thread token {self.token}",
                resolve_values,
            )


@dataclass
class Trace:
    """A decoded trace container."""

    trace_id: str
    timestamp: float
    #: The trace metadata map; None in a recovered prefix.
    metadata: dict[str, Any] | None
    #: The shared values by value id, decoded.
    values: dict[int, Any]
    #: The threads in index order (for a recovered prefix, in the order their
    #: first chunk appears).
    threads: list[TraceThread]
    #: False for a recovered prefix, which has no index: its threads hold
    #: every frame of their chunks, including frames a finished trace would
    #: have left out (saved as traces of their own).
    complete: bool = True
    _data: bytes = field(default=b"", repr=False, compare=False)
    #: Whether every chunk's frame data was checked against the container's
    #: checksum file.
    checked: bool = False
    #: Why the frame data was not checked, when it was not.
    unchecked_reason: str | None = None
    #: The damaged chunks left out (only with ``allow_damaged``), in file order.
    damaged: list[DamagedChunk] = field(default_factory=list)

    def thread(self, thread_id: str) -> TraceThread:
        """The thread with this identifier text."""
        for thread in self.threads:
            if thread.thread_id == thread_id:
                return thread
        raise KeyError(thread_id)

    def frames(self, *, resolve_values: bool = True) -> Iterator[tuple[TraceThread, Any]]:
        """Every thread's decoded frames: (thread, frame) pairs, thread by
        thread."""
        for thread in self.threads:
            for frame in thread.frames(resolve_values=resolve_values):
                yield thread, frame

    def _decode(self, payload: bytes | memoryview, what: str, resolve_values: bool) -> Any:
        if not resolve_values:
            return _unpack(payload, what, msgpack.ExtType)

        def lookup(value_id: int) -> Any:
            if value_id not in self.values:
                raise TraceFormatError(
                    f"{what}: refers to shared value {value_id}, which is not in the trace's value table"
                )
            return self.values[value_id]

        return _unpack(payload, what, _resolving_hook(lookup, what))


@dataclass(frozen=True)
class TraceSummary:
    """What the trace index keeps of a container: its trace id and
    timestamp (from the file header), its size in bytes and its metadata."""

    trace_id: str
    timestamp: float
    size: int
    metadata: dict[str, Any]


def read_summary(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> TraceSummary:
    """Reads and checks the header, footer, index and metadata record of a
    finished container (a file path, or the container's bytes) without
    reading its frames. The metadata must name the header's trace id.
    Raises :class:`TraceFormatError` (naming the file) when anything it
    reads is wrong, and :class:`OSError` when the file cannot be read."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        view = memoryview(source).cast("B")
        return _Reader(view).summary()
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"read a trace from a path or bytes, not {type(source).__name__}")
    with open(source, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        fd = file.fileno()

        def read_at(offset: int, length: int) -> bytes:
            data = os.pread(fd, length, offset)
            if len(data) != length:
                raise TraceFormatError(f"the file ended at {offset + len(data)} bytes while reading it")
            return data

        try:
            return _Reader(None, read_at, size).summary()
        except TraceFormatError as error:
            raise TraceFormatError(f"{os.fspath(source)}: {error}") from None


Source = str | os.PathLike[str] | bytes | bytearray | memoryview


def read_trace(source: Source, *, checksums: Source | None = None, allow_damaged: bool = False) -> Trace:
    """Reads and checks a whole trace container: a file path, or the
    container's bytes.

    Every chunk's frame data is checked against the container's checksum
    file: ``checksums`` (its path or bytes), by default the file beside a
    container read from a path (:func:`checksums_path`). Without one the
    frame data is read unchecked (:attr:`Trace.checked` is false).

    Raises :class:`TraceFormatError` when anything is wrong, naming the
    thread and chunk of damaged frame data, and :class:`OSError` when a file
    cannot be read. With ``allow_damaged`` a damaged chunk (or a checksum
    file that does not fit the container) does not raise: the chunk's frames
    are left out of their thread and the chunk is listed in
    :attr:`Trace.damaged` and :attr:`TraceThread.damaged`.
    """
    data = _load(source)
    if checksums is None and isinstance(source, (str, os.PathLike)):
        try:
            sums: bytes | None = _load(checksums_path(source))
            sums_name = os.fspath(checksums_path(source))
        except FileNotFoundError:
            sums, sums_name = None, None
    elif checksums is not None:
        sums = _load(checksums)
        sums_name = os.fspath(checksums) if isinstance(checksums, (str, os.PathLike)) else "the checksum file"
    else:
        sums, sums_name = None, None
    reader = _Reader(data)
    return reader.read_complete(sums, sums_name, allow_damaged)


#: The record type of the placeholder that stands for a flushed subtree.
FLUSHED_SUBTREE = "subtree_flushed"


def flushed_trace_id(record: Any) -> str | None:
    """The id of the trace a placeholder of a flushed subtree names; None
    for any other record.

    A thread that recorded a lot has its large finished runs of calls saved
    as traces of their own (same root trace id, one thread); the placeholder
    sits where the calls were, with "co_name" (the run's first call),
    "flushed_trace_id", "flushed_bytes" and "flushed_segment_count" (how
    many finished calls, or records of their own, the run holds)."""
    if not isinstance(record, dict) or record.get("type") != FLUSHED_SUBTREE:
        return None
    trace_id = record.get("flushed_trace_id")
    return trace_id if isinstance(trace_id, str) else None


def flushed_trace_path(record: Any, container: str | os.PathLike[str]) -> str | None:
    """The file of the trace a placeholder names: beside ``container``, the
    file of the trace that holds the placeholder (flushed traces are stored
    with it). None for a record that is not a placeholder."""
    trace_id = flushed_trace_id(record)
    if trace_id is None or not _is_trace_id_text(trace_id):
        return None
    return os.path.join(os.path.dirname(os.fspath(container)), trace_id + ".vemo")


def expand_flushed(
    frames: Iterable[Any], container: str | os.PathLike[str], *, resolve_values: bool = True
) -> Iterator[Any]:
    """One thread's frames (of the trace stored in ``container``) with every
    placeholder of a flushed subtree replaced by the frames of the trace it
    names, and theirs in turn: the thread's calls as they were recorded.
    Each flushed trace is read and checked as :func:`read_trace` does; a
    missing one raises :class:`FileNotFoundError`."""
    for frame in frames:
        path = flushed_trace_path(frame, container)
        if path is None:
            yield frame
            continue
        flushed = read_trace(path)
        for thread in flushed.threads:
            yield from expand_flushed(thread.frames(resolve_values=resolve_values), path,
                                      resolve_values=resolve_values)


def _is_trace_id_text(text: str) -> bool:
    return len(text) == 30 and text.startswith("trc_") and text[4:].isalnum() and text.isascii()


def checksums_path(container: str | os.PathLike[str]) -> str:
    """The checksum file of the container file ``container``."""
    return os.fspath(container) + CHECKSUMS_SUFFIX


def encode_checksums(container: bytes | bytearray | memoryview) -> bytes:
    """The checksum file of a finished container held in memory: the CRC-32
    of every chunk record's payload, as the recorder's writer records them.
    Raises :class:`TraceFormatError` when the container's index cannot be
    read."""
    data = memoryview(container).cast("B")
    reader = _Reader(data)
    _trace_id, _timestamp, _records_start, _index_offset, index = reader.index()
    entries = []
    for entry in index["records"]:
        if not (isinstance(entry, list) and len(entry) == 6 and all(isinstance(x, int) for x in entry)):
            raise TraceFormatError("an index entry is not six unsigned integers")
        kind, offset, length = entry[0], entry[1], entry[2]
        if kind != KIND_CHUNK:
            continue
        start = offset + RECORD_HEADER_SIZE
        if start + length > len(data):
            raise TraceFormatError(f"the index places a chunk at offset {offset}, past the end of the data")
        entries.append(_CHECKSUM_ENTRY.pack(offset, length, zlib.crc32(data[start:start + length])))
    header_crc = struct.unpack_from("<I", data, 20)[0]
    body = _CHECKSUMS_HEADER.pack(CHECKSUMS_MAGIC, len(data), header_crc, len(entries)) + b"".join(entries)
    return body + struct.pack("<I", zlib.crc32(body))


def recover_prefix(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> Trace:
    """Reads what an unfinished container holds: the header and every whole
    record, walking from the header and checking each record's checksums, up
    to the first one that is cut off or damaged; every complete chunk of
    frames before it comes back. A finished container is read as
    ``read_trace(source, allow_damaged=True)`` reads it."""
    data = _load(source)
    if len(data) >= FILE_HEADER_SIZE + FOOTER_SIZE and bytes(data[-FOOTER_SIZE:-FOOTER_SIZE + 8]) == FOOTER_MAGIC:
        try:
            return read_trace(source if isinstance(source, (str, os.PathLike)) else data, allow_damaged=True)
        except TraceFormatError:
            pass
    return _Reader(data).read_prefix()


def _load(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> bytes:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as file:
            return file.read()
    raise TypeError(f"read a trace from a path or bytes, not {type(source).__name__}")


def _unpack(payload: bytes | memoryview, what: str, ext_hook: Any = None) -> Any:
    try:
        kwargs: dict[str, Any] = {"raw": False, "strict_map_key": False}
        if ext_hook is not None:
            kwargs["ext_hook"] = ext_hook
        return msgpack.unpackb(payload, **kwargs)
    except TraceFormatError:
        raise
    except Exception as error:  # msgpack reports several error types
        raise TraceFormatError(f"{what} is not valid MessagePack: {error}") from error


@dataclass
class _Record:
    offset: int
    kind: int
    token: int
    sequence: int
    item_count: int
    payload_start: int
    payload_end: int


class _Reader:
    """Checks a container's parts. ``data`` is the whole container when it is
    in memory; otherwise ``read_at(offset, length)`` reads ranges of it (the
    summary needs only a few)."""

    def __init__(
        self,
        data: bytes | memoryview | None,
        read_at: Callable[[int, int], bytes] | None = None,
        size: int | None = None,
    ) -> None:
        if data is not None:
            self.data = data
            self.size = len(data)
            self.read_at = lambda offset, length: bytes(data[offset:offset + length])
        else:
            assert read_at is not None and size is not None
            self.size = size
            self.read_at = read_at

    def fail(self, message: str) -> TraceFormatError:
        return TraceFormatError(message)

    # -- pieces -----------------------------------------------------------

    def file_header(self) -> tuple[str, float, int]:
        if self.size < FILE_HEADER_SIZE:
            raise self.fail(f"not a Vemo trace: {self.size} bytes is shorter than the file header")
        magic, version, two, zero, reserved, length, crc = _FILE_HEADER.unpack(self.read_at(0, FILE_HEADER_SIZE))
        if magic != MAGIC:
            raise self.fail(f"not a Vemo trace: the file starts with {magic!r}, not {MAGIC!r}")
        if version != VERSION or two != 2 or zero != 0:
            raise self.fail(f"unsupported trace container version {version} ({two}.{zero})")
        if reserved != 0:
            raise self.fail("the file header's reserved field is not zero")
        end = FILE_HEADER_SIZE + length
        if end > self.size:
            raise self.fail(f"the header payload ({length} bytes) runs past the end of the data")
        payload = self.read_at(FILE_HEADER_SIZE, length)
        if zlib.crc32(payload) != crc:
            raise self.fail("the header payload's CRC does not match")
        header = _unpack(payload, "the header payload")
        if (
            not isinstance(header, dict)
            or list(header) != ["trace_id", "timestamp"]
            or not isinstance(header["trace_id"], str)
            or not isinstance(header["timestamp"], float)
        ):
            raise self.fail("the header payload is not a map of trace_id and timestamp")
        return header["trace_id"], header["timestamp"], end

    def record(self, offset: int, what: str) -> _Record:
        if offset + RECORD_HEADER_SIZE > self.size:
            raise self.fail(f"{what} at offset {offset}: the record header runs past the end of the data")
        header = self.read_at(offset, RECORD_HEADER_SIZE)
        magic, kind, padding, token, sequence, count, length, length_again, payload_crc, header_crc = (
            _RECORD_HEADER.unpack(header)
        )
        if magic != RECORD_MAGIC:
            raise self.fail(f"{what} at offset {offset}: no record starts there")
        if zlib.crc32(header[:36]) != header_crc:
            raise self.fail(f"{what} at offset {offset}: the record header's CRC does not match")
        if padding != b"\x00\x00\x00":
            raise self.fail(f"{what} at offset {offset}: the record header's padding is not zero")
        if length != length_again:
            raise self.fail(f"{what} at offset {offset}: the record header gives two payload lengths")
        kind_name = KIND_NAMES.get(kind)
        if kind_name is None:
            raise self.fail(f"{what} at offset {offset}: unknown record kind {kind}")
        start = offset + RECORD_HEADER_SIZE
        end = start + length
        if end > self.size:
            raise self.fail(f"{kind_name} record at offset {offset}: its payload runs past the end of the data")
        if kind == KIND_CHUNK:
            if payload_crc != 0:
                raise self.fail(f"chunk record at offset {offset}: its payload CRC field is not zero")
        elif zlib.crc32(self.read_at(start, length)) != payload_crc:
            raise self.fail(f"{kind_name} record at offset {offset}: the payload's CRC does not match")
        return _Record(offset, kind, token, sequence, count, start, end)

    def payload(self, record: _Record) -> bytes:
        return self.read_at(record.payload_start, record.payload_end - record.payload_start)

    def chunk(self, record: _Record) -> _Chunk:
        """The frame boundaries of a chunk: a LEB128 length per frame, then
        the frames back to back."""
        data = self.data
        position = record.payload_start
        end = record.payload_end
        lengths = []
        for _ in range(record.item_count):
            value = 0
            shift = 0
            while True:
                if position >= end:
                    raise self.fail(f"chunk record at offset {record.offset}: its frame length table is cut off")
                byte = data[position]
                position += 1
                value |= (byte & 0x7F) << shift
                if byte < 0x80:
                    break
                shift += 7
                if shift > 63:
                    raise self.fail(f"chunk record at offset {record.offset}: a frame length is too long")
            lengths.append(value)
        if position + sum(lengths) != end:
            raise self.fail(
                f"chunk record at offset {record.offset}: its frame lengths do not add up to its payload"
            )
        frames = []
        for length in lengths:
            frames.append((position, position + length))
            position += length
        return _Chunk(record.token, record.sequence, frames)

    # -- whole containers ---------------------------------------------------

    def index(self) -> tuple[str, float, int, int, dict[str, Any]]:
        """Checks the file header, the footer and the index record; returns
        the trace id, the timestamp, where the records start, the index
        record's offset and the decoded index."""
        trace_id, timestamp, records_start = self.file_header()
        if self.size < records_start + RECORD_HEADER_SIZE + FOOTER_SIZE:
            raise self.fail("the container ends before its index and footer (an unfinished trace?)")
        footer_at = self.size - FOOTER_SIZE
        footer = self.read_at(footer_at, FOOTER_SIZE)
        magic, index_offset, total, crc, zero = _FOOTER.unpack(footer)
        if magic != FOOTER_MAGIC:
            raise self.fail("no footer at the end of the data (the trace is cut off or was never finished)")
        if zlib.crc32(footer[:24]) != crc or zero != 0:
            raise self.fail("the footer's CRC does not match")
        if total != self.size:
            raise self.fail(f"the footer gives a length of {total} bytes, but there are {self.size}")
        if not records_start <= index_offset <= footer_at - RECORD_HEADER_SIZE:
            raise self.fail(f"the footer points at offset {index_offset}, outside the records")
        index_record = self.record(index_offset, "the index")
        if index_record.kind != KIND_INDEX:
            raise self.fail(f"the footer points at a {KIND_NAMES[index_record.kind]} record, not the index")
        if index_record.payload_end != footer_at:
            raise self.fail("there are bytes between the index record and the footer")
        index = _unpack(self.payload(index_record), "the index")
        if not isinstance(index, dict) or list(index) != ["records", "threads"]:
            raise self.fail("the index is not a map of records and threads")
        listed = index["records"]
        if not isinstance(listed, list) or len(listed) != index_record.item_count:
            raise self.fail("the index's record list does not match its item count")
        return trace_id, timestamp, records_start, index_offset, index

    def summary(self) -> TraceSummary:
        trace_id, timestamp, records_start, index_offset, index = self.index()
        entries = [
            entry for entry in index["records"] if isinstance(entry, list) and len(entry) == 6 and entry[0] == KIND_METADATA
        ]
        if len(entries) != 1:
            raise self.fail(f"the index lists {len(entries)} metadata records, not one")
        offset = entries[0][1]
        if not isinstance(offset, int) or not records_start <= offset <= index_offset - RECORD_HEADER_SIZE:
            raise self.fail(f"the index places the metadata record at offset {offset}, outside the records")
        record = self.record(offset, "the metadata")
        if record.kind != KIND_METADATA or record.payload_end > index_offset:
            raise self.fail(f"the index places the metadata record at offset {offset}, where none is")
        metadata = self.map_payload(record, "the metadata")
        if metadata.get("trace_id") != trace_id:
            raise self.fail(f"the metadata names trace {metadata.get('trace_id')!r}, the file header {trace_id!r}")
        return TraceSummary(trace_id, timestamp, self.size, metadata)

    def checksums(self, sums: bytes, name: str) -> dict[int, tuple[int, int]]:
        """The chunk checksums of a checksum file that belongs to this
        container: record offset -> (payload length, CRC)."""
        if len(sums) < _CHECKSUMS_HEADER.size + 4 or sums[:8] != CHECKSUMS_MAGIC:
            raise self.fail(f"{name} is not a Vemo checksum file")
        if zlib.crc32(sums[:-4]) != struct.unpack_from("<I", sums, len(sums) - 4)[0]:
            raise self.fail(f"{name} is damaged: its CRC does not match")
        _magic, length, header_crc, count = _CHECKSUMS_HEADER.unpack_from(sums)
        if len(sums) != _CHECKSUMS_HEADER.size + count * _CHECKSUM_ENTRY.size + 4:
            raise self.fail(f"{name} is damaged: its length does not match its {count} entries")
        if length != self.size or header_crc != struct.unpack("<I", self.read_at(20, 4))[0]:
            raise self.fail(f"{name} belongs to another container (of {length} bytes)")
        table: dict[int, tuple[int, int]] = {}
        for number in range(count):
            offset, payload_len, crc = _CHECKSUM_ENTRY.unpack_from(sums, _CHECKSUMS_HEADER.size + number * 16)
            table[offset] = (payload_len, crc)
        return table

    def accepted_checksums(
        self, sums: bytes | None, name: str, listed: Any, allow_damaged: bool
    ) -> tuple[dict[int, tuple[int, int]] | None, str | None]:
        """The chunk checksums to check the frame data against, and why there
        are none when there are none: no checksum file, or (with
        ``allow_damaged``; otherwise it raises) one that is damaged or does
        not list exactly the chunks of the index entries ``listed``."""
        if sums is None:
            return None, "no checksum file"
        try:
            checks = self.checksums(sums, name)
        except TraceFormatError as error:
            if not allow_damaged:
                raise
            return None, str(error)
        chunk_offsets = {e[1] for e in listed if isinstance(e, list) and len(e) == 6 and e[0] == KIND_CHUNK}
        if set(checks) != chunk_offsets:
            message = f"{name} does not list this container's chunks"
            if not allow_damaged:
                raise self.fail(message)
            return None, message
        return checks, None

    def listed_records(self, listed: Any, records_start: int, index_offset: int) -> Iterator[_Record]:
        """The records the index entries ``listed`` describe, in order, each
        checked against its entry; they must run back to back from
        ``records_start`` to the index at ``index_offset``."""
        position = records_start
        for number, entry in enumerate(listed):
            if (
                not isinstance(entry, list)
                or len(entry) != 6
                or not all(isinstance(item, int) and item >= 0 for item in entry)
            ):
                raise self.fail(f"index entry {number} is not six unsigned integers")
            kind, offset, length, token, sequence, count = entry
            if offset != position:
                raise self.fail(
                    f"index entry {number} places a record at offset {offset}; the records run back to back "
                    f"and the next one starts at {position}"
                )
            record = self.record(offset, f"record {number}")
            if (record.kind, record.payload_end - record.payload_start, record.token, record.sequence,
                    record.item_count) != (kind, length, token, sequence, count):
                raise self.fail(f"index entry {number} does not describe the record at offset {offset}")
            if record.kind == KIND_INDEX:
                raise self.fail(f"index entry {number} lists an index record")
            position = record.payload_end
            if position > index_offset:
                raise self.fail(f"record {number} overlaps the index")
            yield record
        if position != index_offset:
            raise self.fail(f"bytes {position} to {index_offset} are not listed in the index")

    def read_complete(
        self, sums: bytes | None = None, sums_name: str | None = None, allow_damaged: bool = False
    ) -> Trace:
        trace_id, timestamp, records_start, index_offset, index = self.index()
        listed = index["records"]

        checks, unchecked_reason = self.accepted_checksums(
            sums, sums_name or "the checksum file", listed, allow_damaged
        )
        # (token, chunk index) -> (record offset, reason)
        damaged: dict[tuple[int, int], tuple[int, str]] = {}

        chunks: dict[tuple[int, int], _Chunk] = {}
        thread_info: dict[int, dict[str, Any]] = {}
        values: dict[int, Any] = {}
        metadata: dict[str, Any] | None = None
        for record in self.listed_records(listed, records_start, index_offset):
            if record.kind == KIND_CHUNK:
                reason = self.chunk_damage(record, checks)
                if reason is None:
                    try:
                        self.add_record(record, chunks, thread_info, values)
                    except TraceFormatError as error:
                        if not allow_damaged or (record.token, record.sequence) in chunks:
                            raise
                        reason = str(error)
                if reason is not None:
                    if (record.token, record.sequence) in damaged or (record.token, record.sequence) in chunks:
                        raise self.fail(f"thread token {record.token} has two chunks with index {record.sequence}")
                    damaged[(record.token, record.sequence)] = (record.offset, reason)
                continue
            self.add_record(record, chunks, thread_info, values)
            if record.kind == KIND_METADATA:
                if metadata is not None:
                    raise self.fail("the trace holds two metadata records")
                metadata = self.map_payload(record, "the metadata")
        if metadata is None:
            raise self.fail("the trace holds no metadata record")

        layout = index["threads"]
        if not isinstance(layout, dict):
            raise self.fail("the index's thread layout is not a map")
        trace = Trace(trace_id, timestamp, metadata, values, [], True, self.data, checks is not None, unchecked_reason)
        hidden: dict[tuple[int, int], int] = {key: 0 for key in damaged}
        for token, spans in layout.items():
            if not isinstance(token, int) or not isinstance(spans, list):
                raise self.fail("the index's thread layout is not a map of tokens to span lists")
            frames: list[tuple[int, int]] = []
            for span in spans:
                if not isinstance(span, list) or len(span) != 3 or not all(isinstance(x, int) for x in span):
                    raise self.fail(f"thread token {token}: a span is not three integers")
                chunk_index, start, count = span
                if (token, chunk_index) in damaged:
                    hidden[(token, chunk_index)] += count
                    continue
                chunk = chunks.get((token, chunk_index))
                if chunk is None:
                    raise self.fail(f"thread token {token}: a span names chunk {chunk_index}, which is not there")
                if start < 0 or count < 0 or start + count > len(chunk.frames):
                    raise self.fail(
                        f"thread token {token}: span [{chunk_index}, {start}, {count}] runs past the "
                        f"{len(chunk.frames)} frames of its chunk"
                    )
                frames.extend(chunk.frames[start:start + count])
            trace.threads.append(TraceThread(token, thread_info.get(token), trace, frames))
        for (token, chunk_index), (offset, reason) in sorted(damaged.items(), key=lambda item: item[1][0]):
            info = thread_info.get(token) or {}
            thread_id = info.get("thread_id") if isinstance(info.get("thread_id"), str) else None
            if not allow_damaged:
                raise self.fail(
                    f"{_thread_name(token, thread_id)} (token {token}): chunk {chunk_index} (the record at offset "
                    f"{offset}) is damaged: {reason}"
                )
            chunk = DamagedChunk(token, thread_id, chunk_index, offset, hidden[(token, chunk_index)], reason)
            trace.damaged.append(chunk)
            for thread in trace.threads:
                if thread.token == token:
                    thread.damaged.append(chunk)
        return trace

    def chunk_damage(self, record: _Record, checks: dict[int, tuple[int, int]] | None) -> str | None:
        """Why the chunk record's frame data is damaged, by its checksum;
        None when it is intact (or there is no checksum to tell)."""
        if checks is None:
            return None
        length, crc = checks[record.offset]
        if length != record.payload_end - record.payload_start:
            return "its length differs from the checksum file's"
        if zlib.crc32(self.payload(record)) != crc:
            return "its frame data does not match its checksum"
        return None

    def read_prefix(self) -> Trace:
        trace_id, timestamp, position = self.file_header()
        chunks: dict[tuple[int, int], _Chunk] = {}
        thread_info: dict[int, dict[str, Any]] = {}
        values: dict[int, Any] = {}
        metadata = None
        while position + RECORD_HEADER_SIZE <= self.size:
            try:
                record = self.record(position, "record")
                if record.kind == KIND_INDEX:
                    break
                self.add_record(record, chunks, thread_info, values)
                if record.kind == KIND_METADATA:
                    metadata = self.map_payload(record, "the metadata")
            except TraceFormatError:
                break  # the first damaged or cut-off record ends the prefix
            position = record.payload_end
        trace = Trace(trace_id, timestamp, metadata, values, [], False, self.data,
                      unchecked_reason="an unfinished file has no checksum file")
        by_token: dict[int, list[_Chunk]] = {}
        for chunk in chunks.values():
            by_token.setdefault(chunk.token, []).append(chunk)
        for token, token_chunks in by_token.items():
            frames = [frame for chunk in sorted(token_chunks, key=lambda c: c.sequence) for frame in chunk.frames]
            trace.threads.append(TraceThread(token, thread_info.get(token), trace, frames))
        return trace

    def add_record(
        self,
        record: _Record,
        chunks: dict[tuple[int, int], _Chunk],
        thread_info: dict[int, dict[str, Any]],
        values: dict[int, Any],
    ) -> None:
        if record.kind == KIND_CHUNK:
            key = (record.token, record.sequence)
            if key in chunks:
                raise self.fail(f"thread token {record.token} has two chunks with index {record.sequence}")
            chunks[key] = self.chunk(record)
        elif record.kind == KIND_THREAD:
            if record.token in thread_info:
                raise self.fail(f"thread token {record.token} has two thread records")
            thread_info[record.token] = self.map_payload(record, f"the thread record of token {record.token}")
        elif record.kind == KIND_VALUE:
            if record.sequence in values:
                raise self.fail(f"shared value {record.sequence} is stored twice")
            value = _unpack(self.payload(record), f"shared value {record.sequence}")
            values[record.sequence] = _shared(value, record.sequence)

    def map_payload(self, record: _Record, what: str) -> dict[str, Any]:
        value = _unpack(self.payload(record), what)
        if not isinstance(value, dict):
            raise self.fail(f"{what} is not a map")
        return value


# ---------------------------------------------------------------------------
# Reading a trace piece by piece


@dataclass
class StreamThread:
    """One thread of an :class:`OpenTrace`: its description and the spans of
    its frames, read from the file only while they are iterated."""

    token: int
    #: The thread record, or None when the trace holds none for the thread.
    info: dict[str, Any] | None
    #: How many frame records the index gives the thread (damaged chunks
    #: included).
    frame_count: int
    _trace: OpenTrace = field(repr=False, compare=False)
    # (chunk index, first frame, frame count) in order.
    _spans: list[tuple[int, int, int]] = field(repr=False, compare=False)
    #: The damaged chunks met so far while reading the thread's frames.
    damaged: list[DamagedChunk] = field(default_factory=list)

    @property
    def thread_id(self) -> str | None:
        if self.info is None:
            return None
        value = self.info.get("thread_id")
        return value if isinstance(value, str) else None

    def __len__(self) -> int:
        return self.frame_count

    @property
    def chunk_count(self) -> int:
        """How many pieces :meth:`chunks` hands out."""
        return len(self._spans)

    def chunks(self, *, resolve_values: bool = True) -> Iterator[list[Any] | DamagedChunk]:
        """The thread's frames, one list of decoded frame records per span of
        a chunk, in recording order; a damaged chunk comes as a
        :class:`DamagedChunk` in the place of its frames (and raises
        :class:`TraceFormatError` unless the trace was opened with
        ``allow_damaged``)."""
        for chunk_index, start, count in self._spans:
            yield self._trace._span(self, chunk_index, start, count, resolve_values)

    def frames(self, *, resolve_values: bool = True) -> Iterator[Any]:
        """The decoded frame records in recording order, leaving out the
        frames of damaged chunks (listed in :attr:`damaged`)."""
        for piece in self.chunks(resolve_values=resolve_values):
            if not isinstance(piece, DamagedChunk):
                yield from piece

    def raw_chunks(self) -> Iterator[bytes | DamagedChunk]:
        """The stored bytes of each span's frame records, back to back (for a
        quick scan), or the damaged chunk in their place."""
        for chunk_index, start, count in self._spans:
            yield self._trace._raw_span(self, chunk_index, start, count)

    def raw_piece(self, number: int) -> tuple[bytes, list[tuple[int, int]]] | DamagedChunk:
        """Piece ``number`` (0 to :attr:`chunk_count` - 1) of the thread's
        frames as stored: the payload of its chunk and the (start, end)
        offsets in it of the piece's frame records, in order; or the damaged
        chunk in their place."""
        chunk_index, start, count = self._spans[number]
        chunk, payload = self._trace._load_chunk(self, chunk_index)
        if isinstance(chunk, DamagedChunk):
            return chunk
        return payload, chunk.frames[start:start + count]


class OpenTrace:
    """A finished trace container opened for reading piece by piece.

    Opening checks the file header, the footer, the index, every record
    header and the thread, value and metadata records; the frames stay on
    disk until a thread's :meth:`StreamThread.chunks` or
    :meth:`StreamThread.frames` reads them, one chunk at a time, checking
    each chunk against the checksum file as it goes. Memory use does not
    grow with the length of the trace.

    Use it as a context manager (or call :meth:`close`)::

        with vemo.trace.open_trace(".vemo/raw/trc_01H....vemo") as trace:
            for thread in trace.threads:
                for frame in thread.frames():
                    ...
    """

    trace_id: str
    timestamp: float
    metadata: dict[str, Any]
    threads: list[StreamThread]
    #: Whether each chunk is checked against the container's checksum file.
    checked: bool
    unchecked_reason: str | None
    #: The damaged chunks met so far, in the order they were read.
    damaged: list[DamagedChunk]

    def __init__(self, path: str | os.PathLike[str], *, allow_damaged: bool = False) -> None:
        self.path = os.fspath(path)
        self._file = open(path, "rb")
        try:
            self._open(allow_damaged)
        except BaseException:
            self._file.close()
            raise

    def _open(self, allow_damaged: bool) -> None:
        fd = self._file.fileno()
        size = os.fstat(fd).st_size

        def read_at(offset: int, length: int) -> bytes:
            data = os.pread(fd, length, offset)
            if len(data) != length:
                raise TraceFormatError(f"the file ended at {offset + len(data)} bytes while reading it")
            return data

        reader = _Reader(None, read_at, size)
        self._reader = reader
        self._allow_damaged = allow_damaged
        self.damaged = []
        trace_id, timestamp, records_start, index_offset, index = reader.index()
        self.trace_id, self.timestamp = trace_id, timestamp
        listed = index["records"]

        try:
            sums: bytes | None = _load(checksums_path(self.path))
        except FileNotFoundError:
            sums = None
        self._checks, self.unchecked_reason = reader.accepted_checksums(
            sums, checksums_path(self.path), listed, allow_damaged
        )
        self.checked = self._checks is not None

        self._chunks: dict[tuple[int, int], _Record] = {}
        self._values: dict[int, _Record] = {}
        self._decoded_values: dict[int, Any] = {}
        thread_info: dict[int, dict[str, Any]] = {}
        metadata: dict[str, Any] | None = None
        for record in reader.listed_records(listed, records_start, index_offset):
            if record.kind == KIND_CHUNK:
                if (record.token, record.sequence) in self._chunks:
                    raise reader.fail(f"thread token {record.token} has two chunks with index {record.sequence}")
                self._chunks[(record.token, record.sequence)] = record
            elif record.kind == KIND_VALUE:
                if record.sequence in self._values:
                    raise reader.fail(f"shared value {record.sequence} is stored twice")
                self._values[record.sequence] = record
            elif record.kind == KIND_THREAD:
                if record.token in thread_info:
                    raise reader.fail(f"thread token {record.token} has two thread records")
                thread_info[record.token] = reader.map_payload(record, f"the thread record of token {record.token}")
            elif record.kind == KIND_METADATA:
                if metadata is not None:
                    raise reader.fail("the trace holds two metadata records")
                metadata = reader.map_payload(record, "the metadata")
        if metadata is None:
            raise reader.fail("the trace holds no metadata record")
        self.metadata = metadata

        layout = index["threads"]
        if not isinstance(layout, dict):
            raise reader.fail("the index's thread layout is not a map")
        self.threads = []
        for token, spans in layout.items():
            if not isinstance(token, int) or not isinstance(spans, list):
                raise reader.fail("the index's thread layout is not a map of tokens to span lists")
            checked_spans: list[tuple[int, int, int]] = []
            total = 0
            for span in spans:
                if not isinstance(span, list) or len(span) != 3 or not all(isinstance(x, int) for x in span):
                    raise reader.fail(f"thread token {token}: a span is not three integers")
                chunk_index, start, count = span
                record = self._chunks.get((token, chunk_index))
                if record is None:
                    raise reader.fail(f"thread token {token}: a span names chunk {chunk_index}, which is not there")
                if start < 0 or count < 0 or start + count > record.item_count:
                    raise reader.fail(
                        f"thread token {token}: span [{chunk_index}, {start}, {count}] runs past the "
                        f"{record.item_count} frames of its chunk"
                    )
                checked_spans.append((chunk_index, start, count))
                total += count
            self.threads.append(StreamThread(token, thread_info.get(token), total, self, checked_spans))
        # The last chunk read, kept for the next span of the same chunk.
        self._last: tuple[tuple[int, int], _Chunk | DamagedChunk, bytes] | None = None

    # -- reading --------------------------------------------------------------

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> OpenTrace:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def thread(self, thread_id: str) -> StreamThread:
        """The thread with this identifier text."""
        for thread in self.threads:
            if thread.thread_id == thread_id:
                return thread
        raise KeyError(thread_id)

    def _load_chunk(self, thread: StreamThread, chunk_index: int) -> tuple[_Chunk | DamagedChunk, bytes]:
        key = (thread.token, chunk_index)
        if self._last is not None and self._last[0] == key:
            return self._last[1], self._last[2]
        record = self._chunks[key]
        reader = self._reader
        payload = reader.payload(record)
        reason = None
        if self._checks is not None:
            length, crc = self._checks[record.offset]
            if length != len(payload):
                reason = "its length differs from the checksum file's"
            elif zlib.crc32(payload) != crc:
                reason = "its frame data does not match its checksum"
        result: _Chunk | DamagedChunk
        if reason is None:
            try:
                result = _Reader(payload).chunk(
                    _Record(record.offset, record.kind, record.token, record.sequence, record.item_count, 0, len(payload))
                )
            except TraceFormatError as error:
                reason = str(error)
        if reason is not None:
            frames = sum(count for index, _start, count in thread._spans if index == chunk_index)
            result = DamagedChunk(thread.token, thread.thread_id, chunk_index, record.offset, frames, reason)
            if not self._allow_damaged:
                raise TraceFormatError(
                    f"{_thread_name(thread.token, thread.thread_id)} (token {thread.token}): chunk {chunk_index} "
                    f"(the record at offset {record.offset}) is damaged: {reason}"
                )
            # A chunk read again (a thread read twice) is listed once.
            if result not in thread.damaged:
                thread.damaged.append(result)
                self.damaged.append(result)
        self._last = (key, result, payload)
        return result, payload

    def _raw_span(self, thread: StreamThread, chunk_index: int, start: int, count: int) -> bytes | DamagedChunk:
        chunk, payload = self._load_chunk(thread, chunk_index)
        if isinstance(chunk, DamagedChunk):
            return chunk
        if count == 0:
            return b""
        return payload[chunk.frames[start][0]:chunk.frames[start + count - 1][1]]

    def _span(
        self, thread: StreamThread, chunk_index: int, start: int, count: int, resolve_values: bool
    ) -> list[Any] | DamagedChunk:
        chunk, payload = self._load_chunk(thread, chunk_index)
        if isinstance(chunk, DamagedChunk):
            return chunk
        view = memoryview(payload)
        ext_hook = self._ext_hook(resolve_values)
        frames = []
        for number in range(start, start + count):
            begin, end = chunk.frames[number]
            frames.append(_unpack(view[begin:end], f"frame {number} of chunk {chunk_index} of thread token "
                                  f"{thread.token}", ext_hook))
        return frames

    def _ext_hook(self, resolve_values: bool) -> Callable[[int, bytes], Any]:
        if not resolve_values:
            return msgpack.ExtType
        return _resolving_hook(self.value, "a frame")

    def value(self, value_id: int) -> Any:
        """The shared value ``value_id``, decoded (read once, then kept)."""
        try:
            return self._decoded_values[value_id]
        except KeyError:
            pass
        record = self._values.get(value_id)
        if record is None:
            raise TraceFormatError(
                f"a frame refers to shared value {value_id}, which is not in the trace's value table"
            )
        value = _shared(_unpack(self._reader.payload(record), f"shared value {value_id}"), value_id)
        self._decoded_values[value_id] = value
        return value


# The bytes of a call record between its "event" key and its frame id: the
# keys are written as literal bytes, so they sit exactly so in every call
# record (the frame id is always a 30-byte str).
_CALL_EVENT = b"\xa5event\xa4call\xa8frame_id\xbe"


def count_calls(trace: OpenTrace) -> int:
    """The number of call records of the trace's threads, found by scanning
    their chunks without decoding them (damaged chunks are left out)."""
    total = 0
    for thread in trace.threads:
        for piece in thread.raw_chunks():
            if not isinstance(piece, DamagedChunk):
                total += piece.count(_CALL_EVENT)
    return total


def open_trace(path: str | os.PathLike[str], *, allow_damaged: bool = False) -> OpenTrace:
    """Opens a finished trace container file for reading piece by piece
    (see :class:`OpenTrace`). Raises :class:`TraceFormatError` when its
    header, footer, index or the records it describes are wrong, and
    :class:`OSError` when the file cannot be read. With ``allow_damaged`` a
    chunk whose frame data is damaged is handed out as a
    :class:`DamagedChunk` in the place of its frames instead of raising."""
    return OpenTrace(path, allow_damaged=allow_damaged)
