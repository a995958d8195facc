"""Records a few small programs with the installed Vemo and copies their
trace containers into corpus/reader/ (the seed inputs of the reader fuzzer).

    python tests/fuzz/make_corpus.py
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

PROGRAMS = {
    "calls": """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

class Box:
    def __init__(self, items):
        self.items = list(items)
    def total(self):
        return sum(self.items)

fib(6)
Box([1, 2.5, "x" * 3]).total
print(Box(range(4)).total(), {"k": (1, None, b"\\x00")})
""",
    "generators_exceptions": """
def gen(n):
    for i in range(n):
        got = yield i
        if got:
            raise ValueError(got)

g = gen(5)
next(g); g.send(None)
try:
    g.send("boom")
except ValueError as error:
    caught = error
try:
    {}["missing"]
except KeyError:
    pass
""",
    "threads": """
import threading

def work(k):
    return [k * i for i in range(3)]

threads = [threading.Thread(target=work, args=(k,), name=f"w{k}") for k in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
""",
}


def main() -> int:
    out = HERE / "corpus" / "reader"
    out.mkdir(parents=True, exist_ok=True)
    for name, source in PROGRAMS.items():
        with tempfile.TemporaryDirectory() as tmp:
            project = Path(tmp)
            (project / f"{name}.py").write_text(source)
            subprocess.run([sys.executable, "-m", "vemo", "run", f"{name}.py"], cwd=project, check=True,
                           stdout=subprocess.DEVNULL)
            containers = sorted(project.glob(".vemo/**/*.vemo"))
            if len(containers) != 1:
                raise SystemExit(f"{name}: expected one trace container, found {containers}")
            shutil.copyfile(containers[0], out / f"{name}.vemo")
            print(f"{name}.vemo: {containers[0].stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
