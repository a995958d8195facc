"""vemo view's server: its call index, its API and what it refuses."""

from __future__ import annotations

import http.client
import json
import textwrap
import time
from pathlib import Path
from typing import Any

import msgpack
import pytest

import tracebuild as tb
from vemo import db
from vemo.calltree import CallNode, Note, build_call_tree
from vemo.trace import open_trace
from vemo.view import ViewServer
from vemo.view.calls import CALL, FLUSHED, NOT_ENTERED, NOT_LEFT, NOTE, RAISED, ThreadIndex

SOURCE = textwrap.dedent(
    """\
    def add(a, b):
        c = a + b
        return c


    def fail(x):
        raise ValueError(x)


    def main():
        add(1, 2)
        return None
    """
)

LONG_NAME = "app." + "very_long_function_name_" * 12  # a str 16 qualname
# Bytes that look like a frame head and a timestamp key, inside a value.
DECOY = b"\x8a\xa4path\xa1x\xa7co_name\xa1x\xa8qualname\xc0\xa5event\xa4call\xa8frame_id\xbe" + b"f" * 30 + \
    b"\xa9timestamp\xcb" + b"\x00" * 8


def save(project: Path, data: bytes, trace_id: str) -> None:
    db.save_v3_trace_chunks(trace_id, (data,), db_path=project / ".vemo/db.sqlite3", ignore_errors=False, timeout=5)


def example_records(flushed_id: str) -> list[dict[str, Any] | bytes]:
    """main() calls add three times, fail (which raises), a function with a
    long name; a test-start note and a flushed-subtree placeholder sit among
    them; then a frame entered before recording returns, and a call is left
    running."""
    ids = iter(tb.new_id("frm_") for _ in range(20))
    main, late, running, long_ = next(ids), next(ids), next(ids), next(ids)
    t = [1000.0]

    def at() -> float:
        t[0] += 0.001
        return t[0]

    records: list[dict[str, Any] | bytes] = [tb.frame("call", main, "app.main", path="app.py:10", locals_={},
                                                      timestamp=at())]
    for _ in range(3):
        frame_id = next(ids)
        records.append(tb.frame("call", frame_id, "app.add", path="app.py:1", locals_={"a": 1, "b": 2},
                                timestamp=at()))
        records.append(tb.frame("return", frame_id, "app.add", path="app.py:3", arg=3,
                                locals_={"a": 1, "b": 2, "c": 3}, timestamp=at()))
    fail = next(ids)
    records.append(tb.frame("call", fail, "app.fail", path="app.py:6", locals_={"x": "boom"}, timestamp=at()))
    records.append(tb.frame("unwind", fail, "app.fail", path="app.py:7", exception=msgpack.ExtType(0, b"ValueError('boom')"),
                            locals_={"x": "boom"}, timestamp=at()))
    records.append({"type": "start_test", "frame_id": next(ids), "test_id": "tests/test_app.py::test_it",
                    "timestamp": at()})
    records.append({"type": "subtree_flushed", "frame_id": next(ids), "co_name": "work",
                    "flushed_trace_id": flushed_id, "flushed_bytes": 4096, "flushed_segment_count": 7,
                    "timestamp": at()})
    records.append(tb.frame("call", long_, LONG_NAME, path="app.py:" + "9" * 3, locals_={"blob": DECOY},
                            timestamp=at()))
    records.append(tb.frame("return", long_, LONG_NAME, path="app.py:999", arg="needle-in-a-value",
                            locals_={"blob": DECOY}, timestamp=at()))
    records.append(tb.frame("return", main, "app.main", path="app.py:12", arg=None, locals_={}, timestamp=at()))
    records.append(tb.frame("return", late, "app.late", path="app.py:20", arg=5, locals_={}, timestamp=at()))
    records.append(tb.frame("call", running, "app.forever", path="app.py:30", locals_={}, timestamp=at()))
    return records


