"""The trace reader, on containers written by the native storage layer: a
streamed file and an in-memory build of the same frame stores, and the
prefix an abandoned capture leaves behind (see
tests/native/fixtures/container_fixture.cpp)."""

import json
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import msgpack
import pytest

from vemo.trace import (
    DamagedChunk,
    TraceFormatError,
    count_calls,
    encode_checksums,
    open_trace,
    read_summary,
    read_trace,
    recover_prefix,
)

REPO = Path(__file__).resolve().parents[2]


def fixture_program() -> Path:
    configured = os.environ.get("VEMO_CONTAINER_FIXTURE")
    if configured:
        return Path(configured)
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    return REPO / "build" / f"py{version}" / "vemo_container_fixture"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    program = fixture_program()
    if not program.exists():
        # A program named by the environment must be there; the default one
        # exists only after tools/run-tests.
        if os.environ.get("VEMO_CONTAINER_FIXTURE"):
            pytest.fail(f"VEMO_CONTAINER_FIXTURE={program} does not exist")
        pytest.skip(f"{program} is not built (tools/run-tests builds it)")
    directory = tmp_path_factory.mktemp("containers")
    out = subprocess.run([str(program), str(directory)], check=True, capture_output=True, text=True, timeout=120)
    manifest = json.loads(out.stdout)
    manifest["frames"] = {int(token): numbers for token, numbers in manifest["frames"].items()}
    return manifest


VALUES = {0: "x" * 5000, 1: bytes(range(256)) * 16}


def summary(trace):
    return {
        thread.token: (thread.info, [frame for frame in thread.frames()]) for thread in trace.threads
    }


def test_streamed_and_built_containers_read_back_the_same(samples):
    streamed = read_trace(samples["streamed"])
    built = read_trace(Path(samples["built"]).read_bytes())
    assert streamed.complete and built.complete
    assert (streamed.trace_id, streamed.timestamp) == ("trc_FIXTURE", 1700000000.25)
    assert (built.trace_id, built.timestamp) == (streamed.trace_id, streamed.timestamp)
    assert streamed.metadata == built.metadata
    assert streamed.metadata["trace_id"] == "trc_FIXTURE"
    assert list(streamed.metadata)[-1] == "frames"
    assert streamed.values == built.values == VALUES
    assert summary(streamed) == summary(built)


def test_frames_come_in_order_per_thread_with_values_resolved(samples):
    trace = read_trace(samples["streamed"])
    assert [thread.token for thread in trace.threads] == [1, 2, 3]
    for thread in trace.threads:
        frames = list(thread.frames())
        assert len(thread) == len(frames)
        assert [frame["i"] for frame in frames] == samples["frames"][thread.token]
        for frame in frames:
            assert frame["thread"] == thread.token
            if frame["i"] % 7 == 0:
                assert frame["arg"] == VALUES[frame["i"] % 2]
            else:
                assert frame["arg"] == -frame["i"]
    second = trace.thread("native_102")
    assert second.info == {
        "thread_id": "native_102",
        "name": "Thread-2",
        "ident": 5002,
        "native_id": 102,
        "daemon": False,
        "is_alive": True,
    }
    assert len(trace.thread("native_103")) == 0
    with pytest.raises(KeyError):
        trace.thread("native_999")
    pairs = list(trace.frames())
    assert len(pairs) == sum(len(numbers) for numbers in samples["frames"].values())


def test_unresolved_references_and_raw_frames(samples):
    trace = read_trace(samples["built"])
    thread = trace.threads[0]
    first = next(thread.frames(resolve_values=False))
    assert first["arg"] == msgpack.ExtType(9, b"\x00\x00\x00\x00")
    raw = next(thread.raw_frames())
    assert msgpack.unpackb(raw, raw=False, strict_map_key=False)["i"] == 0
    data = Path(samples["built"]).read_bytes()
    assert read_trace(memoryview(data)).values == read_trace(bytearray(data)).values == VALUES


def footer_with_length(data: bytes, total: int) -> bytes:
    head = data[-32:-24] + data[-24:-16] + struct.pack("<Q", total)
    return data[:-32] + head + struct.pack("<II", zlib.crc32(head), 0)


def flip(data: bytes, offset: int) -> bytes:
    return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:]


def index_offset(data: bytes) -> int:
    return struct.unpack_from("<Q", data, len(data) - 24)[0]


