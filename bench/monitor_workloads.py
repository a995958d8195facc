"""Workloads for the monitor benchmark: plain recursion, small methods on
objects, a richards-like scheduler, a pyperformance-style N-queens solver
with generators, dataclasses to JSON, string building, and a library-heavy
workload whose calls are almost all standard-library code."""

from __future__ import annotations

import collections
import dataclasses
import itertools
import json
import re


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



# A richards-like scheduler: tasks of a few kinds exchanging packets through
# a scheduler that picks the next runnable task, many small method calls.
class Packet:
    __slots__ = ("link", "ident", "kind", "datum", "data")

    def __init__(self, link, ident, kind):
        self.link = link
        self.ident = ident
        self.kind = kind
        self.datum = 0
        self.data = [0] * 4

    def append_to(self, queue):
        self.link = None
        if queue is None:
            return self
        last = queue
        while last.link is not None:
            last = last.link
        last.link = self
        return queue


class Task:
    def __init__(self, scheduler, ident, priority, queue):
        self.scheduler = scheduler
        self.ident = ident
        self.priority = priority
        self.queue = queue
        self.held = False
        self.count = 0

    def runnable(self):
        return not self.held and self.queue is not None

    def take_packet(self):
        packet = self.queue
        self.queue = packet.link
        return packet

    def run(self, packet):
        raise NotImplementedError


class WorkTask(Task):
    def run(self, packet):
        self.count += 1
        packet.datum = (packet.datum + self.count) % 26
        packet.ident = 2 if packet.ident == 3 else 3
        return self.scheduler.send(packet, packet.ident)


class HandlerTask(Task):
    def run(self, packet):
        self.count += packet.datum
        if self.count % 7 == 0:
            self.held = True
            return self.scheduler.release(1)
        return self.scheduler.send(packet, 1)


class IdleTask(Task):
    def run(self, packet):
        self.count += 1
        target = 2 + self.count % 2
        self.scheduler.release(target)
        return self.scheduler.send(packet, 1)


class Scheduler:
    def __init__(self):
        self.tasks = {}
        self.sent = 0

    def add(self, task):
        self.tasks[task.ident] = task

    def send(self, packet, ident):
        self.sent += 1
        task = self.tasks[ident]
        task.queue = packet.append_to(task.queue)
        return task

    def release(self, ident):
        task = self.tasks[ident]
        task.held = False
        return task

    def next_task(self):
        for ident in sorted(self.tasks, key=lambda i: -self.tasks[i].priority):
            task = self.tasks[ident]
            if task.runnable():
                return task
        return None

    def run(self, steps):
        for _ in range(steps):
            task = self.next_task()
            if task is None:
                break
            task.run(task.take_packet())
        return self.sent


def richards() -> int:
    scheduler = Scheduler()
    scheduler.add(IdleTask(scheduler, 1, 1, Packet(None, 1, 0)))
    scheduler.add(WorkTask(scheduler, 2, 1000, Packet(Packet(None, 2, 1), 2, 1)))
    scheduler.add(HandlerTask(scheduler, 3, 2000, Packet(None, 3, 1)))
    return scheduler.run(1500)


# Dataclasses to JSON: a few recorded functions, most of the work in the
# standard library (dataclasses.asdict, json).
@dataclasses.dataclass
class Item:
    name: str
    price: float
    tags: list


@dataclasses.dataclass
class Order:
    number: int
    items: list
    note: str = ""


def make_order(number: int) -> Order:
    return Order(number, [Item(f"item{i}", i * 1.5, ["a", "b"]) for i in range(5)])


def dataclasses_json() -> int:
    total = 0
    for number in range(200):
        total += len(json.dumps(dataclasses.asdict(make_order(number))))
    return total


# String building: small functions formatting and joining text.
def render_cell(value: int) -> str:
    return f"<td>{value:>5}</td>"


def render_row(values: list) -> str:
    return "<tr>" + "".join(render_cell(v) for v in values) + "</tr>"


def string_building() -> int:
    rows = [render_row([r * c for c in range(8)]) for r in range(300)]
    return len("\n".join(rows))


# Library-heavy: two recorded calls whose work is almost all standard-library
# code (json, re, dataclasses, collections), which is not recorded; their
# own locals stay small.
WORD = re.compile(r"[a-z]+")
ORDER = Order(1, [Item("a", 1.0, ["x"]), Item("b", 2.0, [])])
PHRASE = "alpha beta gamma alpha"


def library_loop(rounds: int) -> int:
    total = 0
    for _ in range(rounds):
        total += len(json.loads(json.dumps(dataclasses.asdict(ORDER))))
        total += len(collections.Counter(WORD.findall(PHRASE)))
    return total


def library_heavy() -> int:
    return library_loop(3000)


WORKLOADS = {
    "recursion": recursion,
    "small_methods": small_methods,
    "richards": richards,
    "nqueens": nqueens,
    "dataclasses_json": dataclasses_json,
    "string_building": string_building,
    "library_heavy": library_heavy,
}
