"""`vemo show` on traces of growing length: the time until its first 50
lines are out, and the peak memory of printing the whole trace.

    .venv/3.13/bin/python bench/bench_show.py [--calls 10000,100000,1000000]

Each trace is written here as the recorder writes one (a version 3
container with its checksum file, in chunks of about 512 KiB): a module that
handles requests, each request parsing its text, checking its fields and
adding up its lines, with a recursion now and then. Every trace gets its own
project directory in a temporary directory. Each measurement is a fresh
`python -m vemo show` process: the first-screen time is from starting it to
reading its 50th line; the peak memory is the process's maximum resident set
size while it prints everything to /dev/null. The ratio columns compare
with the smallest trace: a streaming `show` keeps both near 1.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import msgpack

from vemo import db

CHUNK_BYTES = 524_288
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid_id(prefix: str, n: int) -> str:
    n = (int(time.time() * 1000) << 80) | n
    digits = []
    for _ in range(26):
        digits.append(CROCKFORD[n & 31])
        n >>= 5
    return prefix + "".join(reversed(digits))


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


class ContainerWriter:
    """Writes a one-thread container to a file chunk by chunk."""

    def __init__(self, path: Path, trace_id: str, timestamp: float) -> None:
        self.file = open(path, "wb")
        self.path = path
        header = msgpack.packb({"trace_id": trace_id, "timestamp": timestamp})
        self.header_crc = zlib.crc32(header)
        self.file.write(struct.pack("<8sHBB4xII", b"VEMOTRC3", 3, 2, 0, len(header), self.header_crc) + header)
        self.offset = 24 + len(header)
        self.entries: list[list[int]] = []
        self.sums: list[bytes] = []
        self.spans: list[list[int]] = []
        self.pending: list[bytes] = []
        self.pending_bytes = 0

    def _record(self, kind: int, token: int, sequence: int, count: int, payload: bytes) -> None:
        head = struct.pack("<4sB3xIQIII", b"VR3\x00", kind, token, sequence, count, len(payload), len(payload))
        head += struct.pack("<I", 0 if kind == 1 else zlib.crc32(payload))
        self.entries.append([kind, self.offset, len(payload), token, sequence, count])
        if kind == 1:
            self.sums.append(struct.pack("<QII", self.offset, len(payload), zlib.crc32(payload)))
        self.file.write(head + struct.pack("<I", zlib.crc32(head)) + payload)
        self.offset += 40 + len(payload)

    def frame(self, record: dict) -> None:
        packed = msgpack.packb(record)
        self.pending.append(packed)
        self.pending_bytes += len(packed)
        if self.pending_bytes >= CHUNK_BYTES:
            self._chunk()

    def _chunk(self) -> None:
        if not self.pending:
            return
        sequence = len(self.spans)
        payload = b"".join(_varint(len(f)) for f in self.pending) + b"".join(self.pending)
        self._record(1, 1, sequence, len(self.pending), payload)
        self.spans.append([sequence, 0, len(self.pending)])
        self.pending, self.pending_bytes = [], 0

    def finish(self, metadata: dict, thread: dict) -> None:
        self._chunk()
        self._record(2, 1, 0, 1, msgpack.packb(thread))
        self._record(3, 0, 0, 1, msgpack.packb(metadata))
        index_offset = self.offset
        index = msgpack.packb({"records": self.entries, "threads": {1: self.spans}})
        head = struct.pack("<4sB3xIQIII", b"VR3\x00", 4, 0, 0, len(self.entries), len(index), len(index))
        head += struct.pack("<I", zlib.crc32(index))
        self.file.write(head + struct.pack("<I", zlib.crc32(head)) + index)
        self.offset += 40 + len(index)
        footer = struct.pack("<8sQQ", b"VEMOEND3", index_offset, self.offset + 32)
        self.file.write(footer + struct.pack("<II", zlib.crc32(footer), 0))
        self.file.close()
        total = self.offset + 32
        body = struct.pack("<8sQII", b"VEMOSUM1", total, self.header_crc, len(self.sums)) + b"".join(self.sums)
        Path(str(self.path) + ".sums").write_bytes(body + struct.pack("<I", zlib.crc32(body)))


def write_trace(project: Path, calls: int) -> str:
    """A trace of about ``calls`` calls in ``project``'s index."""
    raw = project / ".vemo" / "raw"
    raw.mkdir(parents=True)
    trace_id = ulid_id("trc_", calls)
    start = time.time() - 60
    writer = ContainerWriter(raw / f"{trace_id}.vemo", trace_id, start)
    clock = [start]
    ids = iter(range(1, 1 << 40))

    def record(event, frame_id, name, line, *, arg=None, locals_=None, exception=False):
        clock[0] += 2e-6
        entry = {"path": f"shop/app.py:{line}", "co_name": name.rsplit(".", 1)[-1], "qualname": name,
                 "event": event, "frame_id": frame_id}
        entry["exception" if exception else "arg"] = arg
        entry.update({"locals": locals_, "timestamp": clock[0], "type": "frame", "user_code_call_site": None})
        writer.frame(entry)

    def call(name, line, arguments, result, body=()):
        frame_id = ulid_id("frm_", next(ids))
        record("call", frame_id, name, line, locals_=arguments)
        for step in body:
            step()
        record("return", frame_id, name, line + 3, arg=result, locals_={**arguments, "result": result})

    def depth(n):
        return lambda: call("shop.app.walk", 90, {"n": n}, n, (depth(n - 1),) if n else ())

    module = ulid_id("frm_", next(ids))
    record("call", module, "shop.app.<module>", 0, locals_={"__name__": "__main__"})
    made = 1
    request = 0
    while made < calls:
        request += 1
        text = f"order={request}&lines={request % 7}"
        steps = [
            lambda t=text: call("shop.app.parse", 10, {"text": t}, {"order": request}),
            lambda: call("shop.app.check", 20, {"fields": ["order", "lines"]}, True),
            lambda: call("shop.app.total", 30, {"lines": list(range(request % 7))}, sum(range(request % 7))),
        ]
        made += 4
        if request % 50 == 0:
            steps.append(depth(20))
            made += 21
        call("shop.app.handle", 40, {"request": request}, {"status": 200}, steps)
    record("return", module, "shop.app.<module>", 99, locals_={})
    meta = {"trace_id": trace_id, "trace_name": None, "current_thread_id": "native_1", "timestamp": start,
            "current_commit_sha": None, "root_trace_id": trace_id,
            "meta": {"version": "bench", "source": "bench", "environment": {}, "config": {}},
            "command_line_args": ["shop/app.py"], "frames_of_interest": [], "frames": {}}
    thread = {"thread_id": "native_1", "name": "MainThread", "ident": 1, "native_id": 1, "daemon": False,
              "is_alive": False}
    writer.finish(meta, thread)
    db.index_unindexed_containers(project / ".vemo" / "db.sqlite3")
    return trace_id