@pytest.fixture
def example(project: Path) -> dict[str, Any]:
    """A project holding the example trace (in chunks of three records), the
    trace its placeholder names, and app.py."""
    (project / "app.py").write_text(SOURCE)
    trace_id, flushed_id = tb.new_id(), tb.new_id()
    flushed_meta = tb.metadata(flushed_id, root_trace_id=trace_id, timestamp=900.0)
    save(project, tb.build_container(flushed_id, [(tb.thread(), [])], meta=flushed_meta), flushed_id)
    records = example_records(flushed_id)
    save(project, tb.build_container(trace_id, [(tb.thread(), records)], meta=tb.metadata(trace_id)), trace_id)
    return {"project": project, "trace": trace_id, "flushed": flushed_id}


@pytest.fixture
def server(example: dict[str, Any]):
    view = ViewServer(example["project"] / ".vemo/db.sqlite3")
    view.start()
    read_whole(view, example["trace"])
    yield view
    view.close()


def read_whole(view: ViewServer, trace_id: str) -> None:
    """Waits until the server has read every thread of the trace."""
    deadline = time.monotonic() + 60
    while not all(thread["complete"] for thread in api(view, "trace", trace=trace_id)["threads"]):
        assert time.monotonic() < deadline, "the trace was not read within a minute"
        time.sleep(0.02)


def request(server: ViewServer, path: str, *, host: str | None = None, token: str | None = None) -> tuple[int, Any]:
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    headers = {"Host": host or f"127.0.0.1:{server.port}"}
    prefix = "/" + (server.token if token is None else token) + "/"
    connection.request("GET", prefix + path, headers=headers)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    if response.getheader("Content-Type") == "application/json":
        return response.status, json.loads(body)
    return response.status, body


def api(server: ViewServer, path: str, **query: Any) -> Any:
    from urllib.parse import urlencode

    status, body = request(server, f"api/{path}?{urlencode(query)}")
    assert status == 200, body
    return body


# ---------------------------------------------------------------------------
# The call index


def _index(path: Path) -> ThreadIndex:
    trace = open_trace(path, allow_damaged=True)
    index = ThreadIndex(trace.threads[0])
    index.build()
    return index


def _shape(index: ThreadIndex, node: int) -> list[Any]:
    out = []
    for child in index.children(node):
        kind = index.kind[child]
        if kind == CALL:
            flags = index.flags[child]
            out.append((index.names[index.name[child]], bool(flags & RAISED), bool(flags & NOT_ENTERED),
                        bool(flags & NOT_LEFT), _shape(index, child)))
        else:
            out.append(("note", index.notes[child].get("type")))
    return out


def _tree_shape(nodes: list[CallNode | Note]) -> list[Any]:
    out = []
    for node in nodes:
        if isinstance(node, Note):
            out.append(("note", node.record.get("type")))
        else:
            raised = node.leave is not None and node.leave.get("event") == "unwind"
            out.append((node.name, raised, node.enter is None, node.enter is not None and node.leave is None,
                        _tree_shape(node.children)))
    return out


def test_index_agrees_with_the_call_tree(example: dict[str, Any]) -> None:
    """The index read from the record bytes has the calls (names, nesting,
    ends) that decoding every record gives, also for a long name and a value
    holding the bytes of a frame head."""
    info = db.get_trace(example["project"] / ".vemo/db.sqlite3", example["trace"])
    index = _index(info.path)
    with open_trace(info.path) as trace:
        tree = build_call_tree(list(trace.threads[0].frames()))
    assert _shape(index, 0) == _tree_shape(tree)
    assert index.complete and index.record_count == len(example_records(example["flushed"]))
    main = index.first_child[0]
    assert index.end_time[main] - index.start_time[main] == pytest.approx(0.013)


def test_index_reads_piece_by_piece(example: dict[str, Any]) -> None:
    """Between pieces the index is whole as far as it has read: the call
    being read is open and ends where the reading is."""
    info = db.get_trace(example["project"] / ".vemo/db.sqlite3", example["trace"])
    with open_trace(info.path) as trace:
        index = ThreadIndex(trace.threads[0])
        steps = index.build_steps()
        assert next(steps) == (1, trace.threads[0].chunk_count)
        main = index.first_child[0]
        assert index.names[index.name[main]] == "app.main"
        assert [index.names[index.name[c]] for c in index.children(main)] == ["app.add"]
        assert index.end[main] == index.node_count and not index.complete
        for _ in steps:
            pass
        assert index.complete and not index.flags[main] & NOT_LEFT


