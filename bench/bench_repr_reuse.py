"""Repr-heavy code recorded with repr reuse off and on, side by side in one
run: objects with a costly ``__repr__`` passed through many calls, a few of
them changed now and then.

    .venv/3.13/bin/python bench/bench_repr_reuse.py [--calls N] [--rounds N]

Prints, per configuration, the best round's time, its ratio to the plain
run and to cProfile run the same way, the time per call and the trace bytes
per call, and the reuse counters of the "on" rounds.
"""

from __future__ import annotations

import argparse
import cProfile
import os
import sys
import tempfile
import time
import types
from pathlib import Path

import vemo
from vemo import _vemo, db

SOURCE = '''
import dataclasses


class Matrix:
    def __init__(self, name, rows):
        self.name = name
        self.rows = rows
        self.scale = 1.0

    def __repr__(self):
        return f"Matrix({self.name!r}, scale={self.scale}, rows={self.rows!r})"


@dataclasses.dataclass
class Order:
    number: int
    customer: dict
    lines: list


def transform(matrix, order, step):
    return scaled(matrix, step) + priced(order, step)


def scaled(matrix, step):
    return step * matrix.scale


def priced(order, step):
    return len(order.lines) + step


def run(calls):
    matrices = [Matrix(f"m{i}", [[(r * 7 + c) / 3 for c in range(8)] for r in range(8)]) for i in range(4)]
    orders = [Order(n, {"name": f"customer {n}", "tier": n % 3}, [("item", n, 2.5)] * 6) for n in range(4)]
    total = 0.0
    for step in range(calls):
        matrix = matrices[step % 4]
        order = orders[step % 4]
        if step % 50 == 0:
            matrix.scale += 0.5  # some state changes: those reprs are recomputed
        total += transform(matrix, order, step)
    return total
'''


def load():
    module = types.ModuleType("bench_app")  # dataclasses look their module up
    sys.modules["bench_app"] = module
    exec(compile(SOURCE, "bench_app/repr_heavy.py", "exec"), module.__dict__)
    return module.run


def plain_round(calls):
    run = load()
    start = time.perf_counter()
    run(calls)
    return time.perf_counter() - start, 0


def cprofile_round(calls):
    run = load()
    profiler = cProfile.Profile()
    start = time.perf_counter()
    profiler.enable()
    run(calls)
    profiler.disable()
    return time.perf_counter() - start, 0


def vemo_round(calls, reuse):
    _vemo._repr_reuse_configure(enabled=reuse)
    run = load()
    with tempfile.TemporaryDirectory() as tmp:
        db_path = Path(tmp) / "db.sqlite3"
        start = time.perf_counter()
        with vemo.enabled(config={}, db_path=db_path) as recording:
            run(calls)
        elapsed = time.perf_counter() - start
        size = os.path.getsize(db.get_trace(db_path, recording.trace_id).path)
    return elapsed, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    events = args.calls * 3  # transform, scaled, priced

    configurations = {
        "plain": plain_round,
        "cProfile": cprofile_round,
        "vemo, reuse off": lambda calls: vemo_round(calls, False),
        "vemo, reuse on": lambda calls: vemo_round(calls, True),
    }
    best = {name: (float("inf"), 0) for name in configurations}
    _vemo._repr_reuse_stats(reset=True)
    on_stats = None
    for _ in range(args.rounds):
        for name, round_fn in configurations.items():
            if name == "vemo, reuse on":
                _vemo._repr_reuse_stats(reset=True)
            result = round_fn(args.calls)
            if name == "vemo, reuse on":
                on_stats = _vemo._repr_reuse_stats(reset=True)
            if result[0] < best[name][0]:
                best[name] = result
    _vemo._repr_reuse_configure(enabled=True)

    plain = best["plain"][0]
    profiled = best["cProfile"][0]
    print(f"{args.calls} loop steps, {events} recorded calls, best of {args.rounds} rounds")
    print(f"{'configuration':<18}{'seconds':>10}{'x plain':>10}{'x cProfile':>12}{'us/call':>10}{'bytes/call':>12}")
    for name, (seconds, size) in best.items():
        per_call = seconds / events * 1e6
        bytes_per_call = f"{size / events:.1f}" if size else "-"
        print(
            f"{name:<18}{seconds:>10.3f}{seconds / plain:>10.2f}{seconds / profiled:>12.2f}"
            f"{per_call:>10.2f}{bytes_per_call:>12}"
        )
    off, on = best["vemo, reuse off"], best["vemo, reuse on"]
    print(f"reuse on / reuse off: time {on[0] / off[0]:.2f}, trace bytes {on[1] / off[1]:.3f}")
    if on_stats:
        keys = ("python_reprs", "hits", "deopts", "misses", "confirmations", "uncertifiable", "inserted")
        print("reuse counters (last on round): " + ", ".join(f"{k}={on_stats[k]}" for k in keys))


if __name__ == "__main__":
    main()
