"""Throughput of the native value encoder next to msgpack.packb with a
default hook and the host serializer, on one mixed corpus, in one run.

    .venv/3.13/bin/python bench/bench_encode.py [--rounds N] [--size N]

Each encoder encodes every value of the corpus once per round; the best
round counts. Ratios are against msgpack.packb with a default hook (which
writes less: no extension payloads, reprs as plain strings).
"""

import argparse
import datetime
import decimal
import random
import sys
import time

import msgpack

import vemo._vemo as _vemo
import vemo.serialize as serialize


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __repr__(self):
        return f"Point({self.x}, {self.y})"


class Handle:
    """No custom repr: described as <module.Handle object at 0x...>."""


def make_corpus(size, seed=1234):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "request", "user_id", "total", "é-accent", "naïve"]

    def scalar():
        kind = rng.randrange(8)
        if kind == 0:
            return rng.randrange(-1000, 1000)
        if kind == 1:
            return rng.randrange(-(2**62), 2**62)
        if kind == 2:
            return rng.random() * 1e6
        if kind == 3:
            return rng.choice(words) * rng.randrange(1, 4)
        if kind == 4:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))
        if kind == 5:
            return rng.choice([None, True, False])
        if kind == 6:
            return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randrange(10, 80)))
        return rng.randrange(0, 128)

    def value(depth=0):
        kind = rng.randrange(12 if depth < 3 else 5)
        if kind < 5:
            return scalar()
        if kind == 5:
            return [value(depth + 1) for _ in range(rng.randrange(0, 8))]
        if kind == 6:
            return {rng.choice(words) + str(i): value(depth + 1) for i in range(rng.randrange(0, 8))}
        if kind == 7:
            return tuple(value(depth + 1) for _ in range(rng.randrange(0, 4)))
        if kind == 8:
            return Point(rng.randrange(100), rng.randrange(100))
        if kind == 9:
            return Handle()
        if kind == 10:
            return datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=rng.randrange(10**7))
        return rng.choice([decimal.Decimal("1.25"), {1, 2, 3}, 2**80, frozenset({"a"})])

    return [value() for _ in range(size)]


def plain_default(obj):
    if isinstance(obj, (set, frozenset)):
        return list(obj)
    return repr(obj)


def encoders():
    return [
        ("msgpack.packb(default=...)", lambda v: msgpack.packb(v, default=plain_default)),
        ("vemo native encoder", _vemo._native_dump_msgpack),
        ("vemo host serializer", serialize.dump_msgpack),
    ]


def measure(encode, corpus, rounds):
    best = float("inf")
    out_bytes = 0
    for _ in range(rounds):
        start = time.perf_counter()
        total = 0
        for value in corpus:
            total += len(encode(value))
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        out_bytes = total
    return best, out_bytes


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=5000)
    args = parser.parse_args(argv)

    corpus = make_corpus(args.size)
    # Only the scalar-and-container part, where no Python code should run.
    structural = [v for v in make_corpus(args.size, seed=99) if not _has_leaf(v)]

    print(f"Python {sys.version.split()[0]}, msgpack {'.'.join(map(str, msgpack.version))}")
    for title, data in [("mixed corpus", corpus), ("scalars, lists and dicts only", structural)]:
        print(f"\n{title}: {len(data)} values, best of {args.rounds} rounds")
        results = []
        for name, encode in encoders():
            encode(data[0])  # warm up (creates the serializer state)
            seconds, size = measure(encode, data, args.rounds)
            results.append((name, seconds, size))
        baseline = results[0][1]
        print(f"  {'encoder':<30} {'values/s':>12} {'MB/s out':>10} {'time vs packb':>14}")
        for name, seconds, size in results:
            rate = len(data) / seconds
            print(f"  {name:<30} {rate:>12,.0f} {size / seconds / 1e6:>10.1f} {seconds / baseline:>13.2f}x")


def _has_leaf(value):
    if isinstance(value, list):
        return any(_has_leaf(v) for v in value)
    if isinstance(value, dict):
        return any(_has_leaf(v) for v in value.values())
    return not (value is None or type(value) in (bool, int, float, str, bytes)) or (
        type(value) is int and not -(2**63) <= value < 2**64
    )


if __name__ == "__main__":
    main()
