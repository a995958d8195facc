"""The trace index: storing containers, indexing finished files, failures
with and without ignore_errors, and several processes saving at once."""

import logging
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
from datetime import datetime, timezone
from pathlib import Path

import pytest

import tracebuild as tb
from vemo import db
from vemo.paths import container_path, raw_dir

TESTS_DIR = Path(__file__).parent


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / ".vemo" / "db.sqlite3"


def leftovers(directory):
    return sorted(p.name for p in Path(directory).iterdir() if p.name.endswith(".tmp")) if directory.exists() else []


def integrity(path):
    with sqlite3.connect(path) as connection:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]


def test_saved_container_is_stored_and_listed(db_path):
    trace_id, data = tb.simple_trace(name="checkout", timestamp=1_700_000_000.25, source="pytest", argv=["a.py", "-v"])
    stored = db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=True, timeout=5)
    assert stored == container_path(db_path, trace_id) == db_path.parent / "raw" / f"{trace_id}.vemo"
    assert stored.read_bytes() == data
    assert leftovers(raw_dir(db_path)) == []
    [info] = db.list_traces(db_path)
    assert (info.id, info.name, info.created_at, info.size, info.source, info.path) == (
        trace_id, "checkout", 1_700_000_000.25, len(data), "pytest", stored,
    )
    assert (info.root_trace_id, info.version, info.command_line) == (trace_id, "0.1.0", ("a.py", "-v"))
    assert db.get_trace(db_path, trace_id[:12]) == info
    with sqlite3.connect(db_path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_finished_file_is_indexed_from_its_metadata(db_path):
    trace_id, data = tb.simple_trace(name=None, timestamp=1_600_000_000.0)
    path = container_path(db_path, trace_id)
    path.parent.mkdir(parents=True)
    path.write_bytes(data)
    assert db._save_trace_metadata(trace_id, db_path=db_path, ignore_errors=False, created_at=None, timeout=5) == path
    [info] = db.list_traces(db_path)
    assert (info.id, info.name, info.created_at, info.size) == (trace_id, None, 1_600_000_000.0, len(data))
    when = datetime(2024, 1, 2, tzinfo=timezone.utc)
    db._save_trace_metadata(trace_id, db_path=str(db_path), ignore_errors=False, created_at=when, timeout=5)
    assert [i.created_at for i in db.list_traces(db_path)] == [when.timestamp()]


def test_saving_the_same_trace_again_replaces_file_and_row(db_path):
    trace_id, first = tb.simple_trace(name="first")
    _, second = tb.simple_trace(trace_id, name="second")
    db.save_v3_trace_chunks(trace_id, (first,), db_path=db_path, ignore_errors=False, timeout=5)
    db.save_v3_trace_chunks(trace_id, [second[:100], second[100:]], db_path=db_path, ignore_errors=False, timeout=5)
    assert [(i.name, i.size) for i in db.list_traces(db_path)] == [("second", len(second))]
    assert container_path(db_path, trace_id).read_bytes() == second


def flip(data, offset):
    return data[:offset] + bytes([data[offset] ^ 1]) + data[offset + 1 :]


@pytest.mark.parametrize(
    "damage,message",
    [
        (lambda d: d[:-1], "footer"),
        (lambda d: d[:-32], "footer"),
        (lambda d: d[:10], "shorter than the file header"),
        (lambda d: b"XXXXXXXX" + d[8:], "not a Vemo trace"),
        (lambda d: flip(d, len(d) - 20), "footer"),
        (lambda d: flip(d, d.index(b"current_thread_id")), "metadata record at offset .*CRC"),
        (lambda d: flip(d, 30), "header payload's CRC"),
    ],
)
def test_damaged_containers_are_refused_and_nothing_is_written(db_path, damage, message):
    trace_id, data = tb.simple_trace()
    for ignore in (True, False):
        with pytest.raises(db.ContainerError, match=message):
            db.save_v3_trace_chunks(trace_id, (damage(data),), db_path=db_path, ignore_errors=ignore, timeout=5)
    assert not db_path.parent.exists()


def test_container_of_another_trace_is_refused(db_path):
    _, data = tb.simple_trace()
    with pytest.raises(db.ContainerError, match="holds trace"):
        db.save_v3_trace_chunks(tb.new_id(), (data,), db_path=db_path, ignore_errors=True, timeout=5)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda p, t, d: db.save_v3_trace_chunks("../../etc/x", (d,), db_path=p, timeout=5), ValueError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, d, db_path=p, timeout=5), TypeError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, ("text",), db_path=p, timeout=5), TypeError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, (d,), db_path=1, timeout=5), TypeError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, (d,), db_path=p, ignore_errors=1, timeout=5), TypeError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, (d,), db_path=p, timeout=-1), ValueError),
        (lambda p, t, d: db.save_v3_trace_chunks(t, (d,), db_path=p, timeout=True), TypeError),
        (lambda p, t, d: db._save_trace_metadata(t, db_path=p, created_at="now", timeout=5), TypeError),
        (lambda p, t, d: db._save_trace_metadata(None, db_path=p, timeout=5), TypeError),
    ],
)
def test_argument_errors_always_raise(db_path, call, error):
    trace_id, data = tb.simple_trace()
    with pytest.raises(error):
        call(db_path, trace_id, data)
    assert not db_path.parent.exists()


