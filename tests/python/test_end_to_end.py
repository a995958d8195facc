"""Recording real programs end to end: `vemo run` in a project directory, the
monitor's save() and build_trace(), the container files and the index."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_db import integrity, unprivileged_prefix
from vemo import _vemo, db, monitoring
from vemo.paths import container_path, raw_dir
from vemo.trace import read_trace

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "bookshop.py"
TRACE_ID = re.compile(r"trc_[0-9A-HJKMNP-TV-Z]{26}")


def vemo(project, *args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", *args], cwd=project, env=env, capture_output=True, text=True, timeout=120
    )


def saved_trace_id(result):
    found = re.search(r"^vemo: saved trace (\S+) \([\d,]+ calls?, \d+ threads?, [^)]+\); see it with: vemo show \1$", result.stderr, re.M)
    assert found, result.stderr
    return found.group(1)


def test_record_list_show_through_the_command_line(project):
    (project / ".vemo" / "config.toml").write_text("max_value_mb = 2\nlightweight_repr = true\n")
    result = vemo(project, "run", "--name", "bookshop demo", str(EXAMPLE), "--quick")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "order 1: 19.98 packed"
    trace_id = saved_trace_id(result)
    assert TRACE_ID.fullmatch(trace_id)

    db_path = project / ".vemo" / "db.sqlite3"
    info = db.get_trace(db_path, trace_id)
    assert (info.name, info.source, info.command_line) == ("bookshop demo", "vemo run", (str(EXAMPLE), "--quick"))
    assert info.path == container_path(db_path, trace_id) and info.size == info.path.stat().st_size
    # The file checks out whole (CRCs, index, footer) and says what it is.
    trace = read_trace(info.path)
    metadata = trace.metadata
    assert (trace.trace_id, metadata["trace_id"], metadata["root_trace_id"]) == (trace_id,) * 3
    assert metadata["trace_name"] == "bookshop demo"
    assert metadata["command_line_args"] == [str(EXAMPLE), "--quick"]
    config = metadata["meta"]["config"]
    assert (config["max_value_mb"], config["use_monitoring"], config["native_recorder"]) == (2, True, True)
    assert metadata["meta"]["source"] == "vemo run"
    assert sorted(p.name for p in raw_dir(db_path).iterdir()) == [f"{trace_id}.vemo", f"{trace_id}.vemo.sums"]

    listed = vemo(project, "traces")
    assert listed.returncode == 0, listed.stderr
    [row] = [line for line in listed.stdout.splitlines() if line.startswith(trace_id)]
    assert "vemo run" in row and row.endswith("bookshop demo")

    shown = vemo(project, "show", trace_id[:12])
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"Trace {trace_id}  bookshop demo\n")
    assert "command: " + str(EXAMPLE) + " --quick" in shown.stdout


# A workload whose calls tell the two recordings apart.
def workload(tag):
    def leaf(n):
        return n * 2

    return [leaf(tag * 10 + i) for i in range(3)]


def record(monitor, fn):
    monitoring.start(monitor)
    try:
        fn()
    finally:
        monitoring.stop(monitor, keep_armed=False)


def leaf_arguments(trace):
    return [
        frame["arg"]
        for _thread, frame in trace.frames()
        if frame.get("event") == "return" and frame.get("qualname", "").endswith("leaf")
    ]


def test_build_trace_twice_keeps_the_trace_id_and_hands_over_the_frames(tmp_path):
    monitor = _vemo.register_monitor(str(tmp_path / "db.sqlite3"), {}, "tests", False, None)
    trace_id = monitor.trace_id
    record(monitor, lambda: workload(1))
    first = read_trace(monitor.build_trace())
    record(monitor, lambda: workload(2))
    second = read_trace(monitor.build_trace())
    assert first.trace_id == second.trace_id == monitor.trace_id == trace_id
    assert first.metadata["trace_id"] == second.metadata["trace_id"] == trace_id
    assert not (tmp_path / "raw").exists() or not any((tmp_path / "raw").iterdir())
    assert not db.list_traces(tmp_path / "db.sqlite3")


def test_second_build_trace_holds_only_later_frames(tmp_path):
    monitor = _vemo.register_monitor(str(tmp_path / "db.sqlite3"), {}, "tests", False, None)
    record(monitor, lambda: workload(1))
    first = read_trace(monitor.build_trace())
    record(monitor, lambda: workload(2))
    second = read_trace(monitor.build_trace())
    assert leaf_arguments(first) == [20, 22, 24]
    assert leaf_arguments(second) == [40, 42, 44]


def test_saved_file_reads_back_like_build_trace_of_the_same_run(tmp_path):
    # The child of a fork holds the same recorded stores: it builds the
    # container in memory while the parent streams it to its file.
    db_path = tmp_path / "db.sqlite3"
    monitor = _vemo.register_monitor(str(db_path), {}, "tests", False, "same run")
    record(monitor, lambda: workload(3))
    built_path = tmp_path / "built.vemo"
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            _vemo._reset_thread_hooks_after_fork()
            built_path.write_bytes(monitor.build_trace())
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    monitor.save()
    saved = read_trace(container_path(db_path, monitor.trace_id))
    built = read_trace(built_path)
    assert saved.trace_id == monitor.trace_id and built.trace_id != saved.trace_id
    assert [(t.token, t.info, list(t.frames())) for t in saved.threads] == [
        (t.token, t.info, list(t.frames())) for t in built.threads
    ]
    assert (saved.metadata["trace_name"], built.metadata["trace_name"]) == ("same run", "same run")
    assert [i.id for i in db.list_traces(db_path)] == [monitor.trace_id]


FORKED_SAVE = textwrap.dedent(
    """
    import os, sys
    from vemo import _vemo, monitoring

    db_path = sys.argv[1]
    monitor = _vemo.register_monitor(db_path, {}, "tests", False, None)
    parent_id = monitor.trace_id
    monitoring.start(monitor)
    sum(range(10))
    monitoring.stop(monitor, keep_armed=False)
    pid = os.fork()
    if pid == 0:
        _vemo._reset_thread_hooks_after_fork()
        monitor.save()
        print("child", monitor.trace_id, monitor.root_trace_id, flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
    monitor.save()
    print("parent", parent_id, monitor.trace_id, flush=True)
    """
)


def test_save_in_a_forked_child_uses_a_new_trace_id(tmp_path):
    db_path = tmp_path / "db.sqlite3"
    result = subprocess.run(
        [sys.executable, "-c", FORKED_SAVE, str(db_path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    child_id, child_root = lines["child"].split()
    parent_id, parent_after = lines["parent"].split()
    assert child_id == child_root and TRACE_ID.fullmatch(child_id)
    assert child_id != parent_id == parent_after
    assert sorted(i.id for i in db.list_traces(db_path)) == sorted([child_id, parent_id])
    for trace_id in (child_id, parent_id):
        assert read_trace(container_path(db_path, trace_id)).metadata["root_trace_id"] == trace_id


NESTED = textwrap.dedent(
    """
    import vemo

    def inner(x):
        return x + 1

    def outer():
        with vemo.enabled(name="ignored") as first:
            with vemo.enabled() as second:
                assert second is first
                inner(1)
            inner(2)  # still recorded: the outer block goes on
        return first.trace_id

    if __name__ == "__main__":
        print(outer())
        inner(3)
    """
)


def test_nested_recordings_join_the_running_one(project):
    # In a plain run the outer block saves one trace; under `vemo run` both
    # blocks join the run's recording, saved once at the end.
    (project / "nested.py").write_text(NESTED)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    db_path = project / ".vemo" / "db.sqlite3"
    plain = subprocess.run([sys.executable, "nested.py"], cwd=project, env=env, capture_output=True, text=True)
    assert plain.returncode == 0, plain.stderr
    [info] = db.list_traces(db_path)
    assert info.id == plain.stdout.strip() and info.name == "ignored"
    assert leaf_like(read_trace(info.path), "inner") == [2, 3]

    run = vemo(project, "run", "--name", "whole run", "nested.py")
    assert run.returncode == 0, run.stderr
    trace_id = saved_trace_id(run)
    assert run.stdout.strip() == trace_id and len(db.list_traces(db_path)) == 2
    whole = read_trace(container_path(db_path, trace_id))
    assert whole.metadata["trace_name"] == "whole run"
    assert leaf_like(whole, "inner") == [2, 3, 4]


def leaf_like(trace, name):
    return [f["arg"] for _thread, f in trace.frames() if f["event"] == "return" and f["co_name"] == name]


def test_read_only_raw_directory_warns_and_loses_nothing_else(project):
    db_path = project / ".vemo" / "db.sqlite3"
    first = vemo(project, "run", str(EXAMPLE))
    kept = saved_trace_id(first)
    kept_bytes = container_path(db_path, kept).read_bytes()
    raw = raw_dir(db_path)
    raw.chmod(0o555)
    try:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        result = subprocess.run(
            [*unprivileged_prefix(), sys.executable, "-m", "vemo", "run", str(EXAMPLE)],
            cwd=project, env=env, capture_output=True, text=True, timeout=120,
        )
    finally:
        raw.chmod(0o755)
    # The program ran to its end; the trace that could not be written is
    # named in one warning, and nothing claims it was saved.
    assert result.returncode == 0, result.stderr
    assert result.stdout == first.stdout
    assert re.search(r"Failed to save trace trc_\w{26} to file: \w+Error: .*Permission denied", result.stderr)
    assert "saved trace" not in result.stderr
    assert [i.id for i in db.list_traces(db_path)] == [kept]
    assert container_path(db_path, kept).read_bytes() == kept_bytes
    assert sorted(p.name for p in raw.iterdir()) == [f"{kept}.vemo", f"{kept}.vemo.sums"]
    assert integrity(db_path) == "ok"


def test_two_processes_saving_into_one_database_are_both_indexed(project):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    processes = [
        subprocess.Popen(
            [sys.executable, "-m", "vemo", "run", str(EXAMPLE)],
            cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for _ in range(2)
    ]
    ids = []
    for process in processes:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        ids.append(saved_trace_id(subprocess.CompletedProcess([], 0, out, err)))
    db_path = project / ".vemo" / "db.sqlite3"
    assert sorted(i.id for i in db.list_traces(db_path)) == sorted(ids) and len(set(ids)) == 2
    for trace_id in ids:
        read_trace(container_path(db_path, trace_id))
    assert integrity(db_path) == "ok"
