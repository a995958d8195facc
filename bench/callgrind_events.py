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
        monitor = _vemo.register_monitor(os.path.join(tmp, "db.sqlite3"), {}, "bench", False)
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


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    import monitor_workloads
    from bench_monitor import count_events

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workloads", nargs="*", default=["recursion", "small_methods"])
    parser.add_argument("--reps", type=int, default=2)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, callgrind, {args.reps} extra runs")
    modes = ("plain", "vemo", "profile", "noop")
    print(f"{'workload':<14}{'events':>9}{'plain Ir/ev':>13}" + "".join(f"{m + '-plain':>15}" for m in modes[1:]))
    for name in args.workloads:
        fn = monitor_workloads.WORKLOADS[name]
        fn()
        events = count_events(fn)
        per = {}
        for mode in modes:
            one = instructions(name, 0, mode)
            more = instructions(name, args.reps, mode)
            per[mode] = (more - one) / (args.reps * events)
        print(f"{name:<14}{events:>9}{per['plain']:>13.0f}" + "".join(f"{per[m] - per['plain']:>15.0f}" for m in modes[1:]))


if __name__ == "__main__":
    main()
