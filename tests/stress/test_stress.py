"""Recording under load: many threads doing everything a program does while
recordings start, stop and hand over their frames; thread pools; forks while
other threads record; a long recording's memory.

Every scenario must finish (no crash, no deadlock), keep the program's own
results, and leave traces that read back whole with every finished call of
a checked window in them."""

from __future__ import annotations

import collections
import json
import os

import pytest

from vemo import db
from vemo.paths import container_path
from vemo.trace import read_trace

# The workers' program: recursion, generators, coroutines, exceptions, and
# arguments whose __repr__ raises or takes a lock other threads hold.
WORKERS = """
import asyncio, json, os, sys, threading, time
import vemo

DB = sys.argv[1]
LOCK = threading.Lock()

class Raising:
    def __repr__(self):
        raise RuntimeError("no repr today")

class Locking:
    def __init__(self, n):
        self.n = n
    def __repr__(self):
        with LOCK:
            return f"Locking({self.n})"

def fib(n, tag):
    return n if n < 2 else fib(n - 1, tag) + fib(n - 2, tag)

def numbers(n, tag):
    for i in range(n):
        got = yield i
        if got == "stop":
            return

def fails(k, tag):
    if k % 3 == 0:
        raise ValueError(k)
    return k

async def tick(k, tag):
    await asyncio.sleep(0)
    return k * 2

async def ticks(tag):
    return sum(await asyncio.gather(*(tick(k, tag) for k in range(5))))

def unit(tag, i, obj):
    with LOCK:
        pass
    total = fib(8, tag)
    gen = numbers(6, tag)
    total += next(gen) + gen.send(None)
    try:
        gen.throw(KeyError("k"))
    except KeyError:
        pass
    try:
        total += fails(i, tag)
    except ValueError:
        total -= 1
    total += asyncio.run(ticks(tag))
    return total

def expected(i):
    return 21 + 0 + 1 + (-1 if i % 3 == 0 else i) + 20

def checked(tag, i):
    # Called only inside the checked window; its records are counted.
    return (tag, i)
"""

CHAOS = WORKERS + """
N_WORKERS = 8
stop = threading.Event()
errors = []

def worker(w):
    i = 0
    try:
        while not stop.is_set():
            obj = Raising() if i % 2 else Locking(i)
            got = unit(f"w{w}", i, obj)
            if got != expected(i):
                errors.append((w, i, got))
            i += 1
    except BaseException as error:
        errors.append((w, repr(error)))

threads = [threading.Thread(target=worker, args=(w,), name=f"worker-{w}") for w in range(N_WORKERS)]
for t in threads:
    t.start()

saved = []
deadline = time.monotonic() + float(sys.argv[2])
round_ = 0
while time.monotonic() < deadline:
    with vemo.enabled(db_path=DB, name=f"round {round_}") as monitor:
        time.sleep(0.02)
        for _ in range(round_ % 3):
            monitor.build_trace()
            time.sleep(0.01)
    saved.append(monitor.trace_id)
    round_ += 1

# The checked window: every call of checked() starts and ends inside it.
with vemo.enabled(db_path=DB, name="checked") as monitor:
    barrier = threading.Barrier(3)
    def checker(k):
        barrier.wait()
        for i in range(200):
            checked(f"c{k}", i)
    checkers = [threading.Thread(target=checker, args=(k,)) for k in range(3)]
    for t in checkers:
        t.start()
    for t in checkers:
        t.join()
checked_id = monitor.trace_id
stop.set()
for t in threads:
    t.join()
print(json.dumps({"errors": errors, "saved": saved, "checked": checked_id}))
"""


def test_eight_threads_while_recordings_start_stop_and_build(scenario):
    result = scenario.run(CHAOS, os.environ.get("VEMO_STRESS_SECONDS", "8"))
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["errors"] == []
    assert "Vemo" not in result.stderr, result.stderr
    indexed = {info.id for info in db.list_traces(scenario.db_path)}
    assert set(outcome["saved"]) | {outcome["checked"]} <= indexed
    for trace_id in indexed:
        trace = read_trace(container_path(scenario.db_path, trace_id))
        assert trace.checked and not trace.damaged
        for _thread, _frame in trace.frames():
            pass
    checked = read_trace(container_path(scenario.db_path, outcome["checked"]))
    counts = collections.Counter(
        (frame["event"], frame["locals"]["tag"] if frame["event"] == "call" else None)
        for _thread, frame in checked.frames() if frame["co_name"] == "checked"
    )
    assert counts == {("call", f"c{k}"): 200 for k in range(3)} | {("return", None): 600}


POOL = WORKERS + """
from concurrent.futures import ThreadPoolExecutor

with vemo.enabled(db_path=DB, name="pool") as monitor:
    results = []
    for round_ in range(int(sys.argv[2])):
        # A pool per round: its threads end and new ones (often with the
        # same idents) take their place.
        with ThreadPoolExecutor(max_workers=4) as pool:
            results += pool.map(lambda i: unit("pool", i, Locking(i)), range(40))
        short = [threading.Thread(target=checked, args=("t", i)) for i in range(20)]
        for t in short:
            t.start()
        for t in short:
            t.join()
assert results == [expected(i) for i in range(40)] * int(sys.argv[2]), results
print(monitor.trace_id)
"""