# ---------------------------------------------------------------------------
# The API


def test_rows_collapse_repeated_calls_and_mark_exceptions(server: ViewServer, example: dict[str, Any]) -> None:
    trace = example["trace"]
    root = api(server, "children", trace=trace, thread=1, node=0)
    assert [(r["name"], r["count"]) for r in root["rows"]] == [("app.main", 1), ("app.late", 1), ("app.forever", 1)]
    late, forever = root["rows"][1], root["rows"][2]
    assert late["text"] == "(...) -> 5" and late["duration"] is None
    assert forever["open"] and forever["text"].endswith("(still running when saved)")
    main = root["rows"][0]
    rows = api(server, "children", trace=trace, thread=1, node=main["node"])
    assert rows["complete"] and rows["total"] == 5
    add, fail, note, flushed, long_ = rows["rows"]
    assert (add["name"], add["count"], add["text"]) == ("app.add", 3, "(a=1, b=2) -> 3")
    assert fail["raised"] and "!! raised" in fail["text"] and not add["raised"]
    assert note["kind"] == "note" and "tests/test_app.py::test_it" in note["text"]
    assert flushed["kind"] == "flushed" and flushed["flushed_trace_id"] == example["flushed"]
    assert flushed["available"] and "7 call(s)" in flushed["text"]
    assert long_["name"] == LONG_NAME
    run = api(server, "children", trace=trace, thread=1, node=main["node"], run=add["node"], offset=1, limit=5)
    assert run["total"] == 3 and [r["count"] for r in run["rows"]] == [1, 1]
    assert run["rows"][0]["node"] > add["node"]


def test_call_details_with_values_and_source(server: ViewServer, example: dict[str, Any]) -> None:
    trace = example["trace"]
    main = api(server, "children", trace=trace, thread=1, node=0)["rows"][0]["node"]
    add, fail = api(server, "children", trace=trace, thread=1, node=main)["rows"][:2]
    call = api(server, "call", trace=trace, thread=1, node=add["node"])
    assert call["arguments"] == [["a", "1"], ["b", "2"]]
    assert call["locals"] == [["a", "1"], ["b", "2"], ["c", "3"]]
    assert call["result"] == "3" and call["duration"] == pytest.approx(0.001)
    source = call["source"]
    assert source["file"] == "app.py" and source["first"] == 1
    assert source["lines"] == SOURCE.splitlines()[:3] and source["marked"] == [1, 3]
    failed = api(server, "call", trace=trace, thread=1, node=fail["node"])
    assert failed["exception"] == "ValueError('boom')" and "result" not in failed
    assert failed["source"]["lines"][0] == "def fail(x):" and failed["source"]["marked"] == [6, 7]
    (example["project"] / "app.py").unlink()
    gone = api(server, "call", trace=trace, thread=1, node=add["node"])
    assert gone["source"] == {"file": "app.py", "missing": "the file is no longer there"}


@pytest.mark.parametrize(
    ("kind", "text", "expected"),
    [
        ("name", "ADD", ["app.add", "app.add", "app.add"]),
        ("name", "very_long", [LONG_NAME]),
        ("value", "needle-in", [LONG_NAME]),
        # In the arguments of fail() and in what it raised: two records.
        ("value", "boom", ["app.fail", "app.fail"]),
    ],
)
def test_search_next_and_previous(server: ViewServer, example: dict[str, Any], kind: str, text: str,
                                  expected: list[str]) -> None:
    """Next walks the matches in order and wraps around; previous walks
    them back."""
    trace = example["trace"]

    def search(last: dict[str, Any] | None, direction: int = 1) -> dict[str, Any]:
        query = {"trace": trace, "thread": 1, "q": text, "kind": kind, "dir": direction}
        if last is not None:
            query["node"] = last["node"]
            if last["record"] is not None:
                query["record"] = last["record"]
        return api(server, "search", **query)

    found = []
    last = None
    for _ in range(len(expected) + 1):
        last = search(last)
        found.append(last)
    names = [api(server, "call", trace=trace, thread=1, node=f["node"])["name"] for f in found]
    assert names[:-1] == expected and found[-1] == found[0]
    assert len({(f["node"], f["record"]) for f in found[:-1]}) == len(expected)
    assert search(found[0], -1) == found[len(expected) - 1]
    if len(expected) > 1:
        assert search(found[1], -1) == found[0]


