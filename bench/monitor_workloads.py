"""Call-heavy workloads for the monitor benchmark: plain recursion, small
methods on objects, and a pyperformance-style N-queens solver."""

from __future__ import annotations


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def recursion() -> int:
    return fib(20)


class Vector:
    __slots__ = ("x", "y")

    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y

    def add(self, other: Vector) -> Vector:
        return Vector(self.x + other.x, self.y + other.y)

    def scale(self, k: float) -> Vector:
        return Vector(self.x * k, self.y * k)

    def dot(self, other: Vector) -> float:
        return self.x * other.x + self.y * other.y


def small_methods() -> float:
    total = 0.0
    v = Vector(1.0, 2.0)
    w = Vector(0.5, -1.0)
    for _ in range(3000):
        v = v.add(w).scale(0.5)
        total += v.dot(w)
    return total


def permutations(iterable, r=None):
    """The itertools recipe, as a generator, so yields and resumes count."""
    pool = tuple(iterable)
    n = len(pool)
    r = n if r is None else r
    indices = list(range(n))
    cycles = list(range(n - r + 1, n + 1))[::-1]
    yield tuple(pool[i] for i in indices[:r])
    while n:
        for i in reversed(range(r)):
            cycles[i] -= 1
            if cycles[i] == 0:
                indices[i:] = indices[i + 1 :] + indices[i : i + 1]
                cycles[i] = n - i
            else:
                j = cycles[i]
                indices[i], indices[-j] = indices[-j], indices[i]
                yield tuple(pool[i] for i in indices[:r])
                break
        else:
            return


def n_queens(queen_count: int):
    cols = range(queen_count)
    for vec in permutations(cols):
        if queen_count == len({vec[i] + i for i in cols}) == len({vec[i] - i for i in cols}):
            yield vec


def nqueens() -> int:
    return len(list(n_queens(6)))


WORKLOADS = {"recursion": recursion, "small_methods": small_methods, "nqueens": nqueens}
