"""A small bookshop: orders come in, a packing thread handles them, one
order fails for lack of stock, and a report is printed at the end.

Record it with ``vemo run examples/bookshop.py`` and look at the trace with
``vemo show``: it has classes, a generator, an exception that is raised and
handled, and a second thread.
"""

from __future__ import annotations

import queue
import sys
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from decimal import Decimal


class OutOfStock(Exception):
    """An order asked for more copies than the shop has."""

    def __init__(self, title: str, wanted: int, available: int) -> None:
        super().__init__(f"{title}: wanted {wanted}, have {available}")
        self.title = title


@dataclass(frozen=True)
class Book:
    title: str
    price: Decimal


@dataclass
class Order:
    number: int
    lines: list[tuple[Book, int]]
    status: str = "new"

    def line_totals(self) -> Iterator[Decimal]:
        """Yield the price of each line of the order."""
        for book, copies in self.lines:
            yield book.price * copies

    def total(self) -> Decimal:
        return sum(self.line_totals(), Decimal("0"))


@dataclass
class Inventory:
    stock: dict[str, int] = field(default_factory=dict)

    def take(self, book: Book, copies: int) -> None:
        available = self.stock.get(book.title, 0)
        if copies > available:
            raise OutOfStock(book.title, copies, available)
        self.stock[book.title] = available - copies


def pack_orders(inventory: Inventory, orders: queue.Queue[Order | None], done: list[Order]) -> None:
    """The packing thread: take each order's books from the shelves."""
    while (order := orders.get()) is not None:
        try:
            for book, copies in order.lines:
                inventory.take(book, copies)
            order.status = "packed"
        except OutOfStock as problem:
            order.status = f"refused ({problem})"
        done.append(order)


def main(argv: list[str]) -> int:
    dune = Book("Dune", Decimal("9.99"))
    emma = Book("Emma", Decimal("4.50"))
    inventory = Inventory({"Dune": 3, "Emma": 1})
    orders: queue.Queue[Order | None] = queue.Queue()
    done: list[Order] = []
    packer = threading.Thread(target=pack_orders, args=(inventory, orders, done), name="packer")
    packer.start()
    for number, lines in enumerate([[(dune, 2)], [(emma, 1), (dune, 1)], [(emma, 1)]], start=1):
        orders.put(Order(number, lines))
    orders.put(None)
    packer.join()
    for order in done:
        print(f"order {order.number}: {order.total()} {order.status}")
    print(f"left on the shelves: {inventory.stock}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