def test_search_without_match(server: ViewServer, example: dict[str, Any]) -> None:
    assert api(server, "search", trace=example["trace"], thread=1, q="nothing-like-this", kind="value")["node"] is None
    assert api(server, "search", trace=example["trace"], thread=1, q="zzz", kind="name")["node"] is None


def test_timeline_and_locate(server: ViewServer, example: dict[str, Any]) -> None:
    trace = example["trace"]
    whole = api(server, "timeline", trace=trace, thread=1, width=1000)
    named = {whole["names"][str(b[4])]: b for b in whole["blocks"] if b[4] >= 0}
    assert {"app.main", "app.fail", "app.add"} <= set(named)
    assert named["app.fail"][5] == 1 and named["app.main"][1] == 0 and named["app.add"][1] == 1
    # Ten pixels for the whole trace: the short calls merge into one block.
    narrow = api(server, "timeline", trace=trace, thread=1, width=10)
    merged = [b for b in narrow["blocks"] if b[4] < 0]
    assert merged and sum(b[5] for b in merged) >= 5
    add_run = api(server, "children", trace=trace, thread=1, node=named["app.main"][0])["rows"][0]["node"]
    third_add = api(server, "children", trace=trace, thread=1, node=named["app.main"][0], run=add_run)["rows"][2]
    path = api(server, "locate", trace=trace, thread=1, node=third_add["node"])
    assert [(s["row"], s["count"], s["member"]) for s in path["steps"]] == [(0, 1, 0), (0, 3, 2)]


# ---------------------------------------------------------------------------
# What it refuses


@pytest.mark.parametrize(
    ("path", "token", "host", "status"),
    [
        ("", "", None, 403),  # no token
        ("api/traces", "", None, 403),
        ("api/traces", "not-the-token", None, 403),
        ("static/app.js", "x", None, 403),
        ("api/traces", None, "evil.example:80", 403),  # a rebound host name
        ("static/../server.py", None, None, 404),
        ("api/nothing", None, None, 404),
    ],
)
def test_requests_refused(server: ViewServer, path: str, token: str | None, host: str | None, status: int) -> None:
    code, body = request(server, path, token=token, host=host)
    assert code == status
    assert "error" in body


