"""Runs one fuzz target under atheris (libFuzzer for Python):

    python tests/fuzz/fuzz.py reader|encoder [libFuzzer options...]

`reader` mutates trace containers (seeds: corpus/reader) and reads them
the way `vemo show` and `vemo recover` do; `encoder` builds Python values
from the input and encodes them with the native encoder and the host
serializer. tools/fuzz runs both; crash inputs go to crashes/<target>/.
"""

from __future__ import annotations

import sys
from pathlib import Path

import atheris

HERE = Path(__file__).resolve().parent

with atheris.instrument_imports(include=["vemo", "targets"]):
    import targets

TARGETS = {"reader": targets.check_container, "encoder": targets.check_encoder}


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        raise SystemExit(f"usage: {sys.argv[0]} {'|'.join(TARGETS)} [libFuzzer options...]")
    name = sys.argv[1]
    target = TARGETS[name]
    # The recursion limit must leave room for the deep values the encoder
    # target builds (the encoders stop at their own depth limit).
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))
    atheris.Setup([sys.argv[0], *sys.argv[2:]], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
