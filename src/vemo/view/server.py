"""The local web server of ``vemo view``.

It listens on 127.0.0.1 only. Every URL starts with the session's random
token (``http://127.0.0.1:PORT/TOKEN/``); a request without it, or for a
host name other than the loopback one it serves, is refused. It serves the
page's files from the package and a small JSON API over the traces of one
trace index: a trace is named by its id, looked up in the index, and only
the file the index names is read. Nothing from a request is ever used as a
file path, and nothing from a trace is ever run: values are shown as text,
and source files are parsed (not imported) to find a function's lines.

The API answers for the part of a trace that is shown: the children of one
call (repeated sibling calls as one row), one call with its values, the
calls of a time window for the timeline, and the next match of a search.
Each opened thread gets a :class:`~vemo.view.calls.ThreadIndex`, read in a
background thread chunk by chunk; answers given while it is being read say
so (``"complete": false``), and the page asks again.
"""

from __future__ import annotations

import ast
import hmac
import json
import os
import secrets
import sys
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

from .. import db as trace_db
from ..calltree import assignment
from ..paths import is_trace_id
from ..trace import DamagedChunk, OpenTrace, TraceFormatError, _resolving_hook, _unpack, open_trace
from ..values import format_value
from .calls import CALL, DAMAGED, FLUSHED, NOT_ENTERED, NOT_LEFT, RAISED, ROOT, ThreadIndex

__all__ = ["ViewServer", "RequestError"]

#: Open traces kept in memory at once (the least recently used is closed).
OPEN_TRACES = 3
#: Rows of a call's children sent at most at once.
MAX_ROWS = 500
#: Rectangles of a timeline answer at most.
MAX_BLOCKS = 4000
#: Characters of one value's text at most in a call's details.
VALUE_TEXT = 20_000
#: Characters of a value's text in a tree row.
ROW_TEXT = 60
#: Source files larger than this are not shown.
MAX_SOURCE_BYTES = 4 << 20
#: Lines of a function's source shown at most.
MAX_SOURCE_LINES = 400

STATIC_TYPES = {
    "index.html": "text/html; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
}


class RequestError(Exception):
    """A request that is refused: an HTTP status and a one-line reason."""

    def __init__(self, status: HTTPStatus, message: str) -> None:
        super().__init__(message)
        self.status = status


class _OpenEntry:
    """One open trace: its file, the call index of each thread being read,
    and a lock that serialises every read of it."""

    def __init__(self, info: trace_db.TraceInfo, trace: OpenTrace) -> None:
        self.info = info
        self.trace = trace
        self.lock = threading.RLock()
        self.indexes: dict[int, ThreadIndex] = {}
        self.rows: OrderedDict[tuple[int, int], tuple[list[int], list[int]]] = OrderedDict()
        # The calls of runs of siblings lately listed, by thread and first call.
        self.runs: OrderedDict[tuple[int, int], list[int]] = OrderedDict()
        self.closed = False
        # Requests waiting for the lock: the background reading lets them
        # in between two chunks.
        self.waiting = 0
        self._count_lock = threading.Lock()

    @contextmanager
    def locked(self) -> Iterator[None]:
        with self._count_lock:
            self.waiting += 1
        try:
            self.lock.acquire()
        finally:
            with self._count_lock:
                self.waiting -= 1
        try:
            yield
        finally:
            self.lock.release()


