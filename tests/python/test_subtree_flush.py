"""Subtree flushing: once a thread has recorded `flush_subtree_mb`, its
largest run of finished calls is saved as a trace of its own and replaced
by a placeholder record naming that trace. Every flushed trace is a valid
trace of one thread under the parent's root id, every placeholder names
one of them, and every call is in exactly one trace."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import pytest

from vemo import _vemo, db, monitoring, profiling
from vemo.calltree import Note, build_call_tree
from vemo.trace import expand_flushed, read_trace

BOOKS_SITE = Path(__file__).parent / "books_site"
BACKENDS = pytest.mark.parametrize("backend", ["monitor", "profile"])
THRESHOLD_MB = 0.05
THRESHOLD = int(THRESHOLD_MB * 1024 * 1024)


def placeholders(trace: Any) -> list[dict[str, Any]]:
    return [frame for _thread, frame in trace.frames() if frame.get("type") == "subtree_flushed"]


def traces_of(db_path: Path, parent_id: str, *others: str) -> tuple[Any, dict[str, Any]]:
    """The parent trace and its flushed traces by id, as the index lists
    them (besides the traces `others`)."""
    infos = {info.id: info for info in db.list_traces(db_path)}
    assert infos[parent_id].root_trace_id == parent_id
    flushed = {}
    for trace_id, info in infos.items():
        if trace_id != parent_id and trace_id not in others:
            assert info.root_trace_id == parent_id
            flushed[trace_id] = read_trace(info.path)
    return read_trace(infos[parent_id].path), flushed


def check_flushed_traces(parent: Any, flushed: dict[str, Any]) -> None:
    """Each placeholder names one flushed trace, which holds exactly the
    bytes and the finished calls it says, on the parent's thread. (A run
    flushed later may hold placeholders of runs flushed before it.)"""
    [parent_thread] = parent.threads
    shown = [p for trace in (parent, *flushed.values()) for p in placeholders(trace)]
    assert sorted(p["flushed_trace_id"] for p in shown) == sorted(flushed)
    for placeholder in shown:
        assert list(placeholder) == ["type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes",
                                     "flushed_segment_count", "timestamp"]
        trace = flushed[placeholder["flushed_trace_id"]]
        assert trace.metadata["root_trace_id"] == parent.trace_id
        [thread] = trace.threads
        assert thread.thread_id == parent_thread.thread_id
        assert sum(len(raw) for raw in thread.raw_frames()) == placeholder["flushed_bytes"]
        roots = build_call_tree(thread.frames())
        assert len(roots) == placeholder["flushed_segment_count"]
        first_call = next(node for node in roots if not isinstance(node, Note))
        assert first_call.record["co_name"] == placeholder["co_name"] or isinstance(roots[0], Note)
        # Finished calls only: every call left in the same trace.
        assert all(node.leave is not None for node in roots if not isinstance(node, Note))


def calls_by_trace(traces: list[Any], co_name: str) -> Counter[str]:
    """Frame id of each call of `co_name` -> how many traces hold its
    call record, also checking that its return is in the same trace."""
    seen: Counter[str] = Counter()
    for trace in traces:
        events: dict[str, list[str]] = {}
        for _thread, frame in trace.frames():
            if frame.get("type") == "frame" and frame["co_name"] == co_name:
                events.setdefault(frame["frame_id"], []).append(frame["event"])
        for frame_id, kinds in events.items():
            assert kinds == ["call", "return"], (frame_id, kinds)
            seen[frame_id] += 1
    return seen


def run_vemo(project: Path, *args: str) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, "-m", "vemo", *args], cwd=project, env=env, capture_output=True,
                          text=True, timeout=120)


@BACKENDS
def test_django_requests_flushed_into_traces_of_their_own(project, backend):
    db_path = project / ".vemo" / "db.sqlite3"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    served = subprocess.run(
        [sys.executable, "serve.py", str(db_path), backend, "200", str(THRESHOLD_MB)],
        cwd=BOOKS_SITE, env=env, capture_output=True, text=True, timeout=300,
    )
    assert served.returncode == 0, served.stderr
    assert served.stderr == ""
    result = json.loads(served.stdout)
    assert result["statuses"] == [200]

    parent, flushed = traces_of(db_path, result["trace_id"])
    assert len(flushed) >= 5
    check_flushed_traces(parent, flushed)
    # What stays in the parent is bounded by the threshold.
    [parent_thread] = parent.threads
    assert sum(len(raw) for raw in parent_thread.raw_frames()) <= THRESHOLD
    # Each request's view ran once, and is in exactly one trace.
    everything = [parent, *flushed.values()]
    views = calls_by_trace(everything, "book_list")
    assert len(views) == 200 and set(views.values()) == {1}
    assert sum(calls_by_trace(everything, "shelf_line").values()) == 200 * 8
    requests = [f for t in everything for _th, f in t.frames() if f.get("type") == "django_request"]
    assert len(requests) == 200

    # A reader follows the placeholders back to every call of the thread.
    expanded = list(expand_flushed(parent_thread.frames(), db.get_trace(db_path, parent.trace_id).path))
    assert not [f for f in expanded if f.get("type") == "subtree_flushed"]
    assert sum(1 for f in expanded if f.get("co_name") == "book_list" and f.get("event") == "call") == 200
    assert all(node.leave is not None for node in build_call_tree(expanded) if not isinstance(node, Note))

    # `vemo show` prints each placeholder as a line naming its trace, which
    # `vemo show` then opens.
    shown = run_vemo(project, "show", parent.trace_id)
    assert shown.returncode == 0, shown.stderr
    links = [line.strip() for line in shown.stdout.splitlines() if "saved as trace" in line]
    assert links == [
        f"↪ {p['co_name']}: {p['flushed_segment_count']:,} call{'' if p['flushed_segment_count'] == 1 else 's'}"
        f" saved as trace {p['flushed_trace_id']} (vemo show {p['flushed_trace_id']})"
        for p in placeholders(parent)
    ]
    listed = run_vemo(project, "traces")
    assert sum(line.endswith(f"(part of {parent.trace_id})") for line in listed.stdout.splitlines()) == len(flushed)
    followed = run_vemo(project, "show", placeholders(parent)[0]["flushed_trace_id"])
    assert followed.returncode == 0, followed.stderr
    assert f"  part of trace {parent.trace_id}\n" in followed.stdout


def workload(requests: int) -> int:
    def leaf(n: int) -> list[int]:
        return [n] * 40

    def request(i: int) -> int:
        return sum(len(leaf(i + k)) for k in range(10))

    return sum(request(i) for i in range(requests))


def record(tmp_path: Path, backend: str, config: dict[str, Any], requests: int) -> str:
    db_path = tmp_path / "db.sqlite3"
    if backend == "monitor":
        tracer = _vemo.register_monitor(str(db_path), config, "tests", False, None)
        monitoring.start(tracer)
        try:
            workload(requests)
        finally:
            monitoring.stop(tracer, keep_armed=False)
    else:
        tracer = profiling.start(profiling.Profiler(config, db_path=db_path))
        try:
            workload(requests)
        finally:
            profiling.stop()
    tracer.save()
    return tracer.trace_id


@BACKENDS
@pytest.mark.parametrize("flush_subtree_mb", [False, 1])
def test_nothing_is_flushed_below_the_threshold_or_when_off(tmp_path, backend, flush_subtree_mb):
    parent_id = record(tmp_path, backend, {"flush_subtree_mb": flush_subtree_mb}, 50)
    [info] = db.list_traces(tmp_path / "db.sqlite3")
    assert info.id == parent_id
    trace = read_trace(info.path)
    assert not placeholders(trace)
    assert len(calls_by_trace([trace], "request")) == 50


@BACKENDS
def test_flushing_from_the_first_record_with_a_zero_threshold(tmp_path, backend):
    # Every call is flushed as soon as it returns: each `leaf`, then each
    # `request` holding their placeholders.
    parent_id = record(tmp_path, backend, {"flush_subtree_mb": 0}, 2)
    parent, flushed = traces_of(tmp_path / "db.sqlite3", parent_id)
    check_flushed_traces(parent, flushed)
    everything = [parent, *flushed.values()]
    assert len(calls_by_trace(everything, "request")) == 2 and len(calls_by_trace(everything, "leaf")) == 20
    assert not calls_by_trace([parent], "request") and not calls_by_trace([parent], "leaf")
    assert len(flushed) >= 22


@BACKENDS
def test_a_flush_that_cannot_be_saved_warns_once_and_keeps_the_frames(tmp_path, backend, monkeypatch, caplog):
    registered = db._save_trace_metadata

    def read_only(trace_id, **kwargs):
        if kwargs["ignore_errors"]:  # the parent's own save
            return registered(trace_id, **kwargs)
        raise PermissionError(13, "Permission denied", str(tmp_path / "raw"))

    monkeypatch.setattr(db, "_save_trace_metadata", read_only)
    with caplog.at_level(logging.WARNING, logger="vemo"):
        parent_id = record(tmp_path, backend, {"flush_subtree_mb": THRESHOLD_MB}, 200)
    warnings = [r.getMessage() for r in caplog.records if r.name == "vemo"]
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith("Vemo could not save a flushed subtree as trace trc_")
    assert "PermissionError" in warnings[0] and f"stay in trace {parent_id}" in warnings[0]

    [info] = db.list_traces(tmp_path / "db.sqlite3")
    trace = read_trace(info.path)
    assert info.id == parent_id and not placeholders(trace)
    assert len(calls_by_trace([trace], "request")) == 200
    # The refused trace's file is not left beside the parent's.
    assert sorted(p.name for p in (tmp_path / "raw").iterdir()) == [f"{parent_id}.vemo", f"{parent_id}.vemo.sums"]


@BACKENDS
@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("64", "flush_subtree_mb must be a non-negative number or false"),
        ([1], "flush_subtree_mb must be a non-negative number or false"),
        (-1, "flush_subtree_mb must be a non-negative number or false"),
        (True, "flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold"),
        (2.0**45, "flush_subtree_mb is too large for this platform"),
    ],
)
def test_a_flush_threshold_of_the_wrong_kind_is_refused(tmp_path, backend, value, message):
    config = {"flush_subtree_mb": value}
    with pytest.raises(ValueError) as raised:
        if backend == "monitor":
            _vemo.register_monitor(str(tmp_path / "db.sqlite3"), config, "tests", False, None)
        else:
            try:
                profiling.start(profiling.Profiler(config, db_path=tmp_path / "db.sqlite3"))
            finally:
                profiling.stop()
    assert str(raised.value) == message


def test_the_viewer_links_each_placeholder_to_its_trace(project):
    from test_view import api, read_whole

    from vemo.view import ViewServer

    parent_id = record(project / ".vemo", "monitor", {"flush_subtree_mb": THRESHOLD_MB}, 60)
    parent, flushed = traces_of(project / ".vemo" / "db.sqlite3", parent_id)
    view = ViewServer(project / ".vemo" / "db.sqlite3")
    view.start()
    try:
        read_whole(view, parent_id)
        assert sorted(p["id"] for p in api(view, "trace", trace=parent_id)["parts"]) == sorted(flushed)
        [thread] = parent.threads
        [workload_row] = api(view, "children", trace=parent_id, thread=thread.token, node=0)["rows"]
        rows = api(view, "children", trace=parent_id, thread=thread.token, node=workload_row["node"])["rows"]
        shown = [(r["flushed_trace_id"], r["available"], r["text"]) for r in rows if r["kind"] == "flushed"]
        assert shown == [
            (p["flushed_trace_id"], True, f"{p['flushed_segment_count']} call(s) saved as trace {p['flushed_trace_id']}")
            for p in placeholders(parent)
        ]
        assert api(view, "trace", trace=shown[0][0])["part_of"] == parent_id
    finally:
        view.close()


FORKED = """
import os, sys
from vemo import _vemo, monitoring

