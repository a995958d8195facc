"""Call trees from a thread's frame records, and their text form.

A thread's frame records come in the order the events happened. "call",
"resume" and "throw" enter a frame; "return", "unwind" and "yield" leave
it. :func:`build_call_tree` pairs them into :class:`CallNode` trees (one
node per stretch of a frame's execution: a generator that yields twice and
returns gives three nodes), and :func:`render_thread` prints them one call
per line, indented under their caller::

    shop.Cart.add(self=<Cart 2 items>, item='pear', qty=3) -> None  (shop.py:41, 0.02 ms)

Records that are not frame records (plugin records, placeholders of
flushed subtrees) are kept in the tree as :class:`Note` entries where they
occurred.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

from .values import format_value

__all__ = ["CallNode", "Note", "build_call_tree", "render_thread", "render_tree", "count_calls"]

ENTER_EVENTS = frozenset({"call", "resume", "throw"})
LEAVE_EVENTS = frozenset({"return", "unwind", "yield"})


@dataclass
class Note:
    """A record that is not a frame event, kept where it occurred."""

    record: Mapping[str, Any]


@dataclass
class CallNode:
    """One stretch of a frame's execution, from entering it to leaving it.

    ``enter`` is the entering record (``None`` when the frame was entered
    before recording started) and ``leave`` the leaving one (``None`` while
    it had not been left when the trace was saved, or when the leaving
    event was not recorded).
    """

    enter: Mapping[str, Any] | None
    leave: Mapping[str, Any] | None = None
    children: list[CallNode | Note] = field(default_factory=list)

    @property
    def record(self) -> Mapping[str, Any]:
        """The entering record, or the leaving one when there is none."""
        record = self.enter if self.enter is not None else self.leave
        assert record is not None
        return record

    @property
    def frame_id(self) -> str | None:
        value = self.record.get("frame_id")
        return value if isinstance(value, str) else None

    @property
    def name(self) -> str:
        """The qualified name, else the code name."""
        for key in ("qualname", "co_name"):
            value = self.record.get(key)
            if isinstance(value, str) and value:
                return value
        return "<unknown>"

    @property
    def duration(self) -> float | None:
        """Seconds between entering and leaving, when both are known."""
        if self.enter is None or self.leave is None:
            return None
        start, end = self.enter.get("timestamp"), self.leave.get("timestamp")
        if isinstance(start, float) and isinstance(end, float) and end >= start:
            return end - start
        return None


def build_call_tree(records: Iterable[Mapping[str, Any]]) -> list[CallNode | Note]:
    """Pair one thread's records (in their recorded order) into call trees.

    A leaving record closes the innermost open node of its frame; nodes
    opened above it were left without a recorded event and stay open. A
    leaving record whose frame has no open node becomes a node of its own
    (a frame entered before recording started).
    """
    roots: list[CallNode | Note] = []
    stack: list[CallNode] = []

    def siblings() -> list[CallNode | Note]:
        return stack[-1].children if stack else roots

    for record in records:
        event = record.get("event") if record.get("type") == "frame" else None
        if not isinstance(event, str):
            event = None
        if event in ENTER_EVENTS:
            node = CallNode(enter=record)
            siblings().append(node)
            stack.append(node)
        elif event in LEAVE_EVENTS:
            frame_id = record.get("frame_id")
            for depth in range(len(stack) - 1, -1, -1):
                if stack[depth].frame_id == frame_id:
                    stack[depth].leave = record
                    del stack[depth:]
                    break
            else:
                siblings().append(CallNode(enter=None, leave=record))
        else:
            siblings().append(Note(record))
    return roots


def count_calls(nodes: Iterable[CallNode | Note]) -> int:
    """The number of call nodes in the trees."""
    total = 0
    pending = list(nodes)
    while pending:
        node = pending.pop()
        if isinstance(node, CallNode):
            total += 1
            pending.extend(node.children)
    return total


def render_tree(
    nodes: Iterable[CallNode | Note], *, width: int | None = 60, indent: str = "  ", locals_: bool = False
) -> Iterator[str]:
    """The lines of the trees, one per call or note, children indented.

    ``width`` limits each printed value to about that many characters
    (``None``: no limit). With ``locals_`` each call that left with locals
    gets a line with them.
    """
    pending: list[tuple[int, CallNode | Note]] = [(0, node) for node in reversed(list(nodes))]
    while pending:
        depth, node = pending.pop()
        prefix = indent * depth
        if isinstance(node, Note):
            yield prefix + _note_line(node.record, width)
            continue
        yield prefix + _call_line(node, width)
        if locals_ and node.leave is not None and isinstance(node.leave.get("locals"), dict) and node.leave["locals"]:
            yield prefix + indent + "| locals: " + _mapping_text(node.leave["locals"], width)
        pending.extend((depth + 1, child) for child in reversed(node.children))


def render_thread(
    description: Mapping[str, Any] | None,
    records: Iterable[Mapping[str, Any]],
    *,
    width: int | None = 60,
    locals_: bool = False,
) -> Iterator[str]:
    """A heading naming the thread, then its call trees."""
    nodes = build_call_tree(records)
    yield _thread_heading(description, count_calls(nodes))
    if not nodes:
        yield "  (no calls recorded)"
    for line in render_tree(nodes, width=width, locals_=locals_):
        yield "  " + line


def _thread_heading(description: Mapping[str, Any] | None, calls: int) -> str:
    description = description or {}
    name, thread_id = description.get("name"), description.get("thread_id")
    heading = f"Thread {name}" if isinstance(name, str) else "Thread"
    if isinstance(thread_id, str):
        heading += f" [{thread_id}]"
    if description.get("daemon") is True:
        heading += " (daemon)"
    return f"{heading}: {calls} call{'' if calls == 1 else 's'}"


def _call_line(node: CallNode, width: int | None) -> str:
    enter, leave = node.enter, node.leave
    text = node.name
    if enter is None:
        text += "(...)"
    elif enter.get("event") == "call":
        # A module's locals are its globals, not arguments: listing them
        # would open every trace with the module's dunder names.
        if enter.get("co_name") != "<module>":
            arguments = enter.get("locals")
            text += "(" + (_mapping_text(arguments, width) if isinstance(arguments, dict) else "") + ")"
    elif enter.get("event") == "resume":
        sent = enter.get("arg")
        text += " resumed" + (f" with {format_value(sent, width)}" if sent is not None else "")
    else:  # throw
        text += f" resumed by throwing {format_value(enter.get('exception'), width)}"

    if leave is None:
        text += " ... (still running when saved)" if enter is not None else ""
    elif leave.get("event") == "return":
        text += f" -> {format_value(leave.get('arg'), width)}"
    elif leave.get("event") == "yield":
        text += f" => yield {format_value(leave.get('arg'), width)}"
    else:  # unwind
        text += f" !! raised {format_value(leave.get('exception'), width)}"

    details = []
    path = node.record.get("path")
    if isinstance(path, str):
        details.append(path)
    if enter is None:
        details.append("entered before recording")
    duration = node.duration
    if duration is not None:
        details.append(_duration_text(duration))
    if any(r is not None and r.get("values_omitted") for r in (enter, leave)):
        details.append("values omitted near the stack limit")
    return text + (f"  ({', '.join(details)})" if details else "")


def _note_line(record: Mapping[str, Any], width: int | None) -> str:
    kind = record.get("type")
    fields = {k: v for k, v in record.items() if k != "type"}
    return f"[{kind if isinstance(kind, str) else 'record'}] {_mapping_text(fields, width)}"


def _mapping_text(mapping: Mapping[Any, Any], width: int | None) -> str:
    return ", ".join(
        f"{key if isinstance(key, str) else format_value(key, width)}={format_value(value, width)}"
        for key, value in mapping.items()
    )


def _duration_text(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"
