"""Runs the test suites of popular pure-Python packages plain and recorded,
and compares what they did.

    .venv/3.13/bin/python tools/packages_compare.py [PACKAGE ...]

Each package is a pinned release from PyPI: its source distribution (which
holds its tests) is downloaded and unpacked, the release and its test
requirements are installed into the running environment, and its test suite
runs twice against the installed release, each run in a copy of the
source's tests (and its pytest settings) with a project directory of its
own: ``python -m pytest ...`` and ``vemo run -m pytest ...``, which records
the tests and, for some packages, the package's own modules too. The outcome of a run
is its exit status and pytest's summary counts (passed, failed, skipped,
errors...). For the recorded run the script also reads back every trace it
left through ``vemo.trace.read_trace`` (which checks the whole container)
and collects the lines Vemo printed on standard error besides its "saved
trace" line.

It prints one row per package and exits 1 when any suite behaved
differently recorded, left a trace that does not read back, or saved none.
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from dataclasses import dataclass
from pathlib import Path

from regrtest_compare import run, vemo_lines


@dataclass(frozen=True)
class Package:
    requirement: str  # the pinned release
    tests: list[str]  # pytest arguments, relative to the unpacked source
    requires: list[str]  # what the tests need besides pytest
    include: str | None  # a path fragment of the package's modules to record too


PACKAGES = {
    "attrs": Package("attrs==26.1.0", ["tests"], ["hypothesis", "cloudpickle", "pympler"], "/attr"),
    # Only its tests are recorded: its iterator tests call the library's
    # small functions hundreds of millions of times, which recorded would
    # write tens of gigabytes.
    "more-itertools": Package("more-itertools==11.2.1", ["tests"], [], None),
}
SUMMARY = re.compile(
    r"^(?:=+ )?(\d+ (?:passed|failed|skipped|errors?|xfailed|xpassed|deselected)\b.*?) in [\d.]+s", re.M
)


def summary_of(output: str) -> str:
    """pytest's counts without the time: "1104 passed, 3 skipped"."""
    found = SUMMARY.findall(output)
    return found[-1].strip() if found else "?"


def prepare(package: Package, scratch: Path) -> Path:
    """Installs the release and its test requirements; returns the unpacked
    source distribution."""
    pip = [sys.executable, "-m", "pip", "-q", "--disable-pip-version-check"]
    subprocess.run([*pip, "install", package.requirement, *package.requires], check=True)
    subprocess.run(
        [*pip, "download", "--no-deps", "--no-binary", ":all:", "-d", str(scratch), package.requirement],
        check=True, stdout=subprocess.DEVNULL,
    )
    (archive,) = scratch.glob("*.tar.gz")
    with tarfile.open(archive) as tar:
        tar.extractall(scratch / "source", filter="data")
    (source,) = (scratch / "source").iterdir()
    return source


def compare(name: str, package: Package, timeout: float) -> dict[str, object]:
    from vemo.trace import TraceFormatError, read_trace

    with tempfile.TemporaryDirectory(prefix=f"suite-{name}-") as scratch_text:
        scratch = Path(scratch_text)
        source = prepare(package, scratch)
        outcomes = {}
        for mode in ("plain", "recorded"):
            tree = scratch / mode
            tree.mkdir()
            for name in ("tests", "conftest.py", "pyproject.toml", "setup.cfg", "tox.ini", "pytest.ini"):
                if (source / name).is_dir():
                    shutil.copytree(source / name, tree / name)
                elif (source / name).is_file():
                    shutil.copyfile(source / name, tree / name)
            (tree / ".vemo").mkdir()
            pytest = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", *package.tests]
            if mode == "plain":
                command = [sys.executable, *pytest]
            else:
                if package.include:
                    (tree / ".vemo" / "config.toml").write_text(
                        f'filters = {{include_frames = ["{package.include}"]}}\n'
                    )
                command = [sys.executable, "-m", "vemo", "run", *pytest]
            status, out, err, seconds = run(command, tree, timeout)
            outcome: dict[str, object] = {
                "status": status, "summary": summary_of(out + err), "seconds": seconds, "stderr": err,
            }
            if mode == "recorded":
                traces, unreadable = [], []
                raw = tree / ".vemo" / "raw"
                for path in sorted(raw.glob("*.vemo")) if raw.is_dir() else []:
                    traces.append(path.name)
                    try:
                        read_trace(path)
                    except TraceFormatError as error:
                        unreadable.append(f"{path.name}: {error}")
                outcome.update(traces=traces, unreadable=unreadable, noise=vemo_lines(err))
            outcomes[mode] = outcome
        return outcomes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("packages", nargs="*", default=list(PACKAGES), help="packages (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per run (default: %(default)s)")
    parser.add_argument("--verbose", action="store_true", help="print the stderr of runs that differ")
    options = parser.parse_args(argv)
    unknown = [name for name in options.packages if name not in PACKAGES]
    if unknown:
        parser.error(f"unknown package {unknown[0]!r}; known: {', '.join(PACKAGES)}")

    print(f"Python {'%d.%d' % sys.version_info[:2]}")
    header = f"{'package':<16} {'plain':<34} {'recorded':<34} {'traces':>6}  {'same':<4} notes"
    print(header)
    print("-" * len(header))
    failed = 0
    for name in options.packages:
        outcomes = compare(name, PACKAGES[name], options.timeout)
        plain, recorded = outcomes["plain"], outcomes["recorded"]
        same = (plain["status"], plain["summary"]) == (recorded["status"], recorded["summary"])
        same = same and plain["summary"] != "?"
        notes = []
        if recorded["unreadable"]:
            notes.append(f"{len(recorded['unreadable'])} unreadable")
        if not recorded["traces"]:
            notes.append("no trace")
        if recorded["noise"]:
            notes.append(f"{len(recorded['noise'])} vemo lines on stderr")
        ok = same and recorded["traces"] and not recorded["unreadable"]
        failed += not ok

        def cell(o: dict[str, object]) -> str:
            return f"{o['status']} {o['summary']}"[:33]

        print(
            f"{name:<16} {cell(plain):<34} {cell(recorded):<34} {len(recorded['traces']):>6}  "
            f"{'yes' if same else 'NO':<4} {', '.join(notes)}  "
            f"({plain['seconds']:.0f} s / {recorded['seconds']:.0f} s)",
            flush=True,
        )
        if options.verbose or not ok:
            for line in recorded["unreadable"] + recorded["noise"][:10]:
                print("    " + line)
            if not same:
                for mode, outcome in outcomes.items():
                    print(f"    {mode} stderr (last lines):")
                    for line in str(outcome["stderr"]).splitlines()[-15:]:
                        print("    | " + line)
    print(f"{len(options.packages) - failed} of {len(options.packages)} test suites behave the same and read back whole")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
