"""vemo export: the Trace Event Format for Perfetto and chrome://tracing, and
JSON lines for jq, from a real recording and from hand-built traces."""

import json
import os
import subprocess
import sys
from pathlib import Path

import msgpack

import tracebuild as tb
from vemo import db
from vemo.trace import read_trace

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "bookshop.py"


def vemo(project, *args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", *args], cwd=project, env=env, capture_output=True, text=True, timeout=120
    )


def check_chrome(events, trace):
    """Every entering record is one complete event of its thread; a
    thread's events come in the order the calls began and nest."""
    calls = [e for e in events if e["ph"] == "X"]
    tids = {t.token: (t.info or {}).get("native_id", t.token) for t in trace.threads}
    for thread in trace.threads:
        mine = [e for e in calls if e["tid"] == tids[thread.token]]
        entered = [f for f in thread.frames() if f.get("type") == "frame" and f["event"] in ("call", "resume", "throw")]
        begun = [e for e in mine if not e["args"].get("entered before recording")]
        assert len(begun) == len(entered)
        assert [e["args"].get("location") for e in begun] == [
            f["path"][:-1] + "1" if f["co_name"] == "<module>" and f["path"].endswith(":0") else f["path"]
            for f in entered
        ]
        stamps = [e["ts"] for e in mine]
        assert stamps == sorted(stamps)
        open_ = []
        for event in mine:
            assert event["dur"] >= 0
            while open_ and open_[-1]["ts"] + open_[-1]["dur"] < event["ts"] + 0.002:
                open_.pop()
            if open_:
                outer = open_[-1]
                assert outer["ts"] <= event["ts"] and event["ts"] + event["dur"] <= outer["ts"] + outer["dur"] + 0.002
            open_.append(event)
    return calls


def test_export_a_recorded_program(project):
    result = vemo(project, "run", str(EXAMPLE))
    assert result.returncode == 0, result.stderr
    [info] = db.list_traces(project / ".vemo/db.sqlite3")
    trace = read_trace(info.path)

    chrome = vemo(project, "export", "--format", "chrome", "-o", "trace.json")
    assert chrome.returncode == 0 and chrome.stdout == "", chrome.stderr
    document = json.loads((project / "trace.json").read_text())
    assert document["otherData"]["trace_id"] == info.id
    calls = check_chrome(document["traceEvents"], trace)
    names = {e["name"] for e in calls}
    assert any(name.startswith("class ") for name in names)
    raised = [e for e in calls if "exception" in e["args"]]
    assert raised and all(e["cat"] == "call,exception" for e in raised)
    assert any("return" in e["args"] and e["args"].get("location") for e in calls)
    thread_names = {e["args"]["name"] for e in document["traceEvents"] if e["name"] == "thread_name"}
    assert len(thread_names) == len(trace.threads) >= 2

    lines = vemo(project, "export", info.id[:12], "--format", "jsonl").stdout.splitlines()
    objects = [json.loads(line) for line in lines]
    assert objects[0]["type"] == "metadata" and objects[0]["trace_id"] == info.id
    frames = [(o["thread"], o["frame_id"], o["event"]) for o in objects if o.get("type") == "frame"]
    assert frames == [
        (t.thread_id, f["frame_id"], f["event"]) for t, f in trace.frames() if f.get("type") == "frame"
    ]
    assert [o["thread"] for o in objects if o["type"] == "thread"] == [t.thread_id for t in trace.threads]


def test_chrome_export_of_unfinished_generator_and_unrecorded_calls(project):
    trace_id = tb.new_id()
    outer, gen, inner, late = (tb.new_id("frm_") for _ in range(4))
    records = [
        tb.frame("call", inner, "m.inner", locals_={"x": [1, 2]}, timestamp=10.0),
        tb.frame("return", inner, "m.inner", arg=msgpack.ExtType(6, msgpack.packb([1, 2])), timestamp=10.1),
        # A frame entered before recording started: only its leaving.
        tb.frame("return", outer, "m.outer", arg=msgpack.ExtType(4, (2**80).to_bytes(11, "big", signed=True)),
                 timestamp=10.5),
        tb.frame("call", gen, "m.gen", locals_={}, timestamp=11.0),
        tb.frame("yield", gen, "m.gen", arg=1, timestamp=11.1),
        tb.frame("resume", gen, "m.gen", timestamp=11.2),
        {"type": "start_test", "frame_id": late, "timestamp": 11.25, "user_code_call_site": None,
         "test_name": "t", "test_id": "t.py::t"},
        tb.frame("call", late, "m.still_running", locals_={"b": b"\x00"}, timestamp=11.3),
    ]
    save_path = project / ".vemo/raw"
    data = tb.build_container(trace_id, [(tb.thread(), records)], meta=tb.metadata(trace_id, timestamp=9.0))
    db.save_v3_trace_chunks(trace_id, (data,), db_path=project / ".vemo/db.sqlite3", ignore_errors=False, timeout=5)
    result = vemo(project, "export", trace_id)
    assert result.returncode == 0, result.stderr
    events = json.loads(result.stdout)["traceEvents"]
    calls = check_chrome(events, read_trace(save_path / f"{trace_id}.vemo"))
    by_name = {e["name"]: e for e in calls}
    assert by_name["m.outer"]["args"]["return"] == str(2**80) and by_name["m.outer"]["ts"] == 1e6
    assert by_name["m.outer"]["dur"] == 500000.0
    assert by_name["m.inner"]["args"] == {"x": "[1, 2]", "location": "app.py:1", "return": "(1, 2)"}
    assert by_name["m.gen"]["args"]["yield"] == "1" and "m.gen (resumed)" in by_name
    assert by_name["m.still_running"]["dur"] == 0
    [instant] = [e for e in events if e["ph"] == "i"]
    assert instant["name"] == "start_test t.py::t" and instant["ts"] == 2250000.0