@pytest.mark.parametrize(
    ("trace", "status"),
    [
        ("../../../etc/passwd", 400),
        ("trc_../../db.sqlite3", 400),
        ("trc_01ARZ3NDEKTSV4RRFFQ69G5FA/", 400),
        ("trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 404),  # well formed, not in the index
    ],
)
def test_trace_ids_outside_the_index_refused(server: ViewServer, trace: str, status: int) -> None:
    from urllib.parse import quote

    code, body = request(server, f"api/trace?trace={quote(trace)}")
    assert code == status and "error" in body


def test_only_whole_ids_of_the_index(server: ViewServer, example: dict[str, Any]) -> None:
    """The API names traces by their whole id only: a beginning of an id
    (which the index also answers) or a near miss is refused."""
    trace = example["trace"]
    near = next(trace[:-1] + c for c in "XYZ" if trace[:-1] + c not in (trace, example["flushed"]))
    assert request(server, f"api/trace?trace={near}")[0] == 404
    assert request(server, f"api/trace?trace={trace[:-2]}")[0] == 400
    assert request(server, f"api/trace?trace={trace}")[0] == 200


def test_page_and_headers(server: ViewServer) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    connection.request("GET", f"/{server.token}/", headers={"Host": f"127.0.0.1:{server.port}"})
    response = connection.getresponse()
    body = response.read()
    assert response.status == 200 and b"static/app.js" in body
    assert "default-src 'none'" in response.getheader("Content-Security-Policy")
    assert server.httpd.server_address[0] == "127.0.0.1"
    with pytest.raises(ValueError):
        ViewServer(Path("x.sqlite3"), host="0.0.0.0")


def test_trace_list_newest_first_and_parts(server: ViewServer, example: dict[str, Any]) -> None:
    traces = api(server, "traces")["traces"]
    assert {t["id"] for t in traces} == {example["trace"], example["flushed"]}
    times = [t["time"] for t in traces]
    assert times == sorted(times, reverse=True)
    info = api(server, "trace", trace=example["trace"])
    assert [p["id"] for p in info["parts"]] == [example["flushed"]]
    assert api(server, "trace", trace=example["flushed"])["part_of"] == example["trace"]


def test_damaged_chunk_is_a_row(project: Path) -> None:
    """A chunk whose frames do not match their checksum is shown as a row in
    their place; the calls around it still are."""
    trace_id, data = tb.simple_trace()
    save(project, data, trace_id)
    info = db.get_trace(project / ".vemo/db.sqlite3", trace_id)
    raw = bytearray(info.path.read_bytes())
    spot = raw.index(b"app.add")
    raw[spot] ^= 0x20
    info.path.write_bytes(bytes(raw))
    view = ViewServer(project / ".vemo/db.sqlite3")
    view.start()
    try:
        read_whole(view, trace_id)
        rows = api(view, "children", trace=trace_id, thread=1, node=0)["rows"]
        kinds = [r["kind"] for r in rows]
        assert "damaged" in kinds
        assert any("damaged" in r["text"] for r in rows)
    finally:
        view.close()


def test_assignments_are_rows_under_their_call(project: Path) -> None:
    frame_id = tb.new_id("frm_")
    assign = {"path": "app.py:2", "co_name": "add", "qualname": "add", "event": "line", "frame_id": frame_id,
              "timestamp": 1000.5, "type": "frame", "assign": ["c", 3]}
    records = [tb.frame("call", frame_id, "app.add", path="app.py:1", locals_={"a": 1}, timestamp=1000.0), assign,
               tb.frame("return", frame_id, "app.add", path="app.py:3", arg=3, locals_={"a": 1}, timestamp=1001.0)]
    trace_id = tb.new_id()
    save(project, tb.build_container(trace_id, [(tb.thread(), records)], meta=tb.metadata(trace_id)), trace_id)
    view = ViewServer(project / ".vemo/db.sqlite3")
    view.start()
    try:
        read_whole(view, trace_id)
        (call,) = api(view, "children", trace=trace_id, thread=1, node=0)["rows"]
        assert call["name"] == "app.add" and call["text"] == "(a=1) -> 3"
        (row,) = api(view, "children", trace=trace_id, thread=1, node=call["node"])["rows"]
        assert (row["kind"], row["name"], row["text"]) == ("note", "assignment", "c = 3  (app.py:2)")
    finally:
        view.close()



# ---------------------------------------------------------------------------
# The command


def test_vemo_view_command(example: dict[str, Any]) -> None:
    """vemo view prints its address (with the trace asked for) and serves
    the page there until it is stopped."""
    import os
    import signal
    import subprocess
    import sys
    import urllib.request

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    process = subprocess.Popen(
        [sys.executable, "-m", "vemo", "view", example["trace"], "--no-browser"],
        cwd=example["project"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        # A suite started as a background job inherits SIGINT ignored; the
        # server is stopped the way a user stops it, with Ctrl-C.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert process.stdout is not None
        line = process.stdout.readline()
        assert line.startswith("vemo view: serving ") and line.rstrip().endswith("#trace=" + example["trace"])
        url = line.split(" at ", 1)[1].strip()
        assert url.startswith("http://127.0.0.1:")
        with urllib.request.urlopen(url.split("#")[0], timeout=30) as response:
            assert response.status == 200 and b"app.js" in response.read()
    finally:
        process.send_signal(signal.SIGINT)
        process.wait(timeout=30)
    assert process.returncode == 0


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["view", "trc_NOPE"], "no trace trc_NOPE"),
        (["view", "--port", "70000", "--no-browser"], "--port must be 0 to 65535"),
    ],
)
def test_vemo_view_errors(example: dict[str, Any], arguments: list[str], message: str) -> None:
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, "-m", "vemo", *arguments], cwd=example["project"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0 and message in result.stderr
