"""Frame ids and call sites of frames that share an address: recursive calls
at one depth, a generator resumed from different callers, the same code on
several threads. Each recorded frame stretch has an id of its own, and its
call site names the recorded frame that is running below it, at the line
of the call."""

import threading

import pytest

import vemo
from vemo import db
from vemo.trace import read_trace

SOURCE = '''
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)  # line 5

def numbers():
    yield 1
    yield 2
    yield 3

def first(gen):
    return next(gen)  # line 13

def second(gen):
    return next(gen)  # line 16

def feed():
    gen = numbers()
    a = first(gen)
    b = second(gen)
    c = first(gen)
    return [a, b, c] + list(gen)  # line 23

def deep(n):
    if n:
        return deep(n - 1)  # line 27
    return gen_from_deep()

def gen_from_deep():
    return list(numbers())  # line 31
'''

# The lines a caller calls (or resumes) a callee from.
LINES = {
    ("fib", "fib"): {5},
    ("first", "numbers"): {13},
    ("second", "numbers"): {16},
    ("feed", "first"): {20, 22},
    ("feed", "second"): {21},
    ("feed", "numbers"): {23},
    ("deep", "deep"): {27},
    ("deep", "gen_from_deep"): {28},
    ("gen_from_deep", "numbers"): {31},
}


def site_matches(site, caller, callee):
    caller_id, caller_name = caller
    return site["call_frame_id"] == caller_id and site["line_number"] in LINES[(caller_name, callee)]


def load():
    namespace = {"__name__": "sites"}
    exec(compile(SOURCE, "/srv/sites/app.py", "exec"), namespace)
    return namespace


