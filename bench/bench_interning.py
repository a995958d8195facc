"""Repeated large values: time and trace bytes per call with value
interning on and off, side by side in one run.

    .venv/3.13/bin/python bench/bench_interning.py [--calls N] [--size N] [--rounds N]

The workload calls one function N times with the same large str (and, in a
second row, the same large bytes). Each run is a fresh process. "on" is an
ordinary recording; "off" is the same recording after the tracer's value
table was filled (nine values of about 1 MB, each met three times), which
switches interning off for the rest of the tracer's life, so every record
holds the value in full. Bytes per call are the growth of the trace file
per call (a run of the same setup with no calls is subtracted). Times are
the best round of the calls alone; ratios are against a plain run and
against cProfile running the same calls.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

WORKLOAD = '''
def handle(body):
    return len(body)

def serve(body, calls):
    for _ in range(calls):
        handle(body)
'''


def child(mode: str, kind: str, size: int, calls: int) -> None:
    namespace = {"__name__": "bench_app"}
    exec(compile(WORKLOAD, "/srv/bench_app/views.py", "exec"), namespace)
    serve = namespace["serve"]
    body = ("x" * size) if kind == "str" else (b"x" * size)
    if mode == "plain":
        start = time.perf_counter()
        serve(body, calls)
        print(json.dumps({"seconds": time.perf_counter() - start, "bytes": 0}))
        return
    if mode == "cprofile":
        import cProfile

        profiler = cProfile.Profile()
        profiler.enable()
        start = time.perf_counter()
        serve(body, calls)
        elapsed = time.perf_counter() - start
        profiler.disable()
        print(json.dumps({"seconds": elapsed, "bytes": 0}))
        return

    import vemo
    from vemo import db

    with tempfile.TemporaryDirectory() as directory:
        db_path = os.path.join(directory, "db.sqlite3")
        with vemo.enabled(config={}, db_path=db_path) as recording:
            if mode == "off":
                fill = [str(i) * 1_000_000 for i in range(9)]
                for value in fill:
                    serve(value, 1)
                    serve(value, 1)
            serve(body, 1)  # the first sightings, outside the timed calls
            start = time.perf_counter()
            serve(body, calls)
            elapsed = time.perf_counter() - start
        size_on_disk = os.path.getsize(db.get_trace(db_path, recording.trace_id).path)
    print(json.dumps({"seconds": elapsed, "bytes": size_on_disk}))


def run(mode: str, kind: str, size: int, calls: int) -> dict:
    result = subprocess.run(
        [sys.executable, __file__, "--child", mode, kind, str(size), str(calls)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--size", type=int, default=10_240)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=4, metavar=("MODE", "KIND", "SIZE", "CALLS"))
    args = parser.parse_args()
    if args.child:
        mode, kind, size, calls = args.child
        child(mode, kind, int(size), int(calls))
        return

    print(f"Python {sys.version.split()[0]}, {args.calls} calls with a {args.size}-byte value, best of {args.rounds}")
    header = (
        f"{'value':<6} {'mode':<4} {'us/call':>8} {'x plain':>8} {'x cProfile':>10} "
        f"{'trace bytes/call':>17} {'trace MB':>9}"
    )
    print(header)
    for kind in ("str", "bytes"):
        best = {}
        for mode in ("plain", "cprofile", "on", "off"):
            rounds = [run(mode, kind, args.size, args.calls) for _ in range(args.rounds)]
            best[mode] = min(rounds, key=lambda r: r["seconds"])
        for mode in ("on", "off"):
            empty = run(mode, kind, args.size, 0)["bytes"]
            per_call = (best[mode]["bytes"] - empty) / args.calls
            seconds = best[mode]["seconds"]
            print(
                f"{kind:<6} {mode:<4} {seconds / args.calls * 1e6:>8.2f} "
                f"{seconds / best['plain']['seconds']:>8.1f} {seconds / best['cprofile']['seconds']:>10.1f} "
                f"{per_call:>17.1f} {best[mode]['bytes'] / 1e6:>9.2f}"
            )
        print(
            f"{kind:<6} plain {best['plain']['seconds'] / args.calls * 1e6:>7.2f} us/call; "
            f"cProfile {best['cprofile']['seconds'] / args.calls * 1e6:.2f} us/call"
        )


if __name__ == "__main__":
    main()