def leaf(n):
    return [n] * 40

def work(tag):
    return [len(leaf(i)) for i in range(3)]

monitor = _vemo.register_monitor(sys.argv[1], {"flush_subtree_mb": 0}, "tests", False, None)
monitoring.start(monitor)
work("before")
pid = os.fork()
if pid == 0:
    _vemo._reset_thread_hooks_after_fork()
    work("child")
    monitoring.stop(monitor, keep_armed=False)
    monitor.save()
    print(monitor.trace_id, flush=True)
    os._exit(0)
os.waitpid(pid, 0)
work("parent")
monitoring.stop(monitor, keep_armed=False)
monitor.save()
print(monitor.trace_id, flush=True)
"""


def test_a_forked_child_flushes_nothing_under_its_parents_trace(tmp_path):
    # Until its first save gives it a trace of its own, a child records
    # under its parent's trace id: what it flushed then would claim to be
    # part of the parent's trace.
    db_path = tmp_path / "db.sqlite3"
    (tmp_path / "forked.py").write_text(FORKED)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    ran = subprocess.run([sys.executable, "forked.py", str(db_path)], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    child_id, parent_id = ran.stdout.split()
    infos = {info.id: info for info in db.list_traces(db_path)}
    assert infos[child_id].root_trace_id == child_id
    parent, flushed = traces_of(db_path, parent_id, child_id)
    child = read_trace(infos[child_id].path)
    # The child's trace holds its own calls whole, and only the parent's
    # placeholders of before the fork.
    tags = [f["locals"]["tag"] for _t, f in child.frames() if f.get("co_name") == "work" and f.get("event") == "call"]
    assert tags == ["child"]
    before_fork = {p["flushed_trace_id"] for p in placeholders(child)}
    assert before_fork and before_fork <= set(flushed)
    check_flushed_traces(parent, flushed)


HANDLERS = """\
def measure(text, i):
    return len(text) + i