def test_recycled_pool_threads_are_each_recorded(scenario):
    rounds = 10
    result = scenario.run(POOL, str(rounds))
    trace = read_trace(container_path(scenario.db_path, result.stdout.split()[-1]))
    assert trace.checked and not trace.damaged
    calls = [f for _t, f in trace.frames() if f["co_name"] == "checked" and f["event"] == "call"]
    assert len(calls) == 20 * rounds
    units = [f for _t, f in trace.frames() if f["co_name"] == "unit" and f["event"] == "return"]
    assert len(units) == 40 * rounds
    # Every recorded thread is described.
    assert all(thread.info is not None for thread in trace.threads)


FORKS = WORKERS + """
stop = threading.Event()

def worker(w):
    i = 0
    while not stop.is_set():
        unit(f"w{w}", i, Locking(i))
        i += 1

with vemo.enabled(db_path=DB, name="forking parent") as monitor:
    threads = [threading.Thread(target=worker, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    children = []
    for k in range(6):
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            # The child: other threads held locks at the fork; it must run on.
            total = sum(unit("child", i, Locking(i)) for i in range(20))
            assert total == sum(expected(i) for i in range(20))
            if k % 2:
                os._exit(0)
            sys.exit(0)
        children.append(pid)
    for pid in children:
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                assert os.waitstatus_to_exitcode(status) == 0, status
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                raise SystemExit(f"child {pid} did not finish")
            time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
print(monitor.trace_id)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forks_while_other_threads_record(scenario):
    result = scenario.run(FORKS)
    parent = read_trace(container_path(scenario.db_path, result.stdout.split()[-1]))
    assert parent.checked and not parent.damaged
    assert sum(1 for t in parent.threads if (t.info or {}).get("name", "").endswith("(worker)")) == 4
    # What the children saved (if anything) reads back whole too.
    for info in db.list_traces(scenario.db_path):
        trace = read_trace(container_path(scenario.db_path, info.id))
        assert not trace.damaged
        for _thread, _frame in trace.frames():
            pass


LONG = """
import resource, sys, time
import vemo

DB = sys.argv[1]
EVENTS = int(sys.argv[2])

def leaf(i, text):
    return i

def loop(n):
    text = "x" * 40
    for i in range(n):
        leaf(i, text)

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

loop(200_000)  # warm up plain
plain = peak_kib()
with vemo.enabled(db_path=DB, name="long") as monitor:
    loop(EVENTS // 2)  # a call and a return per leaf
    recording = peak_kib()
print(monitor.trace_id, plain, recording)
"""


def test_a_long_recording_keeps_its_memory_bounded(scenario):
    events = int(os.environ.get("VEMO_STRESS_EVENTS", "10000000"))
    result = scenario.run(LONG, str(events), timeout=900)
    trace_id, plain_kib, recording_kib = result.stdout.split()
    growth_mib = (int(recording_kib) - int(plain_kib)) / 1024
    # The writer's resident budget is 16 MiB; the rest is caches and the
    # frame stores' bookkeeping.
    print(f"{events:,} events: peak RSS grew by {growth_mib:.1f} MiB")
    assert growth_mib < 64 + 16, f"peak RSS grew by {growth_mib:.1f} MiB for {events:,} events"
    # Past the default flush threshold the finished calls leave as traces of
    # their own, each replaced by one placeholder in the trace it left.
    flushed = [info.id for info in db.list_traces(scenario.db_path) if info.id != trace_id]
    leaves = -len(flushed)
    for part in (trace_id, *flushed):
        trace = read_trace(container_path(scenario.db_path, part))
        assert trace.checked and not trace.damaged
        assert trace.metadata["root_trace_id"] == trace_id
        leaves += sum(len(thread) for thread in trace.threads)
    assert leaves >= events


BOOKS_SITE = os.path.join(os.path.dirname(__file__), os.pardir, "python", "books_site")


@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_a_long_served_recording_with_subtree_flushing_keeps_its_memory_bounded(scenario, backend):
    # A Django application serving requests for as long as it runs: with a
    # 1 MiB threshold the thread's finished requests leave for traces of
    # their own, and neither the recording nor the flushing holds on to them.
    requests = int(os.environ.get("VEMO_STRESS_REQUESTS", "4000"))
    with open(os.path.join(BOOKS_SITE, "serve.py")) as serve:
        program = f"import sys\nsys.path.insert(0, {os.path.abspath(BOOKS_SITE)!r})\n" + serve.read()
    result = scenario.run(program, backend, str(requests), "1", timeout=900)
    served = json.loads(result.stdout)
    assert served["statuses"] == [200]
    quarter_kib, end_kib = served["peaks"]
    growth_mib = (end_kib - quarter_kib) / 1024
    print(f"{backend}: {requests:,} requests; peak RSS grew by {growth_mib:.1f} MiB after the first quarter")
    assert growth_mib < 16, f"peak RSS grew by {growth_mib:.1f} MiB over {requests * 3 // 4:,} requests"
    infos = db.list_traces(scenario.db_path)
    parent_id = served["trace_id"]
    assert {info.root_trace_id for info in infos} == {parent_id}
    assert len(infos) > requests // 200
    parent = read_trace(container_path(scenario.db_path, parent_id))
    assert sum(len(raw) for thread in parent.threads for raw in thread.raw_frames()) <= 1024 * 1024
