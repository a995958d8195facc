"""A compact index of one thread's calls, for showing parts of a call tree.

:func:`index_thread` reads a thread of an open trace chunk by chunk and
keeps, per call, only numbers: where its entering and leaving records are,
its parent, the end of its subtree, its next sibling, its depth, its name
(as an index into a table of names), its start and end time and whether it
left by an exception. Records are not decoded for that: the keys of a frame
record are written as literal bytes in a fixed order, so its name, event
and frame id are read from its first bytes and its timestamp from its last
ones. Values are decoded only when a call is shown
(:meth:`ThreadIndex.record`).

Nodes are numbered in the order their first record appears (a pre-order of
the tree), so a node's subtree is the nodes from it up to its ``end``.
Node 0 stands for the thread itself: the outermost calls are its children.

Records that are not frame records (plugin records, placeholders of
flushed subtrees) become leaf nodes where they occurred, and so does a
damaged chunk, whose frames are left out.
"""

from __future__ import annotations

import re
import struct
import sys
from array import array
from bisect import bisect_right
from collections.abc import Callable, Iterator
from typing import Any

import msgpack

from ..calltree import assignment
from ..trace import DamagedChunk, StreamThread, TraceFormatError, _unpack

__all__ = ["ThreadIndex", "index_thread", "CALL", "NOTE", "FLUSHED", "DAMAGED"]

# Node kinds.
ROOT = 0
CALL = 1
NOTE = 2
FLUSHED = 3
DAMAGED = 4

# Node flags.
RAISED = 1  # left by an exception
NOT_ENTERED = 2  # entered before recording started
NOT_LEFT = 4  # still running when the trace was saved

ENTER_EVENTS = {b"call": 0, b"resume": 3, b"throw": 5}
LEAVE_EVENTS = {b"return": 1, b"unwind": 2, b"yield": 4}

_TIMESTAMP_KEY = b"\xa9timestamp\xcb"
_DOUBLE = struct.Struct(">d")


def _declared_length(head: bytes) -> int:
    """The text length a MessagePack str header declares (nil: 0)."""
    first = head[0]
    if head == b"\xc0":
        return 0
    if 0xA0 <= first <= 0xBF and len(head) == 1:
        return first - 0xA0
    if first in (0xD9, 0xDA, 0xDB) and len(head) == {0xD9: 2, 0xDA: 3, 0xDB: 5}[first]:
        return int.from_bytes(head[1:], "big")
    raise ValueError("not a str header")


# The head of a frame record, whose keys are literal bytes in a fixed order.
# Groups: path header and text, co_name header and text, qualname header (or
# nil) and text, event, frame id. Each text is matched up to the next key;
# its length is then checked against its header, so a text holding the
# bytes of a key cannot mislead it.
_HEAD = re.compile(
    rb"[\x8a\x8b]\xa4path([\xa0-\xbf]|\xd9.|\xda..|\xdb....)(.*?)"
    rb"\xa7co_name([\xa0-\xbf]|\xd9.|\xda..|\xdb....)(.*?)"
    rb"\xa8qualname(\xc0|[\xa0-\xbf]|\xd9.|\xda..|\xdb....)(.*?)"
    rb"\xa5event[\xa4-\xa6](call|return|unwind|resume|yield|throw)\xa8frame_id\xbe(.{30})",
    re.DOTALL,
)
# Declared text lengths of the one- and two-byte str headers, and of nil.
_STR_LENGTHS: dict[bytes, int] = {bytes([0xA0 + n]): n for n in range(32)}
_STR_LENGTHS.update({bytes([0xD9, n]): n for n in range(256)})
_STR_LENGTHS[b"\xc0"] = 0


def _head_fits(match: re.Match[bytes]) -> bool:
    """Whether every str header of a matched frame head declares the length
    of the text matched after it."""
    for header, text in ((1, 2), (3, 4), (5, 6)):
        try:
            declared = _declared_length(match.group(header))
        except ValueError:
            return False
        if declared != match.end(text) - match.start(text):
            return False
    return True