def test_missing_file_warns_or_raises(db_path, caplog):
    trace_id = tb.new_id()
    with caplog.at_level(logging.WARNING, logger="vemo"):
        assert db._save_trace_metadata(trace_id, db_path=db_path, ignore_errors=True, created_at=None, timeout=5) is None
    assert f"Failed to index trace {trace_id}: cannot read" in caplog.text
    with pytest.raises(FileNotFoundError):
        db._save_trace_metadata(trace_id, db_path=db_path, ignore_errors=False, created_at=None, timeout=5)


def test_failed_index_write_keeps_the_file_and_is_recovered_later(db_path, caplog):
    db_path.mkdir(parents=True)  # a directory where the database should be: SQLite cannot open it
    first, data = tb.simple_trace(name="kept")
    with caplog.at_level(logging.WARNING, logger="vemo"):
        assert db.save_v3_trace_chunks(first, (data,), db_path=db_path, ignore_errors=True, timeout=1) is None
    assert f"Saved trace {first} to" in caplog.text and "could not index it" in caplog.text
    second, data2 = tb.simple_trace()
    with pytest.raises(db.TraceIndexError, match="could not index it") as raised:
        db.save_v3_trace_chunks(second, (data2,), db_path=db_path, ignore_errors=False, timeout=1)
    assert isinstance(raised.value, OSError)
    with pytest.raises(db.TraceIndexError, match="cannot"):
        db.list_traces(db_path)
    assert container_path(db_path, first).read_bytes() == data
    assert container_path(db_path, second).read_bytes() == data2

    db_path.rmdir()
    (raw_dir(db_path) / f"{tb.new_id()}.vemo").write_bytes(b"not a trace")  # skipped with a warning
    (raw_dir(db_path) / "notes.txt").write_text("ignored")
    with caplog.at_level(logging.WARNING, logger="vemo"):
        assert sorted(db.index_unindexed_containers(db_path, timeout=5)) == sorted([first, second])
    assert "Skipping unreadable trace file" in caplog.text
    assert {i.id: i.name for i in db.list_traces(db_path)} == {first: "kept", second: None}
    assert db.index_unindexed_containers(db_path, timeout=5) == []


def test_reading_the_index(db_path):
    assert db.list_traces(db_path) == []
    with pytest.raises(db.UnknownTraceError):
        db.get_trace(db_path, tb.new_id())
    ids = []
    for stamp in (3.0, 1.0, 2.0):
        trace_id, data = tb.simple_trace(timestamp=stamp)
        db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=False, timeout=5)
        ids.append(trace_id)
    assert [i.id for i in db.list_traces(db_path)] == [ids[1], ids[2], ids[0]]
    with pytest.raises(db.UnknownTraceError, match="ambiguous"):
        db.get_trace(db_path, "trc_0")
    with pytest.raises(db.UnknownTraceError):
        db.get_trace(db_path, "trc_")
    with pytest.raises(db.UnknownTraceError):
        db.get_trace(db_path, "%")
    db_path.write_bytes(b"this is not a database" * 100)
    with pytest.raises(db.TraceIndexError, match="cannot read the trace index"):
        db.list_traces(db_path)


WRITER = textwrap.dedent(
    """
    import os, sys, time
    from pathlib import Path
    import tracebuild as tb
    from vemo import db
    from vemo.paths import container_path

    db_path, start, count, worker = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    while not start.exists():
        time.sleep(0.001)
    for n in range(count):
        trace_id, data = tb.simple_trace(name=f"w{worker}-{n}")
        if n % 2:
            db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=False, timeout=60)
        else:
            path = container_path(db_path, trace_id)
            path.parent.mkdir(parents=True, exist_ok=True)
            tmp = path.with_name("." + path.name + ".tmp")
            tmp.write_bytes(data)
            os.replace(tmp, path)
            db._save_trace_metadata(trace_id, db_path=db_path, ignore_errors=False, created_at=None, timeout=60)
        listed = db.list_traces(db_path)
        assert any(i.id == trace_id for i in listed), trace_id
        print(trace_id)
    """
)


