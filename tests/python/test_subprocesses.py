"""Child processes of a recorded program: forks and multiprocessing workers
get traces of their own, linked to the parent's, with the option on; with it
off they are not recorded, and that is said once."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from vemo import db
from vemo.trace import read_trace

FORKING = textwrap.dedent(
    """
    import json, os, sys

    def before_fork(n):
        return n

    def child_work(n):
        return n + 1

    def parent_work(n):
        return n * 2

    def fork_once(how):
        pid = os.fork()
        if pid == 0:
            child_work(os.getpid())
            if how == "os_exit":
                os._exit(0)
            return None
        os.waitpid(pid, 0)
        return pid

    before_fork(1)
    children = []
    for _ in range(2):
        pid = fork_once(sys.argv[1])
        if pid is None:  # the child, which returned
            break
        children.append(pid)
    else:
        parent_work(3)
        print(json.dumps({"parent": os.getpid(), "children": children}))
    """
)

WORKERS = textwrap.dedent(
    """
    import json, multiprocessing, os, sys, threading

    def square(x):
        return x * x

    def job(tag):
        return square(len(tag))

    def wait_forever(ready, tag):
        ready.set()
        threading.Event().wait()

    def main(method):
        ctx = multiprocessing.get_context(method)
        with ctx.Pool(2) as pool:  # leaving it terminates the workers (SIGTERM)
            squares = pool.map(square, [1, 2, 3])
        done = ctx.Process(target=job, args=("abcd",))
        done.start()
        done.join()
        ready = ctx.Event()
        stuck = ctx.Process(target=wait_forever, args=(ready, "stuck"))
        stuck.start()
        ready.wait(60)
        stuck.terminate()
        stuck.join()
        return {"parent": os.getpid(), "squares": squares, "exitcodes": [done.exitcode, stuck.exitcode]}

    if __name__ == "__main__":
        print(json.dumps(main(sys.argv[1])))
    """
)

UNRECORDED = "child processes of the recorded program are not recorded"


def run_vemo(project, *args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", *args], cwd=project, env=env, capture_output=True, text=True, timeout=180
    )


def traces_of(project):
    """Each indexed trace with its container, by id."""
    found = {}
    for info in db.list_traces(project / ".vemo" / "db.sqlite3"):
        found[info.id] = (info, read_trace(info.path))
    return found


def calls(trace, name):
    """The arguments of each call of ``name``."""
    return [f["locals"] for _thread, f in trace.frames() if f["event"] == "call" and f["co_name"] == name]


def split(found, parent_pid):
    [parent] = [trace_id for trace_id, (info, _trace) in found.items() if info.pid == parent_pid]
    children = {trace_id: item for trace_id, item in found.items() if trace_id != parent}
    return parent, children


def check_child(info, trace, parent_id, parent_pid):
    """A child's trace names its own process and links to the parent's."""
    environment = trace.metadata["meta"]["environment"]
    assert info.parent_trace_id == parent_id == environment["parent_trace_id"]
    assert environment["pid"] == str(info.pid) and environment["parent_pid"] == str(parent_pid)
    assert info.pid != parent_pid and info.id != parent_id
    assert trace.metadata["root_trace_id"] == info.id
    # (A worker that ran none of the program's code recorded no thread.)
    assert {thread.info["native_id"] for thread in trace.threads} <= {info.pid}
    assert {thread.info["thread_id"] for thread in trace.threads} <= {f"native_{info.pid}"}


@pytest.mark.parametrize("how", ["return", "os_exit"])
def test_forked_children_get_linked_traces_of_their_own(project, how):
    (project / "forking.py").write_text(FORKING)
    result = run_vemo(project, "run", "--subprocesses", "--name", "forks", "forking.py", how)
    assert result.returncode == 0, result.stderr
    assert UNRECORDED not in result.stderr
    out = json.loads(result.stdout.splitlines()[-1])
    found = traces_of(project)
    parent_id, children = split(found, out["parent"])
    parent_info, parent = found[parent_id]
    assert parent_info.parent_trace_id is None and "parent_trace_id" not in parent.metadata["meta"]["environment"]
    assert calls(parent, "before_fork") == [{"n": 1}] and calls(parent, "parent_work") == [{"n": 3}]
    assert calls(parent, "child_work") == []

    assert sorted(info.pid for info, _trace in children.values()) == sorted(out["children"])
    for info, trace in children.values():
        check_child(info, trace, parent_id, out["parent"])
        assert info.name == "forks"
        # Only what the child did after the fork: the parent's frames stay
        # in the parent's trace.
        assert calls(trace, "child_work") == [{"n": info.pid}]
        assert calls(trace, "before_fork") == calls(trace, "parent_work") == []

    listed = run_vemo(project, "traces")
    assert listed.returncode == 0, listed.stderr
    for info, _trace in children.values():
        [row] = [line for line in listed.stdout.splitlines() if line.startswith(info.id)]
        assert row.endswith(f"forks (process {info.pid}, child of {parent_id})")
    shown = run_vemo(project, "show", next(iter(children)))
    assert f"started by the process of trace {parent_id}" in shown.stdout


@pytest.mark.parametrize("how", ["return", "os_exit"])
def test_forked_children_without_the_option_are_not_recorded_and_that_is_said_once(project, how):
    (project / "forking.py").write_text(FORKING)
    result = run_vemo(project, "run", "forking.py", how)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.splitlines()[-1])
    warnings = [line for line in result.stderr.splitlines() if UNRECORDED in line]
    assert len(warnings) == 1 and "--subprocesses" in warnings[0] and "subprocesses = true" in warnings[0]
    [(info, trace)] = traces_of(project).values()
    assert info.pid == out["parent"] and info.parent_trace_id is None
    assert calls(trace, "parent_work") == [{"n": 3}] and calls(trace, "child_work") == []


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_multiprocessing_workers_get_linked_traces(project, method):
    (project / "workers.py").write_text(WORKERS)
    if method == "spawn":  # the configuration's key instead of the option
        (project / ".vemo" / "config.toml").write_text("subprocesses = true\n")
        result = run_vemo(project, "run", "workers.py", method)
    else:
        result = run_vemo(project, "run", "--subprocesses", "workers.py", method)
    assert result.returncode == 0, result.stderr
    assert UNRECORDED not in result.stderr and "not recorded" not in result.stderr
    out = json.loads(result.stdout.splitlines()[-1])
    assert out["squares"] == [1, 4, 9]
    # The stuck one ends by SIGTERM as without Vemo (128 + 15 when the
    # signal found its main thread blocking in C and Vemo ended it).
    assert out["exitcodes"][0] == 0 and out["exitcodes"][1] in (-signal.SIGTERM, 128 + signal.SIGTERM)

    found = traces_of(project)
    parent_id, children = split(found, out["parent"])
    _info, parent = found[parent_id]
    assert calls(parent, "main") == [{"method": method}]
    assert calls(parent, "square") == calls(parent, "job") == []
    for info, trace in children.values():
        check_child(info, trace, parent_id, out["parent"])
    # Every task is in the trace of the worker that ran it, the pool's
    # workers ended by Pool.terminate included, and so is the process ended
    # while it waited.
    squared = sorted(arg["x"] for _i, trace in children.values() for arg in calls(trace, "square"))
    assert squared == [1, 2, 3, 4]
    assert [arg for _i, trace in children.values() for arg in calls(trace, "job")] == [{"tag": "abcd"}]
    assert [arg["tag"] for _i, trace in children.values() for arg in calls(trace, "wait_forever")] == ["stuck"]
    assert len({info.pid for info, _trace in children.values()}) == len(children)
    assert f"vemo: saved {len(children)} trace(s) of child processes of {parent_id}" in result.stderr


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_without_the_option_is_said_once(project, method):
    (project / "workers.py").write_text(WORKERS)
    result = run_vemo(project, "run", "workers.py", method)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.splitlines()[-1])
    assert out["squares"] == [1, 4, 9] and out["exitcodes"] == [0, -signal.SIGTERM]
    assert len([line for line in result.stderr.splitlines() if UNRECORDED in line]) == 1
    [(info, trace)] = traces_of(project).values()
    assert info.pid == out["parent"] and calls(trace, "main") == [{"method": method}]


def test_an_index_of_the_previous_version_is_read_and_extended(tmp_path):
    db_path = tmp_path / "db.sqlite3"
    connection = sqlite3.connect(db_path)
    connection.executescript(
        """
        CREATE TABLE traces (
            id TEXT PRIMARY KEY, root_trace_id TEXT, name TEXT, created_at REAL NOT NULL,
            size INTEGER NOT NULL, source TEXT, path TEXT NOT NULL, version TEXT, commit_sha TEXT,
            thread_id TEXT, command_line TEXT, indexed_at REAL NOT NULL
        );
        PRAGMA user_version = 1;
        """
    )
    old_id = "trc_" + "0" * 26
    connection.execute(
        "INSERT INTO traces VALUES (?, ?, 'old', 1.0, 10, 'vemo run', 'raw/x.vemo', '0', NULL, 'native_1', '[]', 1.0)",
        (old_id, old_id),
    )
    connection.commit()
    connection.close()
    [old] = db.list_traces(db_path)
    assert (old.id, old.name, old.pid, old.parent_trace_id) == (old_id, "old", None, None)

    from vemo import _vemo

    monitor = _vemo.register_monitor(str(db_path), {}, "tests", False, "new")
    monitor.save()
    listed = {info.id: info for info in db.list_traces(db_path)}
    assert listed[old_id].name == "old" and listed[monitor.trace_id].pid == os.getpid()
    assert sqlite3.connect(db_path).execute("PRAGMA user_version").fetchone()[0] == db.SCHEMA_VERSION


ENABLED = textwrap.dedent(
    """
    import json, os, sys
    import vemo

    def child_work(n):
        return n

    def parent_work(n):
        return n

    def fork_and_wait(then):
        pid = os.fork()
        if pid == 0:
            then()
            os._exit(0)
        os.waitpid(pid, 0)
        return pid

    pids = {"parent": os.getpid()}
    with vemo.enabled(db_path=sys.argv[1], subprocesses=sys.argv[2] == "on") as monitor:
        # A child that forks a grandchild.
        pids["child"] = fork_and_wait(lambda: child_work(fork_and_wait(lambda: child_work(os.getpid()))))
        parent_work(3)
    pids["trace"] = monitor.trace_id
    import multiprocessing.spawn  # imported as usual, whatever Vemo waited for
    pids["loader"] = type(multiprocessing.spawn.__spec__.loader).__name__
    pids["finders"] = [type(f).__module__ for f in sys.meta_path if type(f).__module__.startswith("vemo")]
    print(json.dumps(pids))
    """
)


@pytest.mark.parametrize("option", ["on", "off"])
def test_enabled_block_follows_forks_down_to_grandchildren(tmp_path, option):
    db_path = tmp_path / "db.sqlite3"
    (tmp_path / "enabled.py").write_text(ENABLED)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run(
        [sys.executable, "enabled.py", str(db_path), option],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert (out["loader"], out["finders"]) == ("SourceFileLoader", [])
    found = {info.pid: (info, read_trace(info.path)) for info in db.list_traces(db_path)}
    parent_info, parent = found.pop(out["parent"])
    assert parent_info.id == out["trace"] and calls(parent, "parent_work") == [{"n": 3}]
    assert calls(parent, "child_work") == []
    if option == "off":
        assert not found
        assert len([line for line in result.stderr.splitlines() if UNRECORDED in line]) == 1
        return
    assert UNRECORDED not in result.stderr
    child_info, child = found.pop(out["child"])
    [(grandchild_info, grandchild)] = found.values()
    check_child(child_info, child, out["trace"], out["parent"])
    check_child(grandchild_info, grandchild, child_info.id, child_info.pid)
    assert calls(child, "child_work") == [{"n": grandchild_info.pid}]
    assert calls(grandchild, "child_work") == [{"n": grandchild_info.pid}]


def test_a_run_ending_in_os_exit_is_saved(project):
    (project / "quits.py").write_text(
        "import os\n\ndef last_words(n):\n    return n\n\nlast_words(7)\nos._exit(3)\nlast_words(8)\n"
    )
    result = run_vemo(project, "run", "quits.py")
    assert result.returncode == 3, result.stderr
    [(info, trace)] = traces_of(project).values()
    assert f"vemo: saved trace {info.id}; see it with: vemo show {info.id}" in result.stderr
    assert calls(trace, "last_words") == [{"n": 7}]


TERMINATED_AT_ONCE = textwrap.dedent(
    """
    import json, os, signal, time

    codes = []
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            time.sleep(30)
            os._exit(0)
        os.kill(pid, signal.SIGTERM)  # before the child has settled
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    print(json.dumps(codes))
    """
)


@pytest.mark.parametrize("option", [[], ["--subprocesses"]])
def test_a_child_terminated_right_after_the_fork_ends_by_the_signal(project, option):
    # The child inherits Vemo's Python-level SIGTERM handler; a signal that
    # reached it before its interpreter settled after the fork was dropped,
    # and the child lived on (waited for in vain by Pool.terminate).
    (project / "quick.py").write_text(TERMINATED_AT_ONCE)
    result = run_vemo(project, "run", *option, "quick.py")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [-signal.SIGTERM] * 5
    children = [info for info in db.list_traces(project / ".vemo" / "db.sqlite3") if info.parent_trace_id]
    assert len(children) == (5 if option else 0)
