"""Writing a trace out for other tools.

* :func:`write_chrome` writes the Trace Event Format (JSON) that Perfetto's
  UI (https://ui.perfetto.dev) and ``chrome://tracing`` open: one complete
  event ("ph": "X") per call, per thread, with its arguments, return value
  or exception in "args", and an instant event per plugin record (a test's
  start and end, a web request).
* :func:`write_jsonl` writes one JSON object per record for ``jq``: the
  trace's metadata, then each thread's description and its records in
  order, each with the thread's id under "thread".

Both read the trace chunk by chunk. The Trace Event Format wants a call's
duration in its event, which is known only when the call ends, while the
events of a thread are written in the order the calls began: so a thread is
read twice, the first time keeping each call's end time (8 bytes per call)
and, for calls that made calls of their own, what they returned (cut to 200
characters).
"""

from __future__ import annotations

import json
import math
from array import array
from collections.abc import Iterator, Mapping
from typing import Any, TextIO

import msgpack

from .calltree import ENTER_EVENTS, LEAVE_EVENTS, frame_event
from .trace import DamagedChunk, OpenTrace, StreamThread
from .values import format_value

__all__ = ["write_chrome", "write_jsonl", "FORMATS"]

FORMATS = ("chrome", "jsonl")

# Values in event arguments are cut to about this many characters.
ARG_WIDTH = 200


def _frames(thread: StreamThread) -> Iterator[Mapping[str, Any]]:
    for piece in thread.chunks():
        if not isinstance(piece, DamagedChunk):
            yield from piece


def _timestamp(record: Mapping[str, Any]) -> float | None:
    value = record.get("timestamp")
    return value if isinstance(value, float) and math.isfinite(value) else None


def _is_frame(record: Mapping[str, Any]) -> bool:
    return record.get("type") == "frame"


def _name(record: Mapping[str, Any]) -> str:
    for key in ("qualname", "co_name"):
        value = record.get(key)
        if isinstance(value, str) and value:
            return value
    return "<unknown>"


class _Ends:
    """The first reading of a thread: when each call (each stretch of a
    frame's execution, in the order they began) ended, and the calls whose
    beginning was not recorded."""

    def __init__(self, thread: StreamThread) -> None:
        self.ends = array("d")
        # What the calls that had calls of their own returned or raised, by
        # call number (a call without children is written when its leaving
        # record, right after its entering one, is read the second time).
        self.results: dict[int, tuple[str, str]] = {}
        # (end time, record) of leaving records without an entering one.
        self.unmatched: list[tuple[float, Mapping[str, Any]]] = []
        self.first: float | None = None
        self.last: float | None = None
        stack: list[tuple[Any, int]] = []
        nan = math.nan
        previous_entered = False
        for record in _frames(thread):
            entered, previous_entered = previous_entered, False
            ts = _timestamp(record)
            if ts is not None:
                if self.first is None:
                    self.first = ts
                self.last = ts
            event = frame_event(record)
            if event is None:
                continue
            if event in ENTER_EVENTS:
                stack.append((record.get("frame_id"), len(self.ends)))
                self.ends.append(nan)
                previous_entered = True
            elif event in LEAVE_EVENTS:
                frame_id = record.get("frame_id")
                for depth in range(len(stack) - 1, -1, -1):
                    if stack[depth][0] == frame_id:
                        if not (entered and depth == len(stack) - 1):
                            self.results[stack[depth][1]] = _leave_result(record)
                        end = ts if ts is not None else nan
                        # Calls above it were left without a recorded event:
                        # they ended by the time it did.
                        for _frame_id, index in stack[depth:]:
                            self.ends[index] = end
                        del stack[depth:]
                        break
                else:
                    self.unmatched.append((ts if ts is not None else nan, record))
        # Calls still running when the trace was saved end with the thread.
        for _frame_id, index in stack:
            self.ends[index] = self.last if self.last is not None else nan


