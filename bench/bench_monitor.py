"""What recording costs, side by side with cProfile and VizTracer, in one run.

    make bench                                   # installs VizTracer, runs this
    .venv/3.13/bin/python bench/bench_monitor.py [--rounds N] [workload ...]
    .venv/3.13/bin/python bench/bench_monitor.py --memory [--events N]

Every (tool, workload) pair runs in a process of its own: a plain run, cProfile,
VizTracer with its defaults, VizTracer logging arguments and return values
(log_func_args=True, log_func_retval=True), vemo (the monitor back end,
sys.monitoring tool id 3), vemo_lines (the same with line_events on: the
workload's assignments recorded too), vemo_profile (the profile-hook back end) and
noop_profile (a profile hook that does nothing: what the hook itself costs).
A round repeats the workload's unit (the small function in monitor_workloads,
which the callgrind script runs once) as many times as take about --seconds
(default 0.2) in a plain run, calibrated once per workload; every tool runs
the same count. Each process starts its tracer, runs the unit once to warm
up, then takes the best of N rounds (steady state: code seen before,
locations the tracer switched off stay off), stops the tracer and saves its
trace, timed apart. The trace holds every run.

Per workload it prints, for each tool: the slowdown over the plain run, the
extra nanoseconds per call (Python function calls of the workload's own code,
counted in a separate pass), the bytes of the saved trace per call (the
trace's size divided by all the calls it holds), the peak RSS of the process
and the time of saving the trace. VizTracer keeps its last million entries
only (its default buffer), so its trace bytes and save times cover those.

--memory records fib until about N frame events (default 20 million) and
prints the peak RSS next to the same work run plainly.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import monitor_workloads  # noqa: E402

TOOLS = ("plain", "cprofile", "viztracer", "viztracer_args", "vemo", "vemo_lines", "vemo_profile", "noop_profile")
EVENTS = ("PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW")
COUNT_TOOL = 4


def count_events(fn, names=EVENTS) -> int:
    """Events of the workload module's own code during one run of `fn`
    (frame events by default; pass ("PY_START",) for calls)."""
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
        for name in names:
            event = getattr(events, name)
            mask |= event
            sys.monitoring.register_callback(
                COUNT_TOOL, event, unwinding if name in ("PY_UNWIND", "PY_THROW") else counter
            )
        sys.monitoring.set_events(COUNT_TOOL, mask)
        fn()
    finally:
        sys.monitoring.set_events(COUNT_TOOL, 0)
        for name in names:
            sys.monitoring.register_callback(COUNT_TOOL, getattr(events, name), None)
        sys.monitoring.free_tool_id(COUNT_TOOL)
        sys.monitoring.restart_events()
    return count


class Plain:
    def start(self):
        pass

    def stop(self):
        pass

    def save(self, directory: str) -> int:
        return 0


class CProfile:
    def start(self):
        import cProfile

        self.profile = cProfile.Profile()
        self.profile.enable()

    def stop(self):
        self.profile.disable()

    def save(self, directory: str) -> int:
        path = os.path.join(directory, "profile.out")
        self.profile.dump_stats(path)
        return os.path.getsize(path)


class VizTracer:
    def __init__(self, **options):
        self.options = options

    def start(self):
        from viztracer import VizTracer as Tracer

        self.tracer = Tracer(verbose=0, **self.options)
        self.tracer.start()

    def stop(self):
        self.tracer.stop()

    def save(self, directory: str) -> int:
        path = os.path.join(directory, "viztracer.json")
        self.tracer.save(path)
        return os.path.getsize(path)


class Vemo:
    def __init__(self, directory: str, config: dict | None = None):
        self.db_path = os.path.join(directory, "db.sqlite3")
        self.config = config or {}

    def start(self):
        from vemo import _vemo, monitoring

        self.monitor = _vemo.register_monitor(self.db_path, self.config, "bench", False)
        monitoring.start(self.monitor)

    def stop(self):
        from vemo import monitoring

        monitoring.stop(self.monitor)

    def save(self, directory: str) -> int:
        from vemo.paths import container_path

        self.monitor.save()
        return container_path(self.db_path, self.monitor.trace_id).stat().st_size


class VemoProfile:
    def __init__(self, directory: str):
        self.db_path = os.path.join(directory, "db.sqlite3")

    def start(self):
        from vemo import profiling

        self.profiler = profiling.start(profiling.Profiler({}, db_path=self.db_path, source="bench"))

    def stop(self):
        from vemo import profiling

        profiling.stop()

    def save(self, directory: str) -> int:
        from vemo.paths import container_path

        self.profiler.save()
        return container_path(self.db_path, self.profiler.trace_id).stat().st_size


class NoopProfile(Plain):
    def start(self):
        from vemo import _vemo

        _vemo.register_noop_profiler()

    def stop(self):
        sys.setprofile(None)


def make_tool(name: str, directory: str):
    if name == "plain":
        return Plain()
    if name == "cprofile":
        return CProfile()
    if name == "viztracer":
        return VizTracer()
    if name == "viztracer_args":
        return VizTracer(log_func_args=True, log_func_retval=True)
    if name == "vemo":
        return Vemo(directory)
    if name == "vemo_lines":
        return Vemo(directory, {"line_events": True})
    if name == "vemo_profile":
        return VemoProfile(directory)
    if name == "noop_profile":
        return NoopProfile()
    raise SystemExit(f"unknown tool {name}")


def calibrate(workload: str, seconds: float) -> int:
    """How many runs of the workload's unit take about `seconds` plainly."""
    fn = monitor_workloads.WORKLOADS[workload]
    fn()
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return max(1, round(seconds / best))