CORRUPTIONS = [
    ("empty", lambda d: b"", "shorter than the file header"),
    ("magic", lambda d: b"VEMOTRC2" + d[8:], "not a Vemo trace"),
    ("version", lambda d: d[:8] + b"\x04" + d[9:], "unsupported trace container version 4"),
    ("header payload", lambda d: flip(d, 30), "header payload's CRC"),
    ("cut short", lambda d: d[: len(d) // 2], "no footer"),
    ("last byte lost", lambda d: d[:-1], "no footer"),
    ("footer checksum", lambda d: flip(d, len(d) - 12), "footer's CRC"),
    ("footer length", lambda d: footer_with_length(d, len(d) + 8), "footer gives a length"),
    ("index payload", lambda d: flip(d, index_offset(d) + 45), "index record at offset"),
    ("index header", lambda d: flip(d, index_offset(d) + 9), "record header's CRC"),
    ("first record header", lambda d: flip(d, 80), "record header's CRC"),
    ("value payload", lambda d: flip(d, 200), "value record at offset"),
    ("trailing garbage", lambda d: d + b"\x00" * 16, "no footer"),
]


@pytest.mark.parametrize("mutate, message", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
def test_damaged_containers_are_refused_with_the_reason(samples, mutate, message):
    data = Path(samples["built"]).read_bytes()
    with pytest.raises(TraceFormatError, match=message):
        read_trace(mutate(data))


def test_damaged_frame_bytes_fail_when_decoded(samples):
    data = Path(samples["built"]).read_bytes()
    # Read without its checksum file, damaged frame data cannot be told from
    # intact data; a frame that no longer decodes is reported when it is read.
    at = data.index(b"\x85\xa4type\xa5frame")
    trace = read_trace(data[:at] + b"\xc1" + data[at + 1:])
    with pytest.raises(TraceFormatError, match="frame 0 of thread token 1 is not valid MessagePack"):
        list(trace.threads[0].frames())


def test_both_writers_checksum_files_agree_with_the_host(samples):
    # The native builder's and the writer thread's checksum files are the
    # ones the host computes from the containers (as it does when it saves
    # a container built in memory).
    for name in ("built", "streamed"):
        container = Path(samples[name])
        assert Path(f"{container}.sums").read_bytes() == encode_checksums(container.read_bytes()), name
        trace = read_trace(container)
        assert (trace.checked, trace.unchecked_reason, trace.damaged) == (True, None, [])
    unchecked = read_trace(Path(samples["built"]).read_bytes())
    assert (unchecked.checked, unchecked.unchecked_reason) == (False, "no checksum file")


def chunk_records(data):
    """(offset, payload length, token, chunk index) of every chunk record, from the index."""
    index_at = index_offset(data)
    payload = data[index_at + 40:len(data) - 32]
    listed = msgpack.unpackb(payload, raw=False, strict_map_key=False)
    return [(o, n, t, c) for kind, o, n, t, c, _ in listed["records"] if kind == 1], listed["threads"]


def test_a_damaged_chunk_is_named_or_left_out_of_its_thread(samples):
    data = Path(samples["built"]).read_bytes()
    sums = Path(samples["built"] + ".sums").read_bytes()
    chunks, layout = chunk_records(data)
    offset, length, token, chunk = [c for c in chunks if c[2] == 2][1]
    damaged = flip(data, offset + 40 + length - 7)
    with pytest.raises(TraceFormatError, match=f"thread native_102 \\(token 2\\): chunk {chunk} \\(the record at offset "
                       f"{offset}\\) is damaged: its frame data does not match its checksum"):
        read_trace(damaged, checksums=sums)

    trace = read_trace(damaged, checksums=sums, allow_damaged=True)
    hidden = sum(count for index, _start, count in layout[2] if index == chunk)
    [report] = trace.damaged
    assert (report.token, report.thread_id, report.chunk, report.offset, report.frames) == (
        2, "native_102", chunk, offset, hidden)
    assert str(report) == f"thread native_102: chunk {chunk} is damaged; its {hidden} frames are not shown"
    intact = read_trace(samples["built"])
    assert trace.thread("native_102").damaged == [report]
    assert len(trace.thread("native_102")) == len(intact.thread("native_102")) - hidden > 0
    expected = [f["i"] for f in intact.thread("native_102").frames()]
    got = [f["i"] for f in trace.thread("native_102").frames()]
    assert got == [i for i in expected if i in got] and len(got) == len(expected) - hidden
    for thread_id in ("native_101", "native_103"):
        assert list(trace.thread(thread_id).frames()) == list(intact.thread(thread_id).frames())


def test_a_checksum_file_that_does_not_fit_is_refused(samples):
    built = Path(samples["built"]).read_bytes()
    sums = Path(samples["built"] + ".sums").read_bytes()
    other = Path(samples["streamed"] + ".sums").read_bytes()
    cases = [
        (other, "belongs to another container"),
        (sums[:-1], "is damaged"),
        (flip(sums, 30), "is damaged: its CRC does not match"),
        (b"nonsense", "is not a Vemo checksum file"),
    ]
    for bad, message in cases:
        with pytest.raises(TraceFormatError, match=message):
            read_trace(built, checksums=bad)
        lenient = read_trace(built, checksums=bad, allow_damaged=True)
        assert not lenient.checked and message in lenient.unchecked_reason and not lenient.damaged


def test_unreadable_sources():
    with pytest.raises(FileNotFoundError):
        read_trace("/nonexistent/trace.vemo")
    with pytest.raises(TypeError):
        read_trace(42)


def test_recovered_prefix_holds_the_records_written_before_the_stall(samples):
    path = samples["prefix"]
    with pytest.raises(TraceFormatError, match="footer|unfinished"):
        read_trace(path)
    trace = recover_prefix(path)
    assert not trace.complete
    assert trace.trace_id == "trc_PREFIX"
    assert trace.metadata is None
    assert trace.values == VALUES
    [thread] = trace.threads
    assert [frame["i"] for frame in thread.frames()] == list(range(samples["prefix_frames"]))
    # A record cut off in the middle ends the prefix before it.
    data = Path(path).read_bytes()
    first_record = 24 + struct.unpack_from("<I", data, 16)[0]
    cut = recover_prefix(data + data[first_record:first_record + 100])
    assert len(cut.threads[0]) == samples["prefix_frames"]
    # A finished container is read whole.
    assert recover_prefix(samples["built"]).complete


def test_the_summary_agrees_with_the_whole_read(samples):
    # The index reads only the header, footer, index and metadata record.
    for source in (samples["streamed"], Path(samples["built"]).read_bytes()):
        trace = read_trace(source)
        summary = read_summary(source)
        assert (summary.trace_id, summary.timestamp, summary.metadata) == (
            trace.trace_id,
            trace.timestamp,
            trace.metadata,
        )
    assert summary.size == len(source)
    with pytest.raises(TraceFormatError, match="no footer") as raised:
        read_summary(samples["prefix"])
    assert str(samples["prefix"]) in str(raised.value)


# ---------------------------------------------------------------------------
# Reading piece by piece (open_trace)


def test_open_trace_reads_what_read_trace_reads(samples):
    for name in ("built", "streamed"):
        whole = read_trace(samples[name])
        with open_trace(samples[name]) as trace:
            assert (trace.trace_id, trace.timestamp, trace.metadata) == (whole.trace_id, whole.timestamp, whole.metadata)
            assert trace.checked and trace.unchecked_reason is None
            assert [(t.token, t.info, len(t)) for t in trace.threads] == [
                (t.token, t.info, len(t)) for t in whole.threads
            ]
            for thread, expected in zip(trace.threads, whole.threads):
                assert list(thread.frames()) == list(expected.frames()), (name, thread.token)
                assert list(thread.frames(resolve_values=False)) == list(expected.frames(resolve_values=False))
                assert b"".join(thread.raw_chunks()) == b"".join(expected.raw_frames())
            calls = sum(1 for _t, f in whole.frames() if f.get("type") == "frame" and f.get("event") == "call")
            assert count_calls(trace) == calls


@pytest.mark.parametrize("mutate, message", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
def test_open_trace_refuses_what_read_trace_refuses(samples, mutate, message, tmp_path):
    path = tmp_path / "trace.vemo"
    path.write_bytes(mutate(Path(samples["built"]).read_bytes()))
    with pytest.raises(TraceFormatError, match=message):
        open_trace(path)


def test_open_trace_reports_a_damaged_chunk_where_it_was(samples, tmp_path):
    data = Path(samples["built"]).read_bytes()
    chunks, layout = chunk_records(data)
    offset, length, token, chunk = [c for c in chunks if c[2] == 2][1]
    path = tmp_path / "trace.vemo"
    path.write_bytes(flip(data, offset + 40 + length - 7))
    Path(f"{path}.sums").write_bytes(Path(samples["built"] + ".sums").read_bytes())
    intact = read_trace(samples["built"])

    # Opening does not read frames; reading the damaged thread fails, naming
    # the chunk, unless damage is allowed.
    with open_trace(path) as trace:
        assert list(trace.thread("native_101").frames()) == list(intact.thread("native_101").frames())
        with pytest.raises(TraceFormatError, match=f"thread native_102 \\(token 2\\): chunk {chunk} "):
            list(trace.thread("native_102").frames())

    with open_trace(path, allow_damaged=True) as trace:
        pieces = list(trace.thread("native_102").chunks())
        spans = layout[2]
        [at] = [i for i, piece in enumerate(pieces) if isinstance(piece, DamagedChunk)]
        assert spans[at][0] == chunk and pieces[at].frames == sum(c for i, _s, c in spans if i == chunk)
        assert trace.damaged == trace.thread("native_102").damaged == [pieces[at]]
        expected = list(intact.thread("native_102").frames())
        before = sum(count for _i, _s, count in spans[:at])
        assert [f for piece in pieces[:at] for f in piece] == expected[:before]
        assert [f for piece in pieces[at + 1:] for f in piece] == expected[before + spans[at][2]:]
        # Reading the thread again lists the damaged chunk once.
        list(trace.thread("native_102").chunks())
        assert trace.damaged == trace.thread("native_102").damaged == [pieces[at]]