class ViewServer:
    """The viewer's state: the trace index it serves, the session token and
    the open traces."""

    def __init__(self, db_path: Path, *, host: str = "127.0.0.1", port: int = 0) -> None:
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("the viewer listens on the loopback interface only")
        self.db_path = Path(db_path)
        self.project_dir = self.db_path.parent.parent
        self.token = secrets.token_urlsafe(24)
        self._open: OrderedDict[str, _OpenEntry] = OrderedDict()
        self._lock = threading.Lock()
        handler = type("Handler", (_Handler,), {"view": self})
        self.httpd = _Server((host, port), handler)
        self.port = self.httpd.server_address[1]
        self.hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}", f"[::1]:{self.port}"}

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/{self.token}/"

    def serve_forever(self) -> None:
        self.httpd.serve_forever(poll_interval=0.2)

    def start(self) -> threading.Thread:
        """Serves in a daemon thread (for tests and benchmarks)."""
        thread = threading.Thread(target=self.serve_forever, name="vemo-view", daemon=True)
        thread.start()
        return thread

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        with self._lock:
            for entry in self._open.values():
                with entry.lock:
                    entry.closed = True
                    entry.trace.close()
            self._open.clear()

    # -- requests -------------------------------------------------------------

    def route(self, path: str, query: dict[str, str]) -> tuple[str, bytes]:
        """The content type and body answering an authorised GET of ``path``
        (the part after the token)."""
        if path in ("", "index.html"):
            return STATIC_TYPES["index.html"], _static("index.html")
        if path.startswith("static/"):
            name = path.removeprefix("static/")
            if name not in STATIC_TYPES:
                raise RequestError(HTTPStatus.NOT_FOUND, "no such file")
            return STATIC_TYPES[name], _static(name)
        handlers: dict[str, Callable[[dict[str, str]], Any]] = {
            "api/traces": self.api_traces,
            "api/trace": self.api_trace,
            "api/children": self.api_children,
            "api/call": self.api_call,
            "api/timeline": self.api_timeline,
            "api/search": self.api_search,
            "api/locate": self.api_locate,
        }
        handler = handlers.get(path)
        if handler is None:
            raise RequestError(HTTPStatus.NOT_FOUND, "no such page")
        body = json.dumps(handler(query), separators=(",", ":"), allow_nan=False).encode()
        return "application/json", body

    def api_traces(self, query: dict[str, str]) -> Any:
        try:
            traces = trace_db.list_traces(self.db_path)
        except trace_db.TraceIndexError as error:
            raise RequestError(HTTPStatus.INTERNAL_SERVER_ERROR, str(error)) from None
        return {"db": str(self.db_path), "traces": [_trace_row(info) for info in reversed(traces)]}

    def api_trace(self, query: dict[str, str]) -> Any:
        entry = self._entry(query)
        with entry.locked():
            threads = []
            for thread in entry.trace.threads:
                index = self._index(entry, thread.token)
                info = thread.info or {}
                threads.append({
                    "token": thread.token,
                    "name": info.get("name") if isinstance(info.get("name"), str) else None,
                    "thread_id": thread.thread_id,
                    "records": len(thread),
                    **_progress(index),
                })
            related = []
            try:
                for other in trace_db.list_traces(self.db_path):
                    if other.id != entry.info.id and other.root_trace_id == entry.info.id:
                        related.append(_trace_row(other))
            except trace_db.TraceIndexError:
                pass
            root = entry.info.root_trace_id
            return {
                **_trace_row(entry.info),
                "threads": threads,
                "parts": related,
                "part_of": root if root and root != entry.info.id else None,
                "checked": entry.trace.checked,
                "unchecked_reason": entry.trace.unchecked_reason,
            }

    def api_children(self, query: dict[str, str]) -> Any:
        """Rows of a call's children: runs of sibling calls of the same
        function that end the same way are one row with a count.
        ``run`` = the first node of a run lists the run's calls instead."""
        entry = self._entry(query)
        with entry.locked():
            index = self._index(entry, _int(query, "thread"))
            node = _node(index, query)
            offset = max(_int(query, "offset", 0), 0)
            limit = min(max(_int(query, "limit", 200), 1), MAX_ROWS)
            if "run" in query:
                first = _node(index, query, "run")
                members = self._run_members(entry, index, first)
                rows = [self._row(entry, index, member, 1) for member in members[offset:offset + limit]]
                total = len(members)
            else:
                firsts, counts = self._rows(entry, index, node)
                rows = [self._row(entry, index, first, count)
                        for first, count in zip(firsts[offset:offset + limit], counts[offset:offset + limit])]
                total = len(firsts)
            return {"node": node, "offset": offset, "total": total, "rows": rows, **_progress(index)}

    def api_call(self, query: dict[str, str]) -> Any:
        entry = self._entry(query)
        with entry.locked():
            index = self._index(entry, _int(query, "thread"))
            node = _node(index, query)
            return self._details(entry, index, node)

    def api_timeline(self, query: dict[str, str]) -> Any:
        """The calls of a time window wide enough to be drawn (at least one
        of ``width`` pixels); narrower neighbours are merged into one block
        with their count."""
        entry = self._entry(query)
        with entry.locked():
            index = self._index(entry, _int(query, "thread"))
            start, end = index.start_time[0], index.end_time[0]
            t0 = _float(query, "t0", start)
            t1 = _float(query, "t1", end)
            if not t1 > t0:
                t1 = t0 + 1e-6
            width = min(max(_int(query, "width", 1000), 10), 10_000)
            pixel = (t1 - t0) / width
            blocks: list[list[Any]] = []
            pending: list[tuple[int, int]] = [(0, 0)]  # (parent, depth)
            while pending and len(blocks) < MAX_BLOCKS:
                parent, depth = pending.pop()
                merged: list[Any] | None = None
                child = index.first_child[parent]
                while child >= 0:
                    a, b = index.start_time[child], index.end_time[child]
                    if b < t0 or index.kind[child] != CALL:
                        child = index.next_sibling[child]
                        continue
                    if a > t1:
                        break
                    if b - a >= pixel:
                        merged = None
                        blocks.append([child, depth, a, b, index.name[child], index.flags[child] & RAISED])
                        if index.first_child[child] >= 0:
                            pending.append((child, depth + 1))
                    elif merged is not None and a - merged[3] < pixel:
                        merged[3] = max(merged[3], b)
                        merged[5] += 1
                    else:
                        merged = [child, depth, a, b, -1, 1]
                        blocks.append(merged)
                    child = index.next_sibling[child]
            names = {block[4] for block in blocks if block[4] >= 0}
            return {
                "t0": t0, "t1": t1, "start": start, "end": end,
                "blocks": blocks, "names": {str(n): index.names[n] for n in names},
                "cut": len(blocks) >= MAX_BLOCKS, **_progress(index),
            }

    def api_search(self, query: dict[str, str]) -> Any:
        """The next call (``dir=-1``: the previous one) after ``node`` of
        ``thread`` whose function name holds ``q`` (``kind=name``, ignoring
        case) or one of whose values' text holds it (``kind=value``); then
        in the threads after it, wrapping around to the start."""
        entry = self._entry(query)
        text = query.get("q", "")
        if not text:
            raise RequestError(HTTPStatus.BAD_REQUEST, "search for what? (q is empty)")
        kind = query.get("kind", "name")
        if kind not in ("name", "value"):
            raise RequestError(HTTPStatus.BAD_REQUEST, "kind is name or value")
        backwards = query.get("dir") == "-1"
        with entry.locked():
            current = _int(query, "thread")
            tokens = [thread.token for thread in entry.trace.threads]
            if current not in tokens:
                raise RequestError(HTTPStatus.NOT_FOUND, f"the trace has no thread {current}")
            index = self._index(entry, current, wait=True)
            after = _node(index, query) if "node" in query else (index.node_count if backwards else 0)
            if kind == "value":
                # Where the last match was, else where the selected call starts.
                if "record" in query:
                    position = _int(query, "record")
                elif "node" in query:
                    position = index.enter[after] if index.enter[after] >= 0 else index.leave[after]
                else:
                    position = index.record_count if backwards else -1
            step = -1 if backwards else 1
            here = tokens.index(current)
            order: list[tuple[int, int | None]] = [(current, after if kind == "name" else position)]
            order += [(tokens[(here + step * k) % len(tokens)], None) for k in range(1, len(tokens))]
            order.append((current, None))
            for token, start in order:
                index = self._index(entry, token, wait=True)
                if kind == "name":
                    if start is None:
                        start = index.node_count if backwards else 0
                    needle = text.casefold()
                    ids = [i for i, name in enumerate(index.names) if i and needle in name.casefold()]
                    node = index.find_name(ids, start, backwards)
                    if node is not None:
                        return {"thread": token, "node": node, "record": None}
                else:
                    if start is None:
                        start = index.record_count if backwards else -1
                    found = self._find_value(entry, index, text, start, backwards)
                    if found is not None:
                        return {"thread": token, "node": found[0], "record": found[1]}
            return {"thread": None, "node": None, "record": None}

    def api_locate(self, query: dict[str, str]) -> Any:
        """What the tree must open to show ``node``: for each call above it,
        outermost first, the row of its children holding the next one (and
        the place in that row's run)."""
        entry = self._entry(query)
        with entry.locked():
            index = self._index(entry, _int(query, "thread"))
            node = _node(index, query)
            chain = []
            child = node
            while child > 0:
                chain.append(child)
                child = index.parent[child]
            steps = []
            parent = 0
            for child in reversed(chain):
                firsts, counts = self._rows(entry, index, parent)
                row = _bisect_right(firsts, child) - 1
                member = 0
                if counts[row] > 1:
                    member = self._run_members(entry, index, firsts[row]).index(child)
                steps.append({"parent": parent, "row": row, "first": firsts[row], "count": counts[row],
                              "member": member, "node": child})
                parent = child
            return {"node": node, "steps": steps}

    # -- open traces ----------------------------------------------------------

    def _entry(self, query: dict[str, str]) -> _OpenEntry:
        trace_id = query.get("trace", "")
        if not is_trace_id(trace_id):
            raise RequestError(HTTPStatus.BAD_REQUEST, "not a trace id")
        with self._lock:
            entry = self._open.get(trace_id)
            if entry is not None:
                self._open.move_to_end(trace_id)
                return entry
        try:
            info = trace_db.get_trace(self.db_path, trace_id)
        except trace_db.UnknownTraceError:
            raise RequestError(HTTPStatus.NOT_FOUND, f"no trace {trace_id} in this index") from None
        except trace_db.TraceIndexError as error:
            raise RequestError(HTTPStatus.INTERNAL_SERVER_ERROR, str(error)) from None
        if info.id != trace_id:  # the index also answers unique prefixes
            raise RequestError(HTTPStatus.NOT_FOUND, f"no trace {trace_id} in this index")
        try:
            trace = open_trace(info.path, allow_damaged=True)
        except FileNotFoundError:
            raise RequestError(HTTPStatus.NOT_FOUND, f"the file of trace {trace_id} is missing") from None
        except (OSError, TraceFormatError) as error:
            raise RequestError(HTTPStatus.UNPROCESSABLE_ENTITY, f"cannot read trace {trace_id}: {error}") from None
        with self._lock:
            entry = self._open.get(trace_id)
            if entry is not None:
                trace.close()
                return entry
            entry = self._open[trace_id] = _OpenEntry(info, trace)
            while len(self._open) > OPEN_TRACES:
                _old_id, old = self._open.popitem(last=False)
                with old.lock:
                    old.closed = True
                    old.trace.close()
        return entry

    def _index(self, entry: _OpenEntry, token: int, *, wait: bool = False) -> ThreadIndex:
        """The call index of a thread, being read in the background; with
        ``wait`` once it has been read whole."""
        index = entry.indexes.get(token)
        if index is None:
            for thread in entry.trace.threads:
                if thread.token == token:
                    break
            else:
                raise RequestError(HTTPStatus.NOT_FOUND, f"the trace has no thread {token}")
            index = entry.indexes[token] = ThreadIndex(thread)
            index.error = None  # type: ignore[attr-defined]
            index.done = threading.Event()  # type: ignore[attr-defined]
            steps = index.build_steps()
            # The first piece now, so that the first answer has calls in it.
            if self._step(entry, index, steps):
                threading.Thread(target=self._read_rest, args=(entry, index, steps), daemon=True,
                                 name="vemo-view-index").start()
            else:
                index.done.set()  # type: ignore[attr-defined]
        if wait and not index.done.is_set():  # type: ignore[attr-defined]
            entry.lock.release()
            try:
                index.done.wait()  # type: ignore[attr-defined]
            finally:
                entry.lock.acquire()
        if index.error is not None:  # type: ignore[attr-defined]
            raise RequestError(HTTPStatus.UNPROCESSABLE_ENTITY, index.error)  # type: ignore[attr-defined]
        return index

    def _step(self, entry: _OpenEntry, index: ThreadIndex, steps: Any) -> bool:
        try:
            next(steps)
        except StopIteration:
            return False
        except (OSError, TraceFormatError) as error:
            index.error = f"cannot read trace {entry.info.id}: {error}"  # type: ignore[attr-defined]
            return False
        entry.rows.clear()  # rows of open calls may have grown
        return not index.complete

    def _read_rest(self, entry: _OpenEntry, index: ThreadIndex, steps: Any) -> None:
        try:
            while True:
                with entry.lock:
                    if entry.closed or not self._step(entry, index, steps):
                        break
                # A request waiting for the lock goes first (a lock does not
                # take turns by itself).
                while entry.waiting and not entry.closed:
                    time.sleep(0.001)
        finally:
            index.done.set()  # type: ignore[attr-defined]

    # -- rows and details -----------------------------------------------------

    def _rows(self, entry: _OpenEntry, index: ThreadIndex, node: int) -> tuple[list[int], list[int]]:
        """The rows of ``node``'s children: (first node, count) of each run."""
        key = (index.token, node)
        cached = entry.rows.get(key)
        if cached is not None:
            entry.rows.move_to_end(key)
            return cached
        firsts: list[int] = []
        counts: list[int] = []
        previous = None
        for child in index.children(node):
            kind = index.kind[child]
            same = (kind, index.name[child], index.flags[child] & (RAISED | NOT_LEFT)) if kind == CALL else None
            if same is not None and same == previous:
                counts[-1] += 1
            else:
                firsts.append(child)
                counts.append(1)
            previous = same
        entry.rows[key] = (firsts, counts)
        while len(entry.rows) > 256:
            entry.rows.popitem(last=False)
        return firsts, counts

    def _run_members(self, entry: _OpenEntry, index: ThreadIndex, first: int) -> list[int]:
        """The calls of the run of siblings starting at ``first``."""
        key = (index.token, first)
        cached = entry.runs.get(key)
        if cached is not None:
            return cached
        members = self._walk_run(index, first)
        if index.complete:
            entry.runs[key] = members
            while len(entry.runs) > 64:
                entry.runs.popitem(last=False)
        return members

    @staticmethod
    def _walk_run(index: ThreadIndex, first: int) -> list[int]:
        kind = index.kind[first]
        same = (kind, index.name[first], index.flags[first] & (RAISED | NOT_LEFT))
        members = [first]
        child = index.next_sibling[first]
        while child >= 0 and kind == CALL and (
            index.kind[child], index.name[child], index.flags[child] & (RAISED | NOT_LEFT)
        ) == same:
            members.append(child)
            child = index.next_sibling[child]
        return members

    def _record(self, entry: _OpenEntry, index: ThreadIndex, record_number: int) -> Any:
        if record_number < 0:
            return None
        piece_number, frame = index.record_place(record_number)
        piece = index.thread.raw_piece(piece_number)
        if isinstance(piece, DamagedChunk):
            return None
        payload, bounds = piece
        start, end = bounds[frame]
        trace = entry.trace

        ext_hook = _resolving_hook(trace.value, f"record {record_number}")
        return _unpack(memoryview(payload)[start:end], f"record {record_number}", ext_hook)

    def _row(self, entry: _OpenEntry, index: ThreadIndex, node: int, count: int) -> dict[str, Any]:
        kind = index.kind[node]
        flags = index.flags[node]
        row: dict[str, Any] = {
            "node": node,
            "count": count,
            "name": index.names[index.name[node]],
            "kind": _KIND_NAMES[kind],
            "raised": bool(flags & RAISED),
            "open": bool(flags & NOT_LEFT),
            "children": index.first_child[node] >= 0,
        }
        if kind == CALL:
            duration = index.end_time[node] - index.start_time[node]
            row["duration"] = duration if not flags & (NOT_LEFT | NOT_ENTERED) else None
            enter = self._record(entry, index, index.enter[node])
            leave = self._record(entry, index, index.leave[node])
            row["text"] = _call_text(enter, leave, ROW_TEXT, reading=not index.complete)
        elif kind == FLUSHED:
            record = index.notes[node]
            row["flushed_trace_id"] = record.get("flushed_trace_id")
            row["text"] = f"{record.get('flushed_segment_count', '?')} call(s) saved as trace " \
                f"{record.get('flushed_trace_id')}"
            row["available"] = self._indexed(record.get("flushed_trace_id"))
        elif kind == DAMAGED:
            row["text"] = str(index.notes[node])
        else:
            record = index.notes[node]
            assigned = assignment(record) if isinstance(record, dict) else None
            if assigned is not None:
                path = record.get("path")
                row["text"] = f"{assigned[0]} = {format_value(assigned[1], 200)}" + (
                    f"  ({path})" if isinstance(path, str) else ""
                )
            else:
                fields = {k: v for k, v in record.items() if k != "type"} if isinstance(record, dict) else record
                row["text"] = format_value(fields, 200)
        return row

    def _indexed(self, trace_id: Any) -> bool:
        if not is_trace_id(trace_id):
            return False
        try:
            return trace_db.get_trace(self.db_path, trace_id).id == trace_id
        except (trace_db.UnknownTraceError, trace_db.TraceIndexError):
            return False

    def _details(self, entry: _OpenEntry, index: ThreadIndex, node: int) -> dict[str, Any]:
        kind = index.kind[node]
        flags = index.flags[node]
        details: dict[str, Any] = {
            "node": node,
            "name": index.names[index.name[node]],
            "kind": _KIND_NAMES[kind],
            "depth": index.depth[node],
            "raised": bool(flags & RAISED),
            "open": bool(flags & NOT_LEFT),
            "entered": not flags & NOT_ENTERED,
            "start": index.start_time[node],
            "end": index.end_time[node],
        }
        if kind != CALL:
            record = index.notes.get(node)
            details["record"] = {str(k): format_value(v, VALUE_TEXT) for k, v in record.items()} \
                if isinstance(record, dict) else str(record)
            if kind == FLUSHED and isinstance(record, dict):
                details["flushed_trace_id"] = record.get("flushed_trace_id")
                details["available"] = self._indexed(record.get("flushed_trace_id"))
            return details
        enter = self._record(entry, index, index.enter[node])
        leave = self._record(entry, index, index.leave[node])
        known = enter if enter is not None else leave
        details["duration"] = None if flags & (NOT_LEFT | NOT_ENTERED) else index.end_time[node] - index.start_time[node]
        details["event"] = enter.get("event") if enter else None
        details["leave_event"] = leave.get("event") if leave else None
        details["text"] = _call_text(enter, leave, ROW_TEXT, reading=not index.complete)
        if leave is None and not index.complete:
            details["reading"] = True
        arguments = enter.get("locals") if enter and enter.get("event") == "call" else None
        if isinstance(arguments, dict) and enter.get("co_name") != "<module>":
            details["arguments"] = [[_key_text(k), format_value(v, VALUE_TEXT)] for k, v in arguments.items()
                                    if k != "__class__"]
        if enter is not None and enter.get("event") in ("resume", "throw"):
            key = "arg" if enter.get("event") == "resume" else "exception"
            details["sent"] = format_value(enter.get(key), VALUE_TEXT)
        if leave is not None:
            names = leave.get("locals")
            if isinstance(names, dict):
                details["locals"] = [[_key_text(k), format_value(v, VALUE_TEXT)] for k, v in names.items()]
            if leave.get("event") == "unwind":
                details["exception"] = format_value(leave.get("exception"), VALUE_TEXT)
            else:
                details["result"] = format_value(leave.get("arg"), VALUE_TEXT)
        if any(r is not None and r.get("values_omitted") for r in (enter, leave)):
            details["values_omitted"] = True
        path = known.get("path") if known else None
        details["path"] = path if isinstance(path, str) else None
        leave_path = leave.get("path") if leave else None
        details["source"] = self._source(
            path if isinstance(path, str) else None,
            leave_path if isinstance(leave_path, str) else None,
            index.names[index.name[node]],
        )
        return details

    def _source(self, enter_path: str | None, leave_path: str | None, name: str) -> dict[str, Any] | None:
        """The lines of the function, from its file when it is still there,
        with the recorded lines marked."""
        where = enter_path or leave_path
        if where is None or ":" not in where:
            return None
        file_text, _, line_text = where.rpartition(":")
        lines_marked = set()
        for path in (enter_path, leave_path):
            if path is not None and path.rpartition(":")[0] == file_text and path.rpartition(":")[2].isdigit():
                lines_marked.add(int(path.rpartition(":")[2]))
        if not file_text.endswith((".py", ".pyw")):
            return {"file": file_text, "missing": "not a Python source file"}
        path_obj = Path(file_text)
        if not path_obj.is_absolute():
            path_obj = self.project_dir / path_obj
        try:
            if not path_obj.is_file():
                return {"file": file_text, "missing": "the file is no longer there"}
            if path_obj.stat().st_size > MAX_SOURCE_BYTES:
                return {"file": file_text, "missing": "the file is too large to show"}
            text = path_obj.read_text(encoding="utf-8", errors="replace")
        except OSError as error:
            return {"file": file_text, "missing": f"cannot read it: {error.strerror or error}"}
        lines = text.splitlines()
        first, last = _function_lines(text, name, lines_marked)
        if first is None:
            marked = sorted(lines_marked) or [1]
            first, last = max(min(marked) - 5, 1), min(max(marked) + 5, len(lines))
        last = min(last, first + MAX_SOURCE_LINES - 1, len(lines))
        return {
            "file": file_text,
            "first": first,
            "lines": lines[first - 1:last],
            "marked": sorted(lines_marked),
            "changed": any(n > len(lines) for n in lines_marked),
        }

    def _find_value(self, entry: _OpenEntry, index: ThreadIndex, text: str, record: int,
                    backwards: bool) -> tuple[int, int] | None:
        """(call, record) of the first record after record number ``record``
        (before it, ``backwards``) with ``text`` in the text of one of its
        values: records holding the text's bytes are found in the stored
        chunks, then checked decoded. Records are walked in their order, so
        next and previous visit every match once."""
        needle = text.encode("utf-8")
        pieces = len(index.piece_starts)
        if backwards:
            if record <= 0:
                return None
            record = min(record, index.record_count)
            order = range(index.record_place(record - 1)[0], -1, -1)
        else:
            if record + 1 >= index.record_count:
                return None
            order = range(index.record_place(max(record + 1, 0))[0], pieces)
        for number in order:
            piece = index.thread.raw_piece(number)
            if isinstance(piece, DamagedChunk) or not piece[1]:
                continue
            payload, bounds = piece
            base = index.piece_starts[number]
            frames = [start for start, _ in bounds]
            if backwards:
                # Only records before ``record``.
                limit = bounds[record - base - 1][1] if record - base - 1 < len(bounds) else bounds[-1][1]
                while True:
                    hit = payload.rfind(needle, bounds[0][0], limit)
                    if hit < 0:
                        break
                    frame = _bisect_right(frames, hit) - 1
                    if self._value_match(entry, index, base + frame, text):
                        return index.record_node[base + frame], base + frame
                    limit = bounds[frame][0]
            else:
                # Only records after ``record``.
                position = bounds[record - base + 1][0] if record - base + 1 > 0 else bounds[0][0]
                while True:
                    hit = payload.find(needle, position, bounds[-1][1])
                    if hit < 0:
                        break
                    frame = _bisect_right(frames, hit) - 1
                    if self._value_match(entry, index, base + frame, text):
                        return index.record_node[base + frame], base + frame
                    position = bounds[frame][1]
        return None

    def _value_match(self, entry: _OpenEntry, index: ThreadIndex, record_number: int, text: str) -> bool:
        if index.kind[index.record_node[record_number]] != CALL:
            return False
        record = self._record(entry, index, record_number)
        if not isinstance(record, dict):
            return False
        for key in ("arg", "exception", "locals"):
            value = record.get(key)
            if value is not None and text in format_value(value, None):
                return True
        return False