class _Events:
    """Writes events as JSON array items."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.count = 0

    def write(self, event: dict[str, Any]) -> None:
        self.out.write(("\n" if self.count == 0 else ",\n") + json.dumps(event, ensure_ascii=False))
        self.count += 1


def write_chrome(trace: OpenTrace, out: TextIO, *, threads: list[StreamThread] | None = None) -> int:
    """Writes the trace's calls as a Trace Event Format JSON object to
    ``out``; returns the number of events. Times are microseconds since the
    trace's start."""
    start = trace.timestamp
    metadata = trace.metadata or {}
    out.write('{"displayTimeUnit": "ms", "otherData": ')
    out.write(json.dumps(_other_data(trace), ensure_ascii=False))
    out.write(', "traceEvents": [')
    events = _Events(out)
    pid = 1
    title = metadata.get("trace_name") or " ".join(str(a) for a in metadata.get("command_line_args") or ()) or trace.trace_id
    events.write({"ph": "M", "pid": pid, "tid": 0, "name": "process_name", "args": {"name": str(title)}})
    for number, thread in enumerate(threads if threads is not None else trace.threads):
        info = thread.info or {}
        tid = info.get("native_id") if isinstance(info.get("native_id"), int) else thread.token
        label = info.get("name") if isinstance(info.get("name"), str) else thread.thread_id or f"token {thread.token}"
        events.write({"ph": "M", "pid": pid, "tid": tid, "name": "thread_name", "args": {"name": label}})
        events.write({"ph": "M", "pid": pid, "tid": tid, "name": "thread_sort_index", "args": {"sort_index": number}})
        ends = _Ends(thread)
        first = ends.first if ends.first is not None else start

        def micros(seconds: float) -> float:
            return round((seconds - start) * 1e6, 3)

        # Calls entered before recording began enclose what came before their
        # end: they start with the thread's first record, outermost first.
        for end, record in sorted(ends.unmatched, key=lambda item: (-item[0], 0) if not math.isnan(item[0]) else (0, 0)):
            if math.isnan(end):
                continue
            event = _call_event(None, record, pid, tid)
            event["ts"], event["dur"] = micros(first), round((end - first) * 1e6, 3)
            event["args"]["entered before recording"] = True
            events.write(event)

        index = 0
        # The call just entered: written once the next record says whether
        # it is its leaving record (a call without calls of its own) or not.
        pending: tuple[Any, int, dict[str, Any]] | None = None
        for record in _frames(thread):
            is_frame = _is_frame(record)
            event_name = frame_event(record) if is_frame else None
            if pending is not None:
                frame_id, number, event = pending
                pending = None
                if event_name in LEAVE_EVENTS and record.get("frame_id") == frame_id:
                    _apply_result(event, _leave_result(record))
                    events.write(event)
                    continue
                result = ends.results.get(number)
                if result is not None:
                    _apply_result(event, result)
                events.write(event)
            if not is_frame:
                ts = _timestamp(record)
                if ts is not None:
                    events.write({
                        "ph": "i", "s": "t", "pid": pid, "tid": tid, "ts": micros(ts),
                        "name": _note_name(record), "cat": "record",
                        "args": {str(k): _text(v) for k, v in record.items() if k != "timestamp"},
                    })
            elif event_name in ENTER_EVENTS:
                number = index
                index += 1
                end = ends.ends[number]
                ts = _timestamp(record)
                if ts is None:
                    continue
                event = _call_event(record, None, pid, tid)
                event["ts"] = micros(ts)
                event["dur"] = round((end - ts) * 1e6, 3) if not math.isnan(end) and end >= ts else 0
                pending = (record.get("frame_id"), number, event)
        if pending is not None:
            events.write(pending[2])
    out.write("\n]}\n")
    return events.count


