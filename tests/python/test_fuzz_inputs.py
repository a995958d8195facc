"""Replays the fuzzers' seed corpus and every crash input they found
(tests/fuzz) through the fuzz targets: each must pass now."""

import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))
import targets  # noqa: E402

CASES = [
    ("reader", path)
    for path in sorted((FUZZ / "corpus" / "reader").iterdir()) + sorted((FUZZ / "crashes" / "reader").iterdir())
] + [("encoder", path) for path in sorted((FUZZ / "crashes" / "encoder").iterdir())]


@pytest.mark.parametrize(("target", "path"), CASES, ids=lambda c: c if isinstance(c, str) else c.name)
def test_fuzz_input(target, path):
    check = {"reader": targets.check_container, "encoder": targets.check_encoder}[target]
    check(path.read_bytes())


def test_seed_containers_read_back_whole():
    from vemo.trace import read_trace

    for path in sorted((FUZZ / "corpus" / "reader").iterdir()):
        trace = read_trace(path.read_bytes())
        assert trace.threads and all(len(thread) for thread in trace.threads), path.name