_KIND_NAMES = {ROOT: "thread", CALL: "call", 2: "note", FLUSHED: "flushed", DAMAGED: "damaged"}


def _bisect_right(items: list[int], value: int) -> int:
    from bisect import bisect_right

    return bisect_right(items, value)


def _progress(index: ThreadIndex) -> dict[str, Any]:
    return {"complete": index.complete, "read": len(index.piece_starts), "pieces": index.thread.chunk_count,
            "calls": index.node_count - 1}


def _trace_row(info: trace_db.TraceInfo) -> dict[str, Any]:
    return {
        "id": info.id,
        "name": info.name,
        "time": info.created_at,
        "time_text": info.created.strftime("%Y-%m-%d %H:%M:%S"),
        "size": info.size,
        "source": info.source,
        "command": " ".join(info.command_line),
        "missing": not info.path.exists(),
        "root_trace_id": info.root_trace_id,
    }


def _key_text(key: Any) -> str:
    return key if isinstance(key, str) else format_value(key, ROW_TEXT)


def _call_text(enter: Any, leave: Any, width: int, *, reading: bool = False) -> str:
    """One line for a call: its arguments and what it returned or raised
    (``reading``: the trace is still being read, and the end of a call not
    left yet may still come)."""
    parts = []
    if _is_class_body(enter, leave):
        return "class body" + (" !! raised " + format_value(leave.get("exception"), width)
                               if isinstance(leave, dict) and leave.get("event") == "unwind" else "")
    if isinstance(enter, dict):
        event = enter.get("event")
        arguments = enter.get("locals")
        if event == "call" and isinstance(arguments, dict) and enter.get("co_name") != "<module>":
            parts.append("(" + ", ".join(f"{_key_text(k)}={format_value(v, width)}"
                                         for k, v in arguments.items() if k != "__class__") + ")")
        elif event == "resume":
            parts.append("resumed" + (f" with {format_value(enter.get('arg'), width)}"
                                      if enter.get("arg") is not None else ""))
        elif event == "throw":
            parts.append(f"resumed by throwing {format_value(enter.get('exception'), width)}")
    else:
        parts.append("(...)")
    if isinstance(leave, dict):
        event = leave.get("event")
        if event == "return":
            parts.append(f"-> {format_value(leave.get('arg'), width)}")
        elif event == "yield":
            parts.append(f"=> yield {format_value(leave.get('arg'), width)}")
        elif event == "unwind":
            parts.append(f"!! raised {format_value(leave.get('exception'), width)}")
    elif isinstance(enter, dict):
        parts.append("..." if reading else "... (still running when saved)")
    return " ".join(parts)