def test_concurrent_writer_processes_all_end_up_indexed(tmp_path):
    db_path = tmp_path / "project" / ".vemo" / "db.sqlite3"  # not created yet: the schema set-up races too
    start = tmp_path / "go"
    workers, per_worker = 4, 15
    env = {**os.environ, "PYTHONPATH": str(TESTS_DIR)}
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(db_path), str(start), str(per_worker), str(w)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for w in range(workers)
    ]
    start.touch()
    saved = []
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
        saved += out.split()
    assert len(saved) == workers * per_worker
    listed = db.list_traces(db_path)
    assert sorted(i.id for i in listed) == sorted(saved)
    assert sorted(i.name for i in listed) == sorted(f"w{w}-{n}" for w in range(workers) for n in range(per_worker))
    assert all(i.path.stat().st_size == i.size for i in listed)
    assert integrity(db_path) == "ok"
    assert leftovers(raw_dir(db_path)) == []


READ_ONLY_SAVE = textwrap.dedent(
    """
    import logging, sys
    from pathlib import Path
    import tracebuild as tb
    from vemo import db

    logging.basicConfig(stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
    db_path = Path(sys.argv[1])
    trace_id, data = tb.simple_trace(name="lost")
    print(db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=True, timeout=5))
    try:
        db.save_v3_trace_chunks(trace_id, (data,), db_path=db_path, ignore_errors=False, timeout=5)
    except PermissionError as error:
        print("raised", type(error).__name__)
    print(trace_id)
    """
)


def unprivileged_prefix():
    """A command prefix under which permission bits are enforced."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv"):
        return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"]
    pytest.skip("running as root without setpriv: cannot make a directory read-only")


def test_read_only_raw_directory_warns_and_loses_nothing_else(db_path):
    kept, data = tb.simple_trace(name="kept")
    db.save_v3_trace_chunks(kept, (data,), db_path=db_path, ignore_errors=False, timeout=5)
    raw = raw_dir(db_path)
    raw.chmod(0o555)
    try:
        result = subprocess.run(
            [*unprivileged_prefix(), sys.executable, "-c", READ_ONLY_SAVE, str(db_path)],
            env={**os.environ, "PYTHONPATH": str(TESTS_DIR)}, capture_output=True, text=True, timeout=120,
        )
    finally:
        raw.chmod(0o755)
    assert result.returncode == 0, result.stderr
    returned, raised, lost = result.stdout.split("\n")[:3]
    assert (returned, raised) == ("None", "raised PermissionError")
    [warning] = [line for line in result.stderr.splitlines() if line.startswith("WARNING vemo")]
    assert f"Failed to save trace {lost} to {raw / lost}.vemo: [Errno 13] Permission denied" in warning
    assert [i.id for i in db.list_traces(db_path)] == [kept]
    assert container_path(db_path, kept).read_bytes() == data
    assert sorted(p.name for p in raw.iterdir()) == [f"{kept}.vemo", f"{kept}.vemo.sums"]
    assert integrity(db_path) == "ok"


def test_removing_a_trace_takes_file_checksums_and_row_or_nothing(db_path):
    trace_id, data = tb.simple_trace()
    other_id, other = tb.simple_trace()
    for tid, blob in ((trace_id, data), (other_id, other)):
        db.save_v3_trace_chunks(tid, (blob,), db_path=db_path, ignore_errors=False, timeout=5)
    path = container_path(db_path, trace_id)
    files = sorted(p.name for p in raw_dir(db_path).iterdir())

    # While another process holds the index, the removal fails and the trace
    # stays whole: its file is put back.
    with sqlite3.connect(db_path, isolation_level=None) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        with pytest.raises(db.TraceIndexError, match="cannot write the trace index"):
            db.remove_trace(db_path, trace_id, timeout=0)
        holder.execute("ROLLBACK")
    assert sorted(p.name for p in raw_dir(db_path).iterdir()) == files
    assert db.get_trace(db_path, trace_id).path == path

    assert db.remove_trace(db_path, trace_id) is True
    assert sorted(p.name for p in raw_dir(db_path).iterdir()) == [f"{other_id}.vemo", f"{other_id}.vemo.sums"]
    assert [info.id for info in db.list_traces(db_path)] == [other_id]
    with pytest.raises(db.UnknownTraceError):
        db.remove_trace(db_path, trace_id)
    assert db.index_unindexed_containers(db_path) == []  # nothing came back
    assert integrity(db_path) == "ok"