def first_screen(project: Path, lines: int = 50) -> float:
    started = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "vemo", "show"], cwd=project, stdout=subprocess.PIPE)
    assert process.stdout is not None
    for _ in range(lines):
        if not process.stdout.readline():
            break
    elapsed = time.perf_counter() - started
    process.kill()
    process.wait()
    return elapsed


# The way `vemo show` used to read a trace, for comparison: the whole file
# and every thread's call tree in memory before the first line.
WHOLE_READ = """
import sys
from vemo import db
from vemo.calltree import render_thread
from vemo.trace import read_trace
info = db.list_traces(".vemo/db.sqlite3")[-1]
trace = read_trace(info.path, allow_damaged=True)
out = sys.stdout
for thread in trace.threads:
    for line in render_thread(thread.info, list(thread.frames())):
        out.write(line + "\\n")
"""


def whole_read(project: Path, lines: int = 50) -> tuple[float, float]:
    """First-screen seconds and peak MiB of reading the trace whole."""
    started = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-c", WHOLE_READ], cwd=project, stdout=subprocess.PIPE)
    assert process.stdout is not None
    for _ in range(lines):
        if not process.stdout.readline():
            break
    elapsed = time.perf_counter() - started
    process.stdout.close()
    process.kill()
    _pid, _status, usage = os.wait4(process.pid, 0)
    return elapsed, usage.ru_maxrss / 1024


def whole(project: Path) -> tuple[float, float]:
    """Seconds and peak MiB of printing the whole trace."""
    started = time.perf_counter()
    with open(os.devnull, "wb") as devnull:
        process = subprocess.Popen([sys.executable, "-m", "vemo", "show"], cwd=project, stdout=devnull)
        _pid, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"vemo show failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", default="10000,100000,1000000", help="trace lengths, in calls")
    parser.add_argument("--rounds", type=int, default=3, help="first-screen runs per trace (the best counts)")
    parser.add_argument("--no-whole", action="store_true", help="skip printing whole traces")
    parser.add_argument(
        "--whole-read-max", type=int, default=200_000,
        help="also time reading the trace whole (the old way) for traces up to this many calls",
    )
    options = parser.parse_args()
    sizes = [int(n) for n in options.calls.split(",")]
    base = Path(tempfile.mkdtemp(prefix="vemo-bench-show-"))
    try:
        print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
        print(f"{'calls':>10} {'file MiB':>9} {'first 50 s':>11} {'x smallest':>10} {'whole s':>8} {'peak MiB':>9} "
              f"{'x smallest':>10} {'whole-read first 50 s':>22} {'whole-read MiB':>15}")
        first = None
        for calls in sizes:
            project = base / str(calls)
            trace_id = write_trace(project, calls)
            size = (project / ".vemo" / "raw" / f"{trace_id}.vemo").stat().st_size / 2**20
            screen = min(first_screen(project) for _ in range(options.rounds))
            seconds, peak = (float("nan"), float("nan")) if options.no_whole else whole(project)
            if first is None:
                first = (screen, peak)
            old = whole_read(project) if calls <= options.whole_read_max else (float("nan"), float("nan"))
            print(f"{calls:>10,} {size:>9.1f} {screen:>11.3f} {screen / first[0]:>10.2f} {seconds:>8.1f} "
                  f"{peak:>9.1f} {peak / first[1]:>10.2f} {old[0]:>22.3f} {old[1]:>15.1f}", flush=True)
            shutil.rmtree(project)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
