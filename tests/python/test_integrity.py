"""Damaged and unfinished trace files, end to end: a recording made by
``vemo run`` is damaged byte by byte, cut short at every record boundary,
or left behind by a process killed with SIGKILL, and what can be read back
is exactly what is intact."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from vemo import db
from vemo.trace import TraceFormatError, _Reader, read_trace, recover_prefix

PROGRAM = textwrap.dedent(
    """
    import threading

    def helper(i, tag):
        data = {"event": tag, "i": i, "text": "x" * 20}
        return len(data)

    def work(n, tag):
        return sum(helper(i, tag) for i in range(n))

    t = threading.Thread(target=work, args=(60, "worker"), name="worker")
    t.start()
    work(40, "main")
    t.join()
    """
)


def vemo(project, *args, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", *args], cwd=project, env=env, capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A real two-thread recording: (project directory, trace id, container path)."""
    project = tmp_path_factory.mktemp("project")
    (project / ".vemo").mkdir()
    (project / "prog.py").write_text(PROGRAM)
    result = vemo(project, "run", "prog.py")
    assert result.returncode == 0, result.stderr
    [path] = (project / ".vemo/raw").glob("*.vemo")
    return project, path.stem, path


def records(data):
    """(kind, offset, payload end, token, sequence, item count) of every
    record before the index."""
    reader = _Reader(data)
    _trace_id, _timestamp, position = reader.file_header()
    found = []
    while True:
        record = reader.record(position, "record")
        if record.kind == 4:
            return found
        found.append((record.kind, record.offset, record.payload_end, record.token, record.sequence,
                      record.item_count))
        position = record.payload_end


def flip_bit(data, offset, bit=0x10):
    return data[:offset] + bytes([data[offset] ^ bit]) + data[offset + 1:]


def test_the_recording_has_its_checksums_and_reads_back_checked(recorded):
    _project, trace_id, path = recorded
    assert Path(f"{path}.sums").is_file()
    trace = read_trace(path)
    assert (trace.trace_id, trace.checked, trace.damaged) == (trace_id, True, [])
    assert sorted(thread.info["name"] for thread in trace.threads if len(thread) > 100) == ["MainThread", "worker"]


def test_every_damaged_byte_is_reported_never_read(recorded):
    _project, _trace_id, path = recorded
    data = path.read_bytes()
    sums = Path(f"{path}.sums").read_bytes()
    chunks = [(start, end, token, sequence) for kind, start, end, token, sequence, _ in records(data) if kind == 1]
    damaged = 0
    for offset in range(0, len(data), 97):
        copy = flip_bit(data, offset)
        with pytest.raises(TraceFormatError) as raised:
            read_trace(copy, checksums=sums)
        for start, end, token, sequence in chunks:
            if start + 40 <= offset < end:
                # Frame data: the thread and chunk are named.
                assert f"(token {token}): chunk {sequence} " in str(raised.value)
                assert "is damaged: its frame data does not match its checksum" in str(raised.value)
                damaged += 1
    assert damaged > len(data) // 97 // 2
    # A damaged checksum file is refused as well, never trusted.
    for offset in range(0, len(sums), 5):
        with pytest.raises(TraceFormatError, match="checksum file|sums"):
            read_trace(data, checksums=flip_bit(sums, offset))


