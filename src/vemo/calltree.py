"""Call trees from a thread's frame records, and their text form.

A thread's frame records come in the order the events happened. "call",
"resume" and "throw" enter a frame; "return", "unwind" and "yield" leave
it. :func:`build_call_tree` pairs them into :class:`CallNode` trees (one
node per stretch of a frame's execution: a generator that yields twice and
returns gives three nodes), and :func:`render_thread` prints them one call
per line, indented under their caller::

    shop.Cart.add(self=<Cart 2 items>, item='pear', qty=3) -> None  (shop.py:41, 0.02 ms)

Records that are not frame events (assignments recorded with
``line_events``, plugin records, placeholders of flushed subtrees) are kept
in the tree as :class:`Note` entries where they occurred; an assignment
prints under its call as ``total = 12  (shop.py:44)``.

:func:`stream_thread` prints the same lines while the records are read,
without building the tree: a call's line waits only until the call returns
(or until too many lines wait), so memory stays flat however long the
thread is. It also collapses runs of identical sibling calls and filters by
depth, function name and value text (:class:`ShowOptions`); ``vemo show``
uses it.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

from .values import format_value

__all__ = [
    "CallNode",
    "assignment",
    "Note",
    "ShowOptions",
    "build_call_tree",
    "count_calls",
    "render_thread",
    "render_tree",
    "stream_thread",
]

ENTER_EVENTS = frozenset({"call", "resume", "throw"})
LEAVE_EVENTS = frozenset({"return", "unwind", "yield"})


def frame_event(record: Mapping[str, Any]) -> str | None:
    """The event of a frame record; None for other records and for an
    event that is not a str (a damaged record)."""
    event = record.get("event") if record.get("type") == "frame" else None
    return event if isinstance(event, str) else None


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
        event = frame_event(record)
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


def _thread_heading(description: Mapping[str, Any] | None, calls: int | None) -> str:
    description = description or {}
    name, thread_id = description.get("name"), description.get("thread_id")
    heading = f"Thread {name}" if isinstance(name, str) else "Thread"
    if isinstance(thread_id, str):
        heading += f" [{thread_id}]"
    if description.get("daemon") is True:
        heading += " (daemon)"
    if calls is None:
        return heading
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


def _flushed_line(record: Mapping[str, Any]) -> str | None:
    """A placeholder of a flushed subtree as a link to the trace that holds
    its calls."""
    trace_id = record.get("flushed_trace_id")
    if record.get("type") != "subtree_flushed" or not isinstance(trace_id, str):
        return None
    name = record.get("co_name")
    count = record.get("flushed_segment_count")
    if isinstance(count, int) and not isinstance(count, bool):
        calls = f"{count:,} call{'' if count == 1 else 's'}"
    else:
        calls = "calls"
    head = f"{name}: " if isinstance(name, str) and name else ""
    return f"↪ {head}{calls} saved as trace {trace_id} (vemo show {trace_id})"


def assignment(record: Mapping[str, Any]) -> tuple[str, Any] | None:
    """The (name, value) of an assignment record ("line" event), else None."""
    if record.get("type") != "frame" or record.get("event") != "line":
        return None
    assign = record.get("assign")
    if isinstance(assign, (list, tuple)) and len(assign) == 2 and isinstance(assign[0], str):
        return assign[0], assign[1]
    return None


def _assignment_text(name: str, value: Any, width: int | None, values: bool = True) -> str:
    return f"{name} = {format_value(value, width) if values else '...'}"


def _note_line(record: Mapping[str, Any], width: int | None) -> str:
    flushed = _flushed_line(record)
    if flushed is not None:
        return flushed
    assigned = assignment(record)
    if assigned is not None:
        path = record.get("path")
        text = _assignment_text(*assigned, width)
        return text + (f"  ({path})" if isinstance(path, str) else "")
    kind = record.get("type")
    fields = {k: v for k, v in record.items() if k != "type"}
    return f"[{kind if isinstance(kind, str) else 'record'}] {_mapping_text(fields, width)}"


def _mapping_text(mapping: Mapping[Any, Any], width: int | None) -> str:
    return ", ".join(
        f"{key if isinstance(key, str) else format_value(key, width)}={format_value(value, width)}"
        for key, value in mapping.items()
    )


def _duration_text(seconds: float) -> str:
    # Compared after rounding, so that 0.0009999 s reads 1.00 ms, not 1000 us.
    if seconds * 1e6 < 999.5:
        return f"{seconds * 1e6:.0f} us"
    if seconds * 1e3 < 999.995:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


# ---------------------------------------------------------------------------
# Streaming: printing a thread's calls as its records are read


@dataclass
class ShowOptions:
    """What :func:`stream_thread` prints."""

    #: Cut each value to about this many characters (None: in full).
    width: int | None = 60
    #: A line with the locals of each call that left with locals.
    locals_: bool = False
    #: Value texts at all (arguments, return values, exceptions, locals).
    values: bool = True
    #: Only calls at most this many levels deep (1: the outermost calls).
    depth: int | None = None
    #: Runs of identical sibling calls (same line, same subtree) as one line.
    collapse: bool = True
    #: Only calls whose qualified name this matches, with their subtrees.
    function: re.Pattern[str] | None = None
    #: Only calls one of whose value texts holds this text.
    grep: str | None = None
    #: Indentation stops growing at this depth; deeper lines show their depth.
    max_indent: int = 32
    #: How many finished lines may wait (for a return value, or to be
    #: collapsed with their siblings) before they are printed anyway.
    buffer_lines: int = 2000


# A line waiting to be printed: depth, text, details (shown in parentheses
# after the text), duration in seconds.
_Line = tuple[int, str, tuple[str, ...], float | None]


class _Group:
    """Finished siblings whose lines are the same: printed once, with a count."""

    __slots__ = ("key", "lines", "count", "duration")

    def __init__(self, key: tuple[Any, ...], lines: list[_Line]) -> None:
        self.key = key
        self.lines = lines
        self.count = 1
        self.duration = lines[0][3]


class _Open:
    """A frame entered and not yet left."""

    __slots__ = ("enter", "frame_id", "depth", "kept", "in_scope", "shown", "lines", "group", "hidden", "below")

    def __init__(self, enter: Mapping[str, Any] | None, depth: int, in_scope: bool) -> None:
        self.enter = enter
        self.frame_id = enter.get("frame_id") if enter is not None else None
        self.depth = depth
        # Printed (as itself or as the way to a call that is).
        self.kept = False
        # Inside a call whose name matches the function pattern.
        self.in_scope = in_scope
        # Its line has been printed, without what it returned.
        self.shown = False
        # The finished lines of its subtree, while it is not shown.
        self.lines: list[_Line] = []
        self.group: _Group | None = None
        # Deeper than the depth limit: counted, not printed.
        self.hidden = False
        # Calls below it that were not printed for the depth limit.
        self.below = 0


class _ThreadPrinter:
    """Turns one thread's records, fed in order, into lines (collected in
    :attr:`out`). Open calls are on :attr:`stack`, the thread itself at its
    bottom; :attr:`buffered` counts the finished lines waiting in it."""

    def __init__(self, options: ShowOptions) -> None:
        self.options = options
        root = _Open(None, -1, options.function is None)
        root.kept = root.shown = True
        self.stack: list[_Open] = [root]
        self.out: list[str] = []
        self.buffered = 0
        self.calls = 0
        self.printed_calls = 0
        self.filtering = options.function is not None or options.grep is not None
        # Start records of tests, by frame id, for the duration at their end.
        self.test_starts: dict[Any, float] = {}

    # -- events ---------------------------------------------------------------

    def record(self, record: Mapping[str, Any]) -> None:
        event = frame_event(record)
        if event in ENTER_EVENTS:
            self.enter(record)
        elif event in LEAVE_EVENTS:
            frame_id = record.get("frame_id")
            stack = self.stack
            for depth in range(len(stack) - 1, 0, -1):
                if stack[depth].frame_id == frame_id:
                    while len(stack) - 1 > depth:
                        self.leave(None)
                    self.leave(record)
                    break
            else:
                # A frame entered before recording started: only its leaving.
                self.enter(None, probe=record)
                self.leave(record)
        else:
            self.note(record)

    def enter(self, record: Mapping[str, Any] | None, probe: Mapping[str, Any] | None = None) -> None:
        """A frame is entered (``record`` None: one whose entering was not
        recorded, known by its leaving record ``probe``)."""
        self.calls += 1
        parent = self.stack[-1]
        options = self.options
        known = record if record is not None else probe
        assert known is not None
        in_scope = parent.in_scope
        if not in_scope:
            in_scope = options.function.search(_name(known)) is not None  # type: ignore[union-attr]
        node = _Open(record, parent.depth + 1, in_scope)
        node.hidden = parent.hidden or (options.depth is not None and node.depth >= options.depth)
        self.stack.append(node)
        if not node.hidden and in_scope and (options.grep is None or self._grep(record, None)):
            self.keep()

    def leave(self, record: Mapping[str, Any] | None) -> None:
        node = self.stack.pop()
        parent = self.stack[-1]
        if node.hidden:
            parent.below += 1 + node.below
            return
        if not node.kept and node.in_scope and record is not None and self.options.grep is not None:
            if self._grep(node.enter, record):
                self.stack.append(node)
                self.keep()
                self.stack.pop()
        if not node.kept:
            return
        self.printed_calls += 1
        if node.shown:
            self.flush_group(node)
            result = _result_text(node.enter, record, self.options)
            details: tuple[str, ...] = (_name(node.enter or record or {}),)
            self.emit([(node.depth + 1, "└ " + result if result else "└ left", details, _duration(node.enter, record))])
            self.emit(self.locals_lines(node, record))
            return
        lines = [self.call_line(node, record), *self.locals_lines(node, record)]
        lines.extend(node.lines)
        if node.group is not None:
            lines.extend(_group_lines(node.group))
        self.buffered -= len(node.lines) + (len(node.group.lines) if node.group is not None else 0)
        self.add(parent, lines)

    def locals_lines(self, node: _Open, leave: Mapping[str, Any] | None) -> list[_Line]:
        if not (self.options.locals_ and self.options.values and leave is not None):
            return []
        names = leave.get("locals")
        if not isinstance(names, dict) or not names:
            return []
        return [(node.depth + 1, "| locals: " + _mapping_text(names, self.options.width), (), None)]

    def note(self, record: Mapping[str, Any]) -> None:
        parent = self.stack[-1]
        if parent.hidden:
            return
        details: tuple[str, ...] = ()
        assigned = assignment(record)
        if assigned is not None:
            text = _assignment_text(*assigned, self.options.width, self.options.values)
            path = record.get("path")
            details = (path,) if isinstance(path, str) else ()
        else:
            text = self.note_text(record)
        if self.filtering:
            if not parent.in_scope or (self.options.grep is not None and self.options.grep not in text):
                return
            self.keep()
        self.add(parent, [(parent.depth + 1, text, details, None)])

    def damaged(self, text: str) -> None:
        self.show_all()
        self.out.append("  " + text)

    def finish(self) -> None:
        while len(self.stack) > 1:
            self.leave(None)
        self.flush_group(self.stack[0])

    # -- keeping lines --------------------------------------------------------

    def keep(self) -> None:
        """The innermost open call is printed, and so are the calls above it
        (the way to it)."""
        for node in reversed(self.stack):
            if node.kept:
                break
            node.kept = True

    def add(self, parent: _Open, lines: list[_Line]) -> None:
        """A finished call (or note) of ``parent``, with its subtree."""
        if self.options.collapse:
            key = tuple((depth, text, details) for depth, text, details, _ in lines)
            group = parent.group
            if group is not None and group.key == key:
                group.count += 1
                if group.duration is not None and lines[0][3] is not None:
                    group.duration += lines[0][3]
                return
            self.flush_group(parent)
            parent.group = _Group(key, lines)
            self.buffered += len(lines)
        else:
            self.put(parent, lines)
        if self.buffered > self.options.buffer_lines:
            self.relieve()

    def flush_group(self, node: _Open) -> None:
        group = node.group
        if group is None:
            return
        node.group = None
        self.buffered -= len(group.lines)
        self.put(node, _group_lines(group))

    def put(self, node: _Open, lines: list[_Line]) -> None:
        if node.shown:
            self.emit(lines)
        else:
            node.lines.extend(lines)
            self.buffered += len(lines)

    def relieve(self) -> None:
        """Prints waiting lines, outermost first, until few enough wait."""
        for node in self.stack:
            if self.buffered <= self.options.buffer_lines // 2:
                return
            if not node.kept or node.hidden:
                return
            if not node.shown:
                self.show(node)
            self.flush_group(node)

    def show_all(self) -> None:
        for node in self.stack:
            if not node.kept or node.hidden:
                return
            if not node.shown:
                self.show(node)
            self.flush_group(node)

    def show(self, node: _Open) -> None:
        """Prints an open call's line (it has not returned yet) and what its
        subtree printed so far."""
        lines = [self.call_line(node, None, open_=True)]
        lines.extend(node.lines)
        self.buffered -= len(node.lines)
        node.lines = []
        node.shown = True
        self.emit(lines)

    def emit(self, lines: list[_Line]) -> None:
        indent_limit = self.options.max_indent
        out = self.out
        for depth, text, details, duration in lines:
            if duration is not None:
                details = (*details, _duration_text(duration))
            line = text + (f"  ({', '.join(details)})" if details else "")
            if depth > indent_limit:
                out.append("  " * (indent_limit + 1) + f"[{depth}] " + line)
            else:
                out.append("  " * (depth + 1) + line)

    # -- texts ----------------------------------------------------------------

    def call_line(self, node: _Open, leave: Mapping[str, Any] | None, open_: bool = False) -> _Line:
        options = self.options
        enter = node.enter
        record = enter if enter is not None else leave
        assert record is not None
        body = _enter_text(enter, leave, options)
        if not open_:
            if enter is not None and leave is None:
                body += " ... (still running when saved)"
            else:
                body += _result_suffix(enter, leave, options)
        details = []
        path = record.get("path")
        if isinstance(path, str):
            if record.get("co_name") == "<module>" and path.endswith(":0"):
                path = path[:-1] + "1"  # a module's code starts on its first line
            details.append(path)
        if enter is None:
            details.append("entered before recording")
        if node.below:
            details.append(f"{node.below:,} call{'' if node.below == 1 else 's'} below not shown")
        if any(r is not None and r.get("values_omitted") for r in (enter, leave)):
            details.append("values omitted near the stack limit")
        return (node.depth, body, tuple(details), None if open_ else _duration(enter, leave))

    def note_text(self, record: Mapping[str, Any]) -> str:
        kind = record.get("type")
        if kind == "start_test":
            start = record.get("timestamp")
            if isinstance(start, float):
                self.test_starts[record.get("frame_id")] = start
            return "▶ " + _test_name(record)
        if kind == "end_test":
            outcome = record.get("outcome")
            text = "■ " + (outcome if isinstance(outcome, str) else "ended")
            exception = record.get("exception")
            if isinstance(exception, str) and exception:
                text += f" ({exception})"
            start = self.test_starts.pop(record.get("frame_id"), None)
            end = record.get("timestamp")
            if start is not None and isinstance(end, float) and end >= start:
                text += " in " + _duration_text(end - start)
            return text
        return _note_line(record, self.options.width if self.options.values else 0)

    def _grep(self, enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None) -> bool:
        needle = self.options.grep
        assert needle is not None
        for record in (enter, leave):
            if record is None:
                continue
            for key in ("arg", "exception", "locals"):
                value = record.get(key)
                if value is not None and needle in format_value(value, None):
                    return True
        return False


def stream_thread(
    description: Mapping[str, Any] | None,
    items: Iterable[Any],
    options: ShowOptions | None = None,
    *,
    damaged_text: Any = str,
) -> Iterator[str]:
    """The lines of one thread, printed while its records are read: a
    heading, its calls (one per line, indented under their caller), and the
    number of calls. ``items`` are the thread's records in order; anything
    that is not a mapping (a damaged chunk) is printed with ``damaged_text``
    where it occurred.

    A call's line waits until the call returns, to show what it returned,
    unless too many lines are waiting; then the call's line is printed
    first and what it returned follows its subtree (``└ -> value``). Runs of
    identical sibling calls print once with a count (``×4,181``).
    """
    options = options or ShowOptions()
    printer = _ThreadPrinter(options)
    yield _thread_heading(description, None)
    out = printer.out
    for item in items:
        if isinstance(item, Mapping):
            printer.record(item)
        else:
            printer.damaged(damaged_text(item))
        if out:
            yield from out
            out.clear()
    printer.finish()
    yield from out
    out.clear()
    calls = printer.calls
    summary = f"{calls:,} call{'' if calls == 1 else 's'}"
    if printer.filtering:
        summary += f", {printer.printed_calls:,} shown"
    if calls == 0:
        summary = "no calls recorded"
    yield f"  ({summary})"


def _name(record: Mapping[str, Any]) -> str:
    for key in ("qualname", "co_name"):
        value = record.get(key)
        if isinstance(value, str) and value:
            return value
    return "<unknown>"


def _is_class_body(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None) -> bool:
    """Whether the frame ran a class statement's body: its namespace gets
    the class's ``__module__`` and ``__qualname__``."""
    for record in (leave, enter):
        if record is None:
            continue
        names = record.get("locals")
        if isinstance(names, dict) and "__qualname__" in names and "__module__" in names:
            return record.get("co_name") != "<module>"
    return False