def _is_class_body(enter: Any, leave: Any) -> bool:
    """Whether the frame ran a class statement's body (its namespace holds
    the class's ``__module__`` and ``__qualname__``)."""
    for record in (leave, enter):
        if isinstance(record, dict):
            names = record.get("locals")
            if isinstance(names, dict) and "__qualname__" in names and "__module__" in names:
                return record.get("co_name") != "<module>"
    return False


def _function_lines(text: str, name: str, marked: set[int]) -> tuple[int | None, int]:
    """The first and last line of the innermost function (or class) named
    by the last part of ``name`` that holds the marked lines; parsed, never
    run."""
    short = name.rsplit(".", 1)[-1]
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None, 0
    best: tuple[int, int] | None = None
    for item in ast.walk(tree):
        if not isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) or item.name != short:
            continue
        first = min([item.lineno, *(d.lineno for d in item.decorator_list)])
        last = item.end_lineno or item.lineno
        if marked and not all(first <= line <= last for line in marked):
            continue
        if best is None or last - first < best[1] - best[0]:
            best = (first, last)
    if best is None:
        if short == "<module>":
            return 1, len(text.splitlines())
        return None, 0
    return best


def _static(name: str) -> bytes:
    return resources.files(__package__).joinpath("static", name).read_bytes()