def frames_of(tmp_path, run, *, on_threads=0):
    """The recorded frames of `run()`, one list per thread that ran it."""
    db_path = tmp_path / "db.sqlite3"
    with vemo.enabled(config={}, db_path=db_path) as recording:
        if on_threads:
            workers = [threading.Thread(target=run) for _ in range(on_threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
        else:
            run()
    trace = read_trace(db.get_trace(db_path, recording.trace_id).path)
    names = {"fib", "numbers", "first", "second", "feed", "deep", "gen_from_deep"}
    threads = [[f for f in t.frames() if f["co_name"] in names] for t in trace.threads]
    return [frames for frames in threads if frames]


def check_stretches(frames):
    """Replays the events: every entering event opens a stretch with a new id;
    its call site is the innermost open stretch at the caller's line; the
    leaving event closes the innermost stretch with the same id."""
    open_stretches = []  # (frame id, co_name)
    seen_ids = set()
    for frame in frames:
        event, frame_id, site = frame["event"], frame["frame_id"], frame["user_code_call_site"]
        if event in ("call", "resume", "throw"):
            assert frame_id not in seen_ids, frame
            seen_ids.add(frame_id)
            if open_stretches:
                assert site_matches(site, open_stretches[-1], frame["co_name"]), frame
            else:
                # The outermost one was called from the test itself.
                assert site is None or site["call_frame_id"] not in seen_ids, frame
            open_stretches.append((frame_id, frame["co_name"]))
        else:
            assert open_stretches and open_stretches[-1][0] == frame_id, frame
            open_stretches.pop()
            if open_stretches:
                assert site_matches(site, open_stretches[-1], frame["co_name"]), frame
    assert not open_stretches
    return seen_ids


@pytest.mark.parametrize(
    ("workload", "entered"),
    [
        # fib(6): 25 calls, sibling calls at each depth reuse one address.
        (lambda ns: ns["fib"](6), 25),
        # A generator started, then resumed three times, from three callers.
        (lambda ns: ns["feed"](), 1 + 3 + 1 + 3),
        # A generator run under a chain of recursive frames.
        (lambda ns: ns["deep"](4), 5 + 1 + 1 + 3),
    ],
    ids=["recursion", "generator-callers", "generator-under-recursion"],
)
@pytest.mark.parametrize("on_threads", [0, 3], ids=["main", "threads"])
def test_each_stretch_has_its_own_id_and_its_caller_as_call_site(tool, tmp_path, workload, entered, on_threads):
    ns = load()
    per_thread = frames_of(tmp_path, lambda: workload(ns), on_threads=on_threads)
    assert len(per_thread) == max(on_threads, 1)
    all_ids = set()
    for frames in per_thread:
        ids = check_stretches(frames)
        assert len(ids) == entered
        assert not ids & all_ids
        all_ids |= ids


def test_a_generator_resume_names_the_caller_that_resumed_it(tool, tmp_path):
    ns = load()
    [frames] = frames_of(tmp_path, ns["feed"])
    resumes = [f for f in frames if f["co_name"] == "numbers" and f["event"] in ("call", "resume")]
    callers = {f["frame_id"]: f["co_name"] for f in frames if f["event"] == "call"}
    assert [callers[f["user_code_call_site"]["call_frame_id"]] for f in resumes] == ["first", "second", "first", "feed"]
    assert [f["user_code_call_site"]["line_number"] for f in resumes] == [13, 16, 13, 23]


ONE_ADDRESS = '''
def first(restart):
    return 1

def entered_while_idle(restart):
    restart()
    return 2
'''


def test_a_frame_entered_while_idle_does_not_inherit_the_id_of_a_frame_that_left(tool, tmp_path):
    # Both functions are called from the same place, so their frames take
    # the same address; the second one is entered while the monitor is idle
    # and only its return happens while it records again: a return without
    # a recorded entry, which must not be recorded (least of all under the
    # first frame's id).
    from monitor_support import new_monitor
    from vemo import monitoring

    ns = {"__name__": "sites"}
    exec(compile(ONE_ADDRESS, "/srv/sites/one_address.py", "exec"), ns)
    monitor = new_monitor(tmp_path)
    monitoring.start(monitor)
    for function in (ns["first"], ns["entered_while_idle"]):
        function(lambda: monitoring.start(monitor))
        monitoring.stop(monitor)
    [thread] = read_trace(monitor.build_trace()).threads
    frames = [(f["event"], f["co_name"]) for f in thread.frames() if f["co_name"] in ns]
    assert frames == [("call", "first"), ("return", "first")]


def test_on_a_thread_with_little_stack_every_stretch_keeps_its_id_and_call_site(tool, tmp_path):
    # With less free stack than the guard's fast path wants, every event
    # goes through the guard's decision, which tracks frames by their own
    # key; there is still room to record them all, values included.
    ns = load()
    previous = threading.stack_size(512 * 1024)
    try:
        [frames] = frames_of(tmp_path, lambda: (ns["fib"](5), ns["feed"]()), on_threads=1)
    finally:
        threading.stack_size(previous)
    assert len(check_stretches(frames)) == 15 + 8
    assert not any("values_omitted" in frame for frame in frames)


PROFILED_ONE_ADDRESS = '''
import sys

def returns(native, seen):
    seen.append(id(sys._getframe()))
    return 1

def suspended(native, seen):
    seen.append(id(sys._getframe()))
    yield 1

def entered_unprofiled(native, seen):
    native.register_threading_profiler(None, None, None)
    seen.append(id(sys._getframe()))
    return 2

def run(native, seen, dead):
    if dead == "returns":
        returns(native, seen)
    else:
        gen = suspended(native, seen)
        next(gen)
        del gen  # dropped at its yield: no event of its own ends it
        # The generator object, freed after its frame object, left the
        # block the next frame object would take: a new generator takes it.
        spare = suspended(native, seen)
    sys.setprofile(None)
    entered_unprofiled(native, seen)
'''


@pytest.mark.parametrize("dead", ["returns", "suspended"])
def test_a_profiled_frame_entered_unrecorded_does_not_inherit_a_dead_frame_id(tmp_path, dead):
    # The profile hook names frames by their frame object, and frame objects
    # of the same size are recycled at once: the second function's frame
    # object takes the address of the first one's, which is gone (returned,
    # or a generator dropped while suspended at a yield). It is entered while
    # no profile function is installed; its return, profiled again, has no
    # recorded entry and must not be recorded under the dead frame's id.
    from vemo import profiling

    ns = {"__name__": "sites"}
    exec(compile(PROFILED_ONE_ADDRESS, "/srv/sites/profiled.py", "exec"), ns)
    host = profiling.Profiler({"threading": False}, db_path=tmp_path / "db.sqlite3")
    seen = []
    try:
        native = profiling.start(host)
        ns["run"](native, seen, dead)
    finally:
        profiling.stop()
    if seen[0] != seen[1]:
        # An allocator that holds freed memory back (AddressSanitizer's
        # quarantine) never hands the block out again: no fault to show.
        pytest.skip("the second frame object did not take the first one's address")
    [thread] = read_trace(native.build_trace()).threads
    *dead_frames, last = [(f["event"], f["co_name"], f["frame_id"]) for f in thread.frames() if f["co_name"] != "run"]
    # Dropping the generator closes it with a stretch of its own on 3.12,
    # not on 3.13 (where no code of it is left to run).
    stretch = [("call", dead), ("return", dead)]
    assert [frame[:2] for frame in dead_frames] in (stretch, stretch * 2)
    assert last[:2] == ("return", "entered_unprofiled")
    assert last[2] not in {frame[2] for frame in dead_frames}
