"""Runs modules of CPython's own regression test suite plain and recorded,
and compares what they did.

    .venv/3.13/bin/python tools/regrtest_compare.py [MODULE ...] [--seed N]

Each module runs twice, each run in a fresh project directory of its own:
``python -m test --randseed SEED MODULE`` and ``vemo run -m test --randseed
SEED MODULE`` with ``filters = {include_frames = ["/test/"]}`` in the
project's ``.vemo/config.toml``, so that the test package itself is
recorded. The outcome of a run is its exit status, regrtest's result line,
its count of tests run, failed and skipped, and its count of test files
(which says when a test altered the execution environment). For the recorded run the
script also reads back every trace it left through ``vemo.trace.read_trace``
(which checks the whole container) and collects the lines Vemo printed on
standard error besides its "saved trace" line.

It prints one row per module and exits 1 when any module behaved
differently recorded, left a trace that does not read back, or saved none.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

MODULES = [
    "test_json",
    "test_enum",
    "test_dataclasses",
    "test_functools",
    "test_itertools",
    "test_collections",
    "test_contextlib",
    "test_coroutines",
    "test_exceptions",
    "test_re",
    "test_statistics",
    "test_fractions",
    "test_decimal",
    "test_threading",
    "test_generators",
]
CONFIG = 'filters = {include_frames = ["/test/"]}\n'
SAVED = re.compile(r"^vemo: saved trace (trc_\w+)", re.M)


@dataclass
class Outcome:
    status: int
    result: str
    counts: str
    files: str
    seconds: float
    stderr: str = ""
    traces: list[str] = field(default_factory=list)
    unreadable: list[str] = field(default_factory=list)
    noise: list[str] = field(default_factory=list)

    def same_as(self, other: Outcome) -> bool:
        return (self.status, self.result, self.counts, self.files) == (
            other.status,
            other.result,
            other.counts,
            other.files,
        )


def result_of(output: str) -> tuple[str, str, str]:
    """regrtest's result ("SUCCESS", "FAILURE", ...), its test counts and its
    test file counts ("run=1/1 env_changed=1" when the environment changed)."""
    results = re.findall(r"^(?:Tests )?[Rr]esult: (\S+)", output, re.M)
    counts = re.findall(r"^Total tests: (.*)$", output, re.M)
    files = re.findall(r"^Total test files: (.*)$", output, re.M)
    return (
        results[-1] if results else "?",
        counts[-1].strip() if counts else "?",
        files[-1].strip() if files else "?",
    )


def run(command: list[str], cwd: Path, timeout: float) -> tuple[int, str, str, float]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSTARTUP")}
    started = time.monotonic()
    try:
        done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        err = expired.stderr or ""
        out = out.decode(errors="replace") if isinstance(out, bytes) else out
        err = err.decode(errors="replace") if isinstance(err, bytes) else err
        return -1, out, err + f"\n(timed out after {timeout:.0f} s)", time.monotonic() - started
    return done.returncode, done.stdout, done.stderr, time.monotonic() - started


def vemo_lines(stderr: str) -> list[str]:
    """What Vemo said on stderr, besides the line naming the saved trace."""
    return [
        line
        for line in stderr.splitlines()
        if ("vemo" in line.lower()) and not SAVED.match(line) and "see it with: vemo show" not in line
    ]


def compare(module: str, seed: int, timeout: float) -> tuple[Outcome, Outcome]:
    from vemo.trace import TraceFormatError, read_trace

    base = [sys.executable, "-m"]
    args = ["test", "--randseed", str(seed), module]
    with tempfile.TemporaryDirectory(prefix=f"regrtest-{module}-") as scratch:
        plain_dir = Path(scratch) / "plain"
        recorded_dir = Path(scratch) / "recorded"
        for directory in (plain_dir, recorded_dir):
            (directory / ".vemo").mkdir(parents=True)
        (recorded_dir / ".vemo" / "config.toml").write_text(CONFIG)

        status, out, err, seconds = run(base + args, plain_dir, timeout)
        plain = Outcome(status, *result_of(out + err), seconds, stderr=err)

        status, out, err, seconds = run(base + ["vemo", "run", "-m"] + args, recorded_dir, timeout)
        recorded = Outcome(status, *result_of(out + err), seconds, stderr=err)
        recorded.noise = vemo_lines(err)
        raw = recorded_dir / ".vemo" / "raw"
        for path in sorted(raw.glob("*.vemo")) if raw.is_dir() else []:
            recorded.traces.append(path.name)
            try:
                read_trace(path)
            except TraceFormatError as error:
                recorded.unreadable.append(f"{path.name}: {error}")
    return plain, recorded


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("modules", nargs="*", default=MODULES, help="regression test modules (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=20261211, help="regrtest's --randseed (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per run (default: %(default)s)")
    parser.add_argument("--verbose", action="store_true", help="print the stderr of runs that differ")
    options = parser.parse_args(argv)

    version = "%d.%d" % sys.version_info[:2]
    print(f"Python {version}, --randseed {options.seed}")
    header = f"{'module':<20} {'plain':<34} {'recorded':<34} {'traces':>6}  {'same':<4} notes"
    print(header)
    print("-" * len(header))
    failed = 0
    for module in options.modules:
        plain, recorded = compare(module, options.seed, options.timeout)
        notes = []
        if recorded.unreadable:
            notes.append(f"{len(recorded.unreadable)} unreadable")
        if not recorded.traces:
            notes.append("no trace")
        if recorded.noise:
            notes.append(f"{len(recorded.noise)} vemo lines on stderr")
        if plain.files != recorded.files:
            notes.append(f"test files: {plain.files} / {recorded.files}")
        same = plain.same_as(recorded)
        ok = same and recorded.traces and not recorded.unreadable
        failed += not ok

        def cell(o: Outcome) -> str:
            return f"{o.status} {o.result} {o.counts}"[:33]

        print(
            f"{module:<20} {cell(plain):<34} {cell(recorded):<34} {len(recorded.traces):>6}  "
            f"{'yes' if same else 'NO':<4} {', '.join(notes)}  ({plain.seconds:.0f} s / {recorded.seconds:.0f} s)",
            flush=True,
        )
        if options.verbose:
            for line in recorded.unreadable + recorded.noise[:10]:
                print("    " + line)
            if not same:
                print("    recorded stderr (last lines):")
                for line in recorded.stderr.splitlines()[-15:]:
                    print("    | " + line)
    print(f"{len(options.modules) - failed} of {len(options.modules)} modules behave the same and read back whole")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