def prepare(text, n):
    return [measure(text, i) for i in range(n)]

def handle(text, n):
    return [measure(text, i) for i in range(n)]
"""


@BACKENDS
def test_flushing_under_an_open_trace_point_with_shared_values(tmp_path, backend):
    # `prepare` is flushed while the trace point `handle` runs: the frames
    # before the trace point's start leave the store, so its start must move
    # with them. From its third sighting the large text is a reference into
    # the value table, which every trace cut from the thread must carry.
    namespace: dict[str, Any] = {}
    exec(compile(HANDLERS, "/srv/app/handlers.py", "exec"), namespace)
    text = "y" * 10_000

    def run(db_path: Path, config: dict[str, Any]) -> str:
        with monitoring.enabled(config, db_path=db_path, backend=backend) as tracer:
            namespace["prepare"](text, 120)
            namespace["handle"](text, 60)
            return tracer.trace_id

    # Without flushing: how many bytes `prepare` takes in the thread's store.
    plain_db = tmp_path / "plain.sqlite3"
    plain = read_trace(db.get_trace(plain_db, run(plain_db, {"trace_points": {"on_return": ["handle"]}})).path)
    [thread] = plain.threads
    events = [(frame.get("co_name"), frame.get("event")) for frame in thread.frames()]
    sizes = [len(raw) for raw in thread.raw_frames()]
    prepare_bytes = sum(sizes[events.index(("prepare", "call")):events.index(("prepare", "return")) + 1])

    db_path = tmp_path / "db.sqlite3"
    threshold_mb = prepare_bytes * 1.25 / (1024 * 1024)
    parent_id = run(db_path, {"flush_subtree_mb": threshold_mb, "trace_points": {"on_return": ["handle"]}})
    infos = db.list_traces(db_path)
    assert all(info.root_trace_id == parent_id for info in infos)
    cut = [info for info in infos if info.name == "handle"]
    assert len(cut) == 1
    flushed_ids = {p["flushed_trace_id"] for info in infos for p in placeholders(read_trace(info.path))}
    assert flushed_ids, "prepare was not flushed"

    def calls(info: Any) -> list[tuple[str, str]]:
        [thread] = read_trace(info.path).threads
        frames = list(expand_flushed(thread.frames(), info.path))
        assert all(f["locals"]["text"] == text for f in frames if f.get("co_name") == "measure")
        return [(f["co_name"], f["event"]) for f in frames if f.get("type") == "frame" and f["co_name"] != "<listcomp>"]

    # The trace point's trace runs from its call to its return.
    point = calls(cut[0])
    assert point[0] == ("handle", "call") and point[-1] == ("handle", "return")
    assert point.count(("measure", "call")) == 60
    # The parent, placeholders followed, still holds every call.
    [parent] = [info for info in infos if info.id == parent_id]
    everything = calls(parent)
    assert everything.count(("measure", "call")) == 180
    assert everything.count(("prepare", "return")) == 1 and everything.count(("handle", "return")) == 1