def _call_event(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None, pid: int, tid: int) -> dict[str, Any]:
    record = enter if enter is not None else leave
    assert record is not None
    name = _name(record)
    args: dict[str, Any] = {}
    if enter is not None:
        if enter.get("event") == "call" and enter.get("co_name") != "<module>":
            arguments = enter.get("locals")
            if isinstance(arguments, dict):
                for key, value in arguments.items():
                    if key != "__class__":
                        args[str(key)] = format_value(value, ARG_WIDTH)
        elif enter.get("event") == "resume":
            name += " (resumed)"
        elif enter.get("event") == "throw":
            name += " (thrown into)"
            args["thrown"] = format_value(enter.get("exception"), ARG_WIDTH)
    path = record.get("path")
    event: dict[str, Any] = {"ph": "X", "pid": pid, "tid": tid, "name": name, "cat": "call", "args": args}
    if isinstance(path, str):
        if record.get("co_name") == "<module>" and path.endswith(":0"):
            path = path[:-1] + "1"  # a module's code starts on its first line
        args["location"] = path
    if leave is not None:
        _apply_result(event, _leave_result(leave))
    return event


def _leave_result(leave: Mapping[str, Any]) -> tuple[str, str]:
    """How a call ended: ("return", "yield" or "exception", the value's
    text), or ("class", "") for a class statement's body."""
    kind = leave.get("event")
    names = leave.get("locals")
    if (
        kind == "return"
        and isinstance(names, dict)
        and "__qualname__" in names
        and "__module__" in names
        and leave.get("co_name") != "<module>"
    ):
        # A class statement's body: it returns None or the class cell.
        return ("class", "")
    if kind in ("return", "yield"):
        return (kind, format_value(leave.get("arg"), ARG_WIDTH))
    return ("exception", format_value(leave.get("exception"), ARG_WIDTH))


def _apply_result(event: dict[str, Any], result: tuple[str, str]) -> None:
    kind, text = result
    if kind == "class":
        event["name"] = "class " + event["name"]
        return
    event["args"][kind] = text
    if kind == "exception":
        event["cat"] = "call,exception"
        event["cname"] = "terrible"


def _note_name(record: Mapping[str, Any]) -> str:
    kind = record.get("type")
    if kind in ("start_test", "end_test"):
        test = record.get("test_id") or record.get("test_name")
        return f"{kind} {test}" if isinstance(test, str) else str(kind)
    return str(kind) if kind is not None else "record"


def _other_data(trace: OpenTrace) -> dict[str, Any]:
    metadata = trace.metadata or {}
    return {
        "trace_id": trace.trace_id,
        "trace_name": _text(metadata.get("trace_name")),
        "command_line": _text(metadata.get("command_line_args")),
        "recorded_by": "vemo",
    }


def _text(value: Any) -> Any:
    """A JSON form of a decoded recorded value: plain values as they are,
    everything MessagePack has but JSON lacks as its text."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if -(2**53) <= value <= 2**53 else str(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, list):
        return [_text(item) for item in value]
    if isinstance(value, dict):
        return {key if isinstance(key, str) else format_value(key): _text(item) for key, item in value.items()}
    if isinstance(value, (bytes, msgpack.ExtType)):
        return format_value(value)
    return format_value(value)


def write_jsonl(trace: OpenTrace, out: TextIO, *, threads: list[StreamThread] | None = None) -> int:
    """Writes one JSON object per line: the metadata ("type": "metadata"),
    then per thread its description ("type": "thread") and its records, each
    with "thread" (the thread id text) first. Values MessagePack has and
    JSON lacks (tuples, sets, reprs, bytes, big integers) are given as their
    text. Returns the number of lines."""
    lines = 0

    def write(obj: dict[str, Any]) -> None:
        nonlocal lines
        out.write(json.dumps(obj, ensure_ascii=False) + "\n")
        lines += 1

    write({"type": "metadata", **_text(trace.metadata or {})})
    for thread in threads if threads is not None else trace.threads:
        name = thread.thread_id or f"token_{thread.token}"
        write({"type": "thread", "thread": name, **_text(thread.info or {})})
        for piece in thread.chunks():
            if isinstance(piece, DamagedChunk):
                write({"type": "damaged", "thread": name, "chunk": piece.chunk, "frames": piece.frames,
                       "reason": piece.reason})
                continue
            for record in piece:
                write({"thread": name, **_text(record)})
    return lines