def _enter_text(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None, options: ShowOptions) -> str:
    record = enter if enter is not None else leave
    assert record is not None
    name = _name(record)
    if _is_class_body(enter, leave):
        return f"class {name}"
    if enter is None:
        return name + "(...)"
    event = enter.get("event")
    width = options.width
    if event == "call":
        # A module's locals are its globals, not arguments: listing them
        # would open every trace with the module's dunder names.
        if enter.get("co_name") == "<module>":
            return name
        arguments = enter.get("locals")
        if not isinstance(arguments, dict):
            return name + "()"
        # The implicit cell of methods that use super() or __class__.
        shown = {k: v for k, v in arguments.items() if k != "__class__"}
        if not options.values:
            return name + "(" + ", ".join(str(k) for k in shown) + ")"
        return name + "(" + _mapping_text(shown, width) + ")"
    if event == "resume":
        sent = enter.get("arg")
        if sent is None or not options.values:
            return name + " resumed"
        return name + f" resumed with {format_value(sent, width)}"
    exception = enter.get("exception")
    if not options.values:
        return name + f" resumed by throwing {_exception_type(exception)}"
    return name + f" resumed by throwing {format_value(exception, width)}"


def _result_suffix(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None, options: ShowOptions) -> str:
    if leave is None:
        return ""
    if _is_class_body(enter, leave) and leave.get("event") == "return":
        return ""  # None, or the class's __class__ cell: nothing to read
    text = _result_text(enter, leave, options)
    return " " + text if text else ""