def _int(query: dict[str, str], key: str, default: int | None = None) -> int:
    text = query.get(key)
    if text is None:
        if default is None:
            raise RequestError(HTTPStatus.BAD_REQUEST, f"{key} is missing")
        return default
    try:
        return int(text)
    except ValueError:
        raise RequestError(HTTPStatus.BAD_REQUEST, f"{key} is not a whole number") from None


def _float(query: dict[str, str], key: str, default: float) -> float:
    text = query.get(key)
    if text is None:
        return default
    try:
        value = float(text)
    except ValueError:
        raise RequestError(HTTPStatus.BAD_REQUEST, f"{key} is not a number") from None
    if value != value or value in (float("inf"), float("-inf")):
        raise RequestError(HTTPStatus.BAD_REQUEST, f"{key} is not a finite number")
    return value


def _node(index: ThreadIndex, query: dict[str, str], key: str = "node") -> int:
    node = _int(query, key, 0)
    if not 0 <= node < index.node_count:
        raise RequestError(HTTPStatus.NOT_FOUND, f"the thread has no call {node}")
    return node


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A browser that closes a connection while it is answered is no
        # error of the viewer's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    view: ViewServer
    server_version = "vemo-view"
    sys_version = ""

    def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
        try:
            content_type, body = self._answer()
        except RequestError as error:
            self._send(error.status, "application/json", json.dumps({"error": str(error)}).encode())
            return
        except Exception as error:  # a bug here must not end the server
            self._send(HTTPStatus.INTERNAL_SERVER_ERROR, "application/json",
                       json.dumps({"error": f"{type(error).__name__}: {error}"}).encode())
            return
        self._send(HTTPStatus.OK, content_type, body)

    def _answer(self) -> tuple[str, bytes]:
        view = self.view
        if self.headers.get("Host") not in view.hosts:
            raise RequestError(HTTPStatus.FORBIDDEN, "wrong host")
        parts = urlsplit(self.path)
        token, _, rest = parts.path.lstrip("/").partition("/")
        if not hmac.compare_digest(token.encode(), view.token.encode()):
            raise RequestError(HTTPStatus.FORBIDDEN, "this address needs the session's token")
        if not rest and not parts.path.endswith("/"):
            raise RequestError(HTTPStatus.NOT_FOUND, "the page is at the address ending with a slash")
        query = {key: values[-1] for key, values in parse_qs(parts.query, keep_blank_values=True).items()}
        return view.route(rest, query)

    def _send(self, status: HTTPStatus, content_type: str, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header(
            "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
        )
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        if os.environ.get("VEMO_VIEW_LOG"):
            super().log_message(format, *args)