class ThreadIndex:
    """The calls of one thread, as arrays indexed by node number."""

    def __init__(self, thread: StreamThread) -> None:
        self.thread = thread
        self.token = thread.token
        self.names: list[str] = ["<thread>"]
        self._name_ids: dict[bytes, int] = {}
        self.kind = array("B", [ROOT])
        self.flags = array("B", [0])
        self.enter = array("i", [-1])
        self.leave = array("i", [-1])
        self.parent = array("i", [-1])
        self.end = array("i", [0])
        self.next_sibling = array("i", [-1])
        self.first_child = array("i", [-1])
        self.depth = array("i", [-1])
        self.name = array("I", [0])
        self.start_time = array("d", [0.0])
        self.end_time = array("d", [0.0])
        #: The node of each record, by record number.
        self.record_node = array("i")
        #: The record number each piece of the thread starts with.
        self.piece_starts: list[int] = []
        #: Records that are not frame records, by node: decoded once.
        self.notes: dict[int, Any] = {}
        self._name_bytes: bytes | None = None
        self.record_count = 0
        #: Whether the whole thread has been read.
        self.complete = False

    # -- building -------------------------------------------------------------

    def _name_id(self, text: bytes) -> int:
        name_id = self._name_ids.get(text)
        if name_id is None:
            name_id = self._name_ids[text] = len(self.names)
            self.names.append(text.decode("utf-8", "replace") or "<unknown>")
        return name_id

    def _new_node(self, kind: int, parent: int, name_id: int, time: float, last_child: array) -> int:
        node = len(self.kind)
        self.kind.append(kind)
        self.flags.append(0)
        self.enter.append(-1)
        self.leave.append(-1)
        self.parent.append(parent)
        self.end.append(node + 1)
        self.next_sibling.append(-1)
        self.first_child.append(-1)
        self.depth.append(self.depth[parent] + 1)
        self.name.append(name_id)
        self.start_time.append(time)
        self.end_time.append(time)
        last_child.append(-1)
        previous = last_child[parent]
        if previous < 0:
            self.first_child[parent] = node
        else:
            self.next_sibling[previous] = node
        last_child[parent] = node
        return node

    def build(self, progress: Callable[[int, int], None] | None = None) -> None:
        """Reads the whole thread (see :meth:`build_steps`)."""
        for done, total in self.build_steps():
            if progress is not None:
                progress(done, total)

    def build_steps(self) -> Iterator[tuple[int, int]]:
        """Reads the thread one piece at a time, yielding (pieces read,
        pieces) after each. Between two steps the index holds the calls read
        so far, consistently: a call not left yet ends, for now, where the
        reading is."""
        last_child = array("i", [-1])
        # Open nodes, innermost last, and their frame ids.
        stack: list[int] = [0]
        stack_ids: list[bytes] = [b""]
        record_number = 0
        last_time = 0.0
        first_time: float | None = None
        record_node = self.record_node
        pieces = self.thread.chunk_count
        kinds, flags, enters, leaves, parents = self.kind, self.flags, self.enter, self.leave, self.parent
        ends, next_siblings, first_children = self.end, self.next_sibling, self.first_child
        depths, names, start_times, end_times = self.depth, self.name, self.start_time, self.end_time
        name_ids, new_name = self._name_ids, self._name_id
        head_match = _HEAD.match
        lengths = _STR_LENGTHS
        unpack_double = _DOUBLE.unpack_from
        for number in range(pieces):
            self.piece_starts.append(record_number)
            piece = self.thread.raw_piece(number)
            if isinstance(piece, DamagedChunk):
                node = self._new_node(DAMAGED, stack[-1], new_name(b"damaged chunk"), last_time, last_child)
                self.notes[node] = piece
                # Its records are not there: they belong to no call.
                record_node.extend([node] * piece.frames)
                record_number += piece.frames
                self.record_count = record_number
                yield number + 1, pieces
                continue
            payload, bounds = piece
            for start, end in bounds:
                match = head_match(payload, start, end)
                stamp = payload.rfind(_TIMESTAMP_KEY, start, end) if match is not None else -1
                if (
                    stamp < 0
                    or stamp + 19 > end
                    or (
                        (
                            lengths.get(match.group(1), -1) != match.end(2) - match.start(2)
                            or lengths.get(match.group(3), -1) != match.end(4) - match.start(4)
                            or lengths.get(match.group(5), -1) != match.end(6) - match.start(6)
                        )
                        and not _head_fits(match)
                    )
                ):
                    node = self._note(payload, start, end, record_number, stack[-1], last_time, last_child)
                    record_node.append(node)
                    record_number += 1
                    continue
                time = unpack_double(payload, stamp + 11)[0]
                event = match.group(7)
                frame_id = match.group(8)
                last_time = time
                if first_time is None:
                    first_time = time
                if event in ENTER_EVENTS:
                    name = match.group(6) or match.group(4)
                    parent = stack[-1]
                    name_id = name_ids.get(name)
                    if name_id is None:
                        name_id = new_name(name)
                    node = len(kinds)
                    kinds.append(CALL)
                    flags.append(NOT_LEFT)
                    enters.append(record_number)
                    leaves.append(-1)
                    parents.append(parent)
                    ends.append(node + 1)
                    next_siblings.append(-1)
                    first_children.append(-1)
                    depths.append(depths[parent] + 1)
                    names.append(name_id)
                    start_times.append(time)
                    end_times.append(time)
                    last_child.append(-1)
                    previous = last_child[parent]
                    if previous < 0:
                        first_children[parent] = node
                    else:
                        next_siblings[previous] = node
                    last_child[parent] = node
                    stack.append(node)
                    stack_ids.append(frame_id)
                else:
                    level = len(stack) - 1
                    if stack_ids[level] != frame_id:
                        for level in range(level - 1, -1, -1):
                            if stack_ids[level] == frame_id:
                                break
                    if level:
                        # Calls above it were left without a recorded event.
                        while len(stack) - 1 > level:
                            closed = stack.pop()
                            stack_ids.pop()
                            flags[closed] &= ~NOT_LEFT
                            ends[closed] = len(kinds)
                            end_times[closed] = time
                        node = stack.pop()
                        stack_ids.pop()
                        flags[node] &= ~NOT_LEFT
                    else:
                        # Its entering was not recorded: a call of its own.
                        name = match.group(6) or match.group(4)
                        node = self._new_node(CALL, stack[-1], new_name(name), time, last_child)
                        flags[node] = NOT_ENTERED
                    leaves[node] = record_number
                    end_times[node] = time
                    if event == b"unwind":
                        flags[node] |= RAISED
                    ends[node] = len(kinds)
                record_node.append(node)
                record_number += 1
            self.record_count = record_number
            self.start_time[0] = first_time if first_time is not None else 0.0
            for node in stack:
                ends[node] = len(kinds)
                end_times[node] = last_time
            yield number + 1, pieces
        self._name_bytes = self.name.tobytes()
        self.complete = True

    def _note(self, data: bytes, start: int, end: int, record_number: int, parent: int, time: float,
              last_child: array) -> int:
        try:
            record = _unpack(memoryview(data)[start:end], f"record {record_number}", _keep_ext)
        except TraceFormatError as error:
            record = {"type": "unreadable record", "error": str(error)}
        kind_text = record.get("type") if isinstance(record, dict) else None
        kind = FLUSHED if kind_text == "subtree_flushed" else NOTE
        stamp = record.get("timestamp") if isinstance(record, dict) else None
        if isinstance(stamp, float):
            time = stamp
        label = kind_text if isinstance(kind_text, str) else "record"
        if assignment(record) is not None:
            label = "assignment"
        if kind == FLUSHED and isinstance(record.get("co_name"), str):
            label = f"{record['co_name']} (flushed)"
        node = self._new_node(kind, parent, self._name_id(label.encode("utf-8", "replace")), time, last_child)
        self.enter[node] = record_number
        self.notes[node] = record
        return node

    # -- reading --------------------------------------------------------------

    @property
    def memory(self) -> int:
        """Bytes held by the index's arrays."""
        arrays = (self.kind, self.flags, self.enter, self.leave, self.parent, self.end, self.next_sibling,
                  self.first_child, self.depth, self.name, self.start_time, self.end_time, self.record_node)
        return sum(len(a) * a.itemsize for a in arrays) + len(self._name_bytes or b"")

    @property
    def node_count(self) -> int:
        return len(self.kind)

    def children(self, node: int) -> Iterator[int]:
        child = self.first_child[node]
        while child >= 0:
            yield child
            child = self.next_sibling[child]

    def record_place(self, record_number: int) -> tuple[int, int]:
        """(piece, frame within the piece) of a record."""
        piece = bisect_right(self.piece_starts, record_number) - 1
        return piece, record_number - self.piece_starts[piece]

    def find_name(self, name_ids: list[int], after: int, backwards: bool = False) -> int | None:
        """The first node after ``after`` (before it, ``backwards``) whose
        name is one of ``name_ids``."""
        data = self._name_bytes
        if data is None or not name_ids:
            return None
        size = self.name.itemsize
        best: int | None = None
        for name_id in name_ids:
            pattern = name_id.to_bytes(size, sys.byteorder)
            if backwards:
                limit = after * size
                while True:
                    found = data.rfind(pattern, 0, limit)
                    if found < 0 or found % size == 0:
                        break
                    limit = found + size - 1
            else:
                position = (after + 1) * size
                while True:
                    found = data.find(pattern, position)
                    if found < 0 or found % size == 0:
                        break
                    position = found + 1
            if found >= 0:
                node = found // size
                if best is None or (node > best if backwards else node < best):
                    best = node
        return best


def _keep_ext(code: int, data: bytes) -> Any:
    return msgpack.ExtType(code, data)


def index_thread(thread: StreamThread, progress: Callable[[int, int], None] | None = None) -> ThreadIndex:
    """The call index of an open trace's thread."""
    index = ThreadIndex(thread)
    index.build(progress)
    return index

