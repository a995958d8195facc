"""Instructions per recorded frame event, counted by callgrind.

    .venv/3.13/bin/python bench/callgrind_events.py [workload ...] [--reps N]

For each workload (default: recursion and small_methods from
bench/monitor_workloads.py) it runs, under valgrind's callgrind, one process
that records the workload once and one that records it 1 + N times, each
after a warm-up run that is recorded too. The difference of their
instruction counts divided by N times the workload's frame events is the
steady-state cost of one recorded event, the program's own work included
(plain Python is a few hundred instructions per event). The same is done
without recording, for the plain figure, with the profile-hook back end
(profile; the hook reports each of the monitor's frame events as one call
or return), and with a profile hook that does nothing (noop), for the
hook's own cost. Needs valgrind (Debian: apt-get
install valgrind).

vemo_lines is the monitor with line_events on (assignments recorded); its
extra instructions over vemo are also printed per assignment of the
workload's own code (a store instruction it runs). --modes picks the modes
(plain is always run): `--modes vemo` with another build's interpreter gives
the figure to compare this one's with line_events off against.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def child(workload: str, reps: int, mode: str) -> None:
    import monitor_workloads

    from vemo import _vemo, monitoring, profiling

    fn = monitor_workloads.WORKLOADS[workload]
    if mode in ("plain", "noop"):
        if mode == "noop":
            _vemo.register_noop_profiler()
        fn()
        for _ in range(reps):
            fn()
        sys.setprofile(None)
        return
    if mode == "profile":
        with tempfile.TemporaryDirectory() as tmp:
            profiling.start(profiling.Profiler({}, db_path=os.path.join(tmp, "db.sqlite3"), source="bench"))
            try:
                fn()  # warm-up: code metadata, line tables, arenas
                for _ in range(reps):
                    fn()
            finally:
                profiling.stop()
        return
    with tempfile.TemporaryDirectory() as tmp:
        config = {"line_events": True} if mode == "vemo_lines" else {}
        monitor = _vemo.register_monitor(os.path.join(tmp, "db.sqlite3"), config, "bench", False)
        monitoring.start(monitor)
        try:
            fn()  # warm-up: code metadata, line tables, arenas
            for _ in range(reps):
                fn()
        finally:
            monitoring.stop(monitor)
        monitoring.release_tool()


def instructions(workload: str, reps: int, mode: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
             "--child", workload, str(reps), mode],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if m:
                    return int(m.group(1))
    raise RuntimeError("callgrind wrote no totals")


STORES = {"STORE_FAST", "STORE_DEREF", "STORE_GLOBAL", "STORE_FAST_LOAD_FAST", "STORE_FAST_STORE_FAST"}


def count_stores(fn) -> int:
    """Names the workload module's own code assigns during one run of `fn`
    (a STORE_FAST_STORE_FAST counts twice)."""
    import dis

    import monitor_workloads

    target = monitor_workloads.__file__
    tool = 4
    count = 0
    DISABLE = sys.monitoring.DISABLE
    weights: dict = {}

    def on_instruction(code, offset):
        nonlocal count
        if code.co_filename != target:
            return DISABLE
        if code not in weights:
            weights[code] = {
                i.offset: 2 if i.opname == "STORE_FAST_STORE_FAST" else 1
                for i in dis.get_instructions(code)
                if i.opname in STORES
            }
        weight = weights[code].get(offset)
        if weight is None:
            return DISABLE
        count += weight
        return None

    sys.monitoring.use_tool_id(tool, "bench-count")
    try:
        sys.monitoring.register_callback(tool, sys.monitoring.events.INSTRUCTION, on_instruction)
        sys.monitoring.set_events(tool, sys.monitoring.events.INSTRUCTION)
        fn()
    finally:
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.register_callback(tool, sys.monitoring.events.INSTRUCTION, None)
        sys.monitoring.free_tool_id(tool)
        sys.monitoring.restart_events()
    return count


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    import monitor_workloads
    from bench_monitor import count_events

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workloads", nargs="*", default=["recursion", "small_methods"])
    parser.add_argument("--reps", type=int, default=2)
    parser.add_argument("--modes", nargs="+", choices=("vemo", "vemo_lines", "profile", "noop"),
                        default=["vemo", "vemo_lines", "profile", "noop"], help="what to measure besides plain")
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, callgrind, {args.reps} extra runs")
    modes = ("plain", *args.modes)
    lines_too = "vemo" in modes and "vemo_lines" in modes
    print(f"{'workload':<14}{'events':>9}{'stores':>9}{'plain Ir/ev':>13}"
          + "".join(f"{m + '-plain':>17}" for m in modes[1:])
          + (f"{'lines Ir/store':>16}" if lines_too else ""))
    for name in args.workloads:
        fn = monitor_workloads.WORKLOADS[name]
        fn()
        events = count_events(fn)
        stores = count_stores(fn)
        per = {}
        for mode in modes:
            one = instructions(name, 0, mode)
            more = instructions(name, args.reps, mode)
            per[mode] = (more - one) / (args.reps * events)
        row = f"{name:<14}{events:>9}{stores:>9}{per['plain']:>13.0f}" + "".join(
            f"{per[m] - per['plain']:>17.0f}" for m in modes[1:]
        )
        if lines_too:
            extra = (per["vemo_lines"] - per["vemo"]) * events
            row += f"{extra / stores:>16.0f}" if stores else f"{'-':>16}"
        print(row)


if __name__ == "__main__":
    main()
