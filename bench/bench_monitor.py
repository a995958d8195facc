"""Cost of recording call-heavy code with the monitor, next to a plain run
and cProfile, in one run.

    .venv/3.13/bin/python bench/bench_monitor.py [--rounds N]

For each workload (bench/monitor_workloads.py) it prints the best time of a
plain run, of a run recorded by the monitor (sys.monitoring tool id 3) and of
a run under cProfile, the slowdown ratios against the plain run, and the
monitor's extra cost per recorded event (frame events of the workload's own
code, counted in a separate pass). Starting and stopping a session
(registering callbacks, instrumenting code) is timed apart ("session ms").
A second table times the whole path, recording plus save() (the trace file
finished by the writer thread and indexed in SQLite), and gives the bytes of
the trace file per recorded event.
"""

from __future__ import annotations

import argparse
import cProfile
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import monitor_workloads  # noqa: E402

from vemo import _vemo, monitoring  # noqa: E402

EVENTS = ("PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW")
COUNT_TOOL = 4


def best_of(rounds: int, run) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def count_events(fn) -> int:
    """Frame events of the workload module's code during one run of `fn`."""
    target = monitor_workloads.__file__
    count = 0
    DISABLE = sys.monitoring.DISABLE

    def counter(code, *_):
        nonlocal count
        if code.co_filename != target:
            return DISABLE
        count += 1

    def unwinding(code, *_):
        nonlocal count
        if code.co_filename == target:
            count += 1

    events = sys.monitoring.events
    sys.monitoring.use_tool_id(COUNT_TOOL, "vemo-bench-count")
    try:
        mask = 0
        for name in EVENTS:
            event = getattr(events, name)
            mask |= event
            sys.monitoring.register_callback(
                COUNT_TOOL, event, unwinding if name in ("PY_UNWIND", "PY_THROW") else counter
            )
        sys.monitoring.set_events(COUNT_TOOL, mask)
        fn()
    finally:
        sys.monitoring.set_events(COUNT_TOOL, 0)
        for name in EVENTS:
            sys.monitoring.register_callback(COUNT_TOOL, getattr(events, name), None)
        sys.monitoring.free_tool_id(COUNT_TOOL)
        sys.monitoring.restart_events()
    return count


def recorded(rounds: int, fn, db_path: str) -> tuple[float, float]:
    """Best time of `fn` while a fresh monitor records it, and the best time
    of starting and stopping that session (claiming or taking over the tool,
    instrumenting the code)."""
    best = session = float("inf")
    for _ in range(rounds):
        monitor = _vemo.register_monitor(db_path, {}, "bench", False)
        t0 = time.perf_counter()
        monitoring.start(monitor)
        t1 = time.perf_counter()
        try:
            fn()
        finally:
            t2 = time.perf_counter()
            monitoring.stop(monitor)
            t3 = time.perf_counter()
        best = min(best, t2 - t1)
        session = min(session, (t1 - t0) + (t3 - t2))
    return best, session


def recorded_and_saved(rounds: int, fn, db_path: str) -> tuple[float, float, int]:
    """The whole path: best time of a fresh monitor recording `fn` and then
    saving the trace (the file finished by the writer thread, then indexed),
    the best time of the save alone, and the size of the trace file."""
    from vemo.paths import container_path

    best = save_best = float("inf")
    size = 0
    for _ in range(rounds):
        monitor = _vemo.register_monitor(db_path, {}, "bench", False)
        t0 = time.perf_counter()
        monitoring.start(monitor)
        try:
            fn()
        finally:
            monitoring.stop(monitor)
        t1 = time.perf_counter()
        monitor.save()
        t2 = time.perf_counter()
        best = min(best, t2 - t0)
        save_best = min(save_best, t2 - t1)
        size = container_path(db_path, monitor.trace_id).stat().st_size
    return best, save_best, size


def profiled(fn):
    def run():
        profile = cProfile.Profile()
        profile.enable()
        try:
            fn()
        finally:
            profile.disable()

    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "db.sqlite3")
        print(f"Python {sys.version.split()[0]}, best of {args.rounds} rounds")
        print(f"{'workload':<14}{'plain ms':>10}{'vemo ms':>10}{'cProfile ms':>13}"
              f"{'vemo x':>9}{'cProfile x':>12}{'events':>9}{'ns/event':>10}{'session ms':>12}")
        for name, fn in monitor_workloads.WORKLOADS.items():
            fn()  # warm up
            events = count_events(fn)
            plain = best_of(args.rounds, fn)
            vemo, session = recorded(args.rounds, fn, db_path)
            profile = best_of(args.rounds, profiled(fn))
            per_event = (vemo - plain) / events * 1e9 if events else float("nan")
            print(f"{name:<14}{plain * 1e3:>10.2f}{vemo * 1e3:>10.2f}{profile * 1e3:>13.2f}"
                  f"{vemo / plain:>9.1f}{profile / plain:>12.1f}{events:>9}{per_event:>10.0f}{session * 1e3:>12.2f}")
        print()
        print("Recording plus save (file written and indexed):")
        print(f"{'workload':<14}{'plain ms':>10}{'vemo+save ms':>14}{'x':>7}{'save ms':>10}"
              f"{'file bytes':>12}{'bytes/event':>13}")
        for name, fn in monitor_workloads.WORKLOADS.items():
            events = count_events(fn)
            plain = best_of(args.rounds, fn)
            whole, save, size = recorded_and_saved(args.rounds, fn, db_path)
            per_event = size / events if events else float("nan")
            print(f"{name:<14}{plain * 1e3:>10.2f}{whole * 1e3:>14.2f}{whole / plain:>7.1f}{save * 1e3:>10.2f}"
                  f"{size:>12}{per_event:>13.1f}")
        monitoring.release_tool()


if __name__ == "__main__":
    main()