def test_show_prints_the_intact_threads_and_names_the_damaged_chunk(recorded, tmp_path):
    project, trace_id, path = recorded
    data = path.read_bytes()
    trace = read_trace(path)
    main = next(thread for thread in trace.threads if thread.info["name"] == "MainThread")
    [(start, end)] = [(s, e) for kind, s, e, token, _, _ in records(data) if kind == 1 and token == main.token]
    saved = path.read_bytes()
    try:
        path.write_bytes(flip_bit(data, (start + end) // 2))
        with pytest.raises(TraceFormatError, match=f"thread {main.thread_id} \\(token {main.token}\\): chunk 0 "):
            read_trace(path)
        lenient = read_trace(path, allow_damaged=True)
        [chunk] = lenient.damaged
        assert (chunk.token, chunk.thread_id, chunk.chunk, chunk.frames) == (main.token, main.thread_id, 0, len(main))
        assert len(lenient.thread(main.thread_id)) == 0
        assert lenient.thread(main.thread_id).damaged == [chunk]
        worker = next(thread for thread in lenient.threads if thread.info["name"] == "worker")
        qualnames = [frame["qualname"] for frame in worker.frames()]
        assert qualnames[:2] == ["__main__.work", "__main__.work.<locals>.<genexpr>"]

        result = vemo(project, "show", trace_id)
        assert result.returncode == 1
        assert f"thread {main.thread_id}: chunk 0 is damaged; its {len(main)} frames are not shown" in result.stdout
        assert "Thread worker" in result.stdout and "helper(i=59, tag='worker')" in result.stdout
        assert result.stderr.startswith("vemo: error: ") and "damaged" in result.stderr
    finally:
        path.write_bytes(saved)
    assert vemo(project, "show", trace_id).returncode == 0


def test_a_cut_off_file_gives_back_exactly_its_complete_chunks(recorded):
    _project, _trace_id, path = recorded
    data = path.read_bytes()
    listed = records(data)
    cuts = sorted({cut for _, _, end, _, _, _ in listed for cut in (end - 1, end, end + 1)} | {len(data) // 3})
    for cut in cuts:
        trace = recover_prefix(data[:cut])
        assert not trace.complete
        expected = {token: count for kind, _, end, token, _, count in listed if kind == 1 and end <= cut}
        assert {thread.token: len(thread) for thread in trace.threads} == expected, cut
        for thread in trace.threads:
            assert all(frame["type"] == "frame" for frame in thread.frames())


KILLED_PROGRAM = textwrap.dedent(
    """
    def step(i, text):
        return len(text) + i

    i = 0
    while True:
        step(i, "payload %d " % i + "y" * 300)
        i += 1
    """
)


def test_a_recording_killed_with_sigkill_is_recovered_chunk_by_chunk(tmp_path):
    (tmp_path / ".vemo").mkdir()
    (tmp_path / "loop.py").write_text(KILLED_PROGRAM)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    child = subprocess.Popen([sys.executable, "-m", "vemo", "run", "loop.py"], cwd=tmp_path, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    raw = tmp_path / ".vemo/raw"
    deadline = time.monotonic() + 90
    try:
        while time.monotonic() < deadline:
            unfinished = db.unfinished_containers(tmp_path / ".vemo/db.sqlite3")
            # Three sealed chunks of 512 KiB have reached the file.
            if unfinished and unfinished[0].size > 3 * 524_288:
                break
            assert child.poll() is None, "the recorded program ended by itself"
            time.sleep(0.05)
        else:
            pytest.fail("the recording wrote no chunks")
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)

    [file] = db.unfinished_containers(tmp_path / ".vemo/db.sqlite3")
    assert (file.pid, file.running) == (child.pid, False)
    assert file.path.parent == raw and file.path.name.startswith(f".{file.trace_id}.vemo.{child.pid}.")
    data = file.path.read_bytes()
    complete_chunks = [record for record in records_until_cut(data) if record[0] == 1]
    assert len(complete_chunks) >= 3

    trace = recover_prefix(file.path)
    assert (trace.trace_id, trace.complete, trace.metadata) == (file.trace_id, False, None)
    [thread] = trace.threads
    assert len(thread) == sum(record[5] for record in complete_chunks)
    calls = [frame for frame in thread.frames() if frame["qualname"] == "__main__.step" and frame["event"] == "call"]
    assert [call["locals"]["i"] for call in calls] == list(range(len(calls)))
    assert len(calls) > 1000

    listing = vemo(tmp_path, "recover")
    assert listing.returncode == 0, listing.stderr
    assert str(file.path) in listing.stdout and f"{child.pid} (ended)" in listing.stdout
    assert f"1 thread(s), {len(thread)} frame(s)" in listing.stdout
    shown = vemo(tmp_path, "recover", str(file.path))
    assert shown.returncode == 0, shown.stderr
    assert f"Unfinished trace {file.trace_id}, recovered from {file.path}" in shown.stdout
    assert "step(i=0, text='payload 0 yyy" in shown.stdout
    traces = vemo(tmp_path, "traces")
    assert traces.returncode == 0
    assert "1 unfinished trace file(s)" in traces.stderr and "vemo recover" in traces.stderr


def records_until_cut(data):
    """The records wholly inside a cut-off file."""
    reader = _Reader(data)
    _trace_id, _timestamp, position = reader.file_header()
    found = []
    while position + 40 <= len(data):
        try:
            record = reader.record(position, "record")
        except TraceFormatError:
            break
        found.append((record.kind, record.offset, record.payload_end, record.token, record.sequence,
                      record.item_count))
        position = record.payload_end
    return found