def _result_text(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None, options: ShowOptions) -> str:
    if leave is None:
        return ""
    event = leave.get("event")
    width = options.width
    if event == "return":
        if _is_class_body(enter, leave):
            return "class body done"
        return f"-> {format_value(leave.get('arg'), width)}" if options.values else ""
    if event == "yield":
        return f"=> yield {format_value(leave.get('arg'), width)}" if options.values else "=> yield"
    exception = leave.get("exception")
    if not options.values:
        return f"!! raised {_exception_type(exception)}"
    return f"!! raised {format_value(exception, width)}"


def _exception_type(exception: Any) -> str:
    """The exception's type from its recorded text, such as "ValueError"."""
    text = format_value(exception, 200)
    head = text.split("(", 1)[0].split(":", 1)[0].strip()
    return head if head.replace(".", "").replace("_", "").isalnum() else "an exception"


def _duration(enter: Mapping[str, Any] | None, leave: Mapping[str, Any] | None) -> float | None:
    if enter is None or leave is None:
        return None
    start, end = enter.get("timestamp"), leave.get("timestamp")
    if isinstance(start, float) and isinstance(end, float) and end >= start:
        return end - start
    return None


def _group_lines(group: _Group) -> list[_Line]:
    if group.count == 1:
        return group.lines
    depth, text, details, _ = group.lines[0]
    total = group.duration
    first: _Line = (depth, f"{text}  ×{group.count:,}", details + ((_duration_text(total) + " in all",) if total is not None else ()), None)
    return [first, *group.lines[1:]]


def _test_name(record: Mapping[str, Any]) -> str:
    test_id = record.get("test_id")
    if isinstance(test_id, str) and test_id:
        return test_id
    name, cls = record.get("test_name"), record.get("test_class")
    if isinstance(name, str):
        return f"{cls}.{name}" if isinstance(cls, str) and cls else name
    return "a test"