def child(tool_name: str, workload: str, rounds: int, repeat: int) -> None:
    fn = monitor_workloads.WORKLOADS[workload]
    with tempfile.TemporaryDirectory() as directory:
        tool = make_tool(tool_name, directory)
        tool.start()
        try:
            fn()  # warm-up, recorded too
            best = float("inf")
            for _ in range(rounds):
                t0 = time.perf_counter()
                for _ in range(repeat):
                    fn()
                best = min(best, time.perf_counter() - t0)
        finally:
            tool.stop()
        t2 = time.perf_counter()
        size = tool.save(directory)
        save = time.perf_counter() - t2
        if tool_name in ("vemo", "vemo_lines"):
            from vemo import monitoring

            monitoring.release_tool()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"best": best, "bytes": size, "rss": rss, "save": save}))


def run_child(*args: str) -> dict:
    out = subprocess.run([sys.executable, __file__, *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def memory_child(mode: str, events: int) -> None:
    per_run = count_events(monitor_workloads.recursion)
    runs = max(1, events // per_run)
    with tempfile.TemporaryDirectory() as directory:
        tool = make_tool(mode, directory)
        tool.start()
        try:
            for _ in range(runs):
                monitor_workloads.recursion()
        finally:
            tool.stop()
        size = tool.save(directory)
        if mode == "vemo":
            from vemo import monitoring

            monitoring.release_tool()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"events": runs * per_run, "rss": rss, "bytes": size}))


def memory(events: int) -> None:
    print(f"Python {sys.version.split()[0]}: peak RSS recording fib for about {events:,} frame events")
    plain = run_child("--memory-child", "plain", str(events))
    vemo = run_child("--memory-child", "vemo", str(events))
    mib = 1024 * 1024
    print(f"plain {plain['rss'] / mib:.1f} MiB, vemo {vemo['rss'] / mib:.1f} MiB "
          f"(+{(vemo['rss'] - plain['rss']) / mib:.1f} MiB) for {vemo['events']:,} events, "
          f"trace {vemo['bytes'] / mib:.1f} MiB")


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if sys.argv[1:2] == ["--calibrate"]:
        print(json.dumps({"repeat": calibrate(sys.argv[2], float(sys.argv[3]))}))
        return
    if sys.argv[1:2] == ["--memory-child"]:
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workloads", nargs="*", default=list(monitor_workloads.WORKLOADS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=0.2, help="plain time of one round")
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--memory", action="store_true", help="peak RSS over a long recording instead")
    parser.add_argument("--events", type=int, default=20_000_000)
    args = parser.parse_args()
    if args.memory:
        memory(args.events)
        return
    tools = args.tools.split(",")
    print(f"Python {sys.version.split()[0]}, {os.uname().machine}, {os.cpu_count()} CPUs, "
          f"best of {args.rounds} rounds of about {args.seconds:g} s plain, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    header = f"{'workload':<17}{'tool':<15}{'ms':>9}{'x plain':>9}{'+ns/call':>12}{'B/call':>9}{'RSS MiB':>9}{'save ms':>9}"
    print(header)
    for name in args.workloads:
        fn = monitor_workloads.WORKLOADS[name]
        fn()
        unit_calls = count_events(fn, ("PY_START",))
        repeat = run_child("--calibrate", name, str(args.seconds))["repeat"]
        calls = unit_calls * repeat
        recorded_calls = unit_calls * (1 + args.rounds * repeat)
        results = {tool: run_child("--child", tool, name, str(args.rounds), str(repeat)) for tool in tools}
        plain = results["plain"]["best"] if "plain" in results else float("nan")
        for tool, r in results.items():
            extra = (r["best"] - plain) / calls * 1e9 if calls else float("nan")
            per_call = r["bytes"] / recorded_calls if calls else float("nan")
            print(f"{name:<17}{tool:<15}{r['best'] * 1e3:>9.2f}{r['best'] / plain:>9.2f}{extra:>12.0f}"
                  f"{per_call:>9.0f}{r['rss'] / 1048576:>9.1f}{r['save'] * 1e3:>9.1f}")
        print(f"{'':<17}({calls:,} calls a round: {repeat} x {unit_calls:,})")


if __name__ == "__main__":
    main()
