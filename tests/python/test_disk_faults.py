"""A disk that fails under a recording: the program runs on with its own
output and exit status, the lost trace is named in one warning with the
operating system's reason, and what was saved before is untouched."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

from test_db import integrity
from vemo import db
from vemo.paths import container_path

PROGRAM = textwrap.dedent(
    """
    import shutil, sys

    def work(i, text):
        return len(text) + i

    total = 0
    for i in range(int(sys.argv[1])):
        total += work(i, "x" * 200)
        if i == 5000 and sys.argv[2] == "remove":
            shutil.rmtree(".vemo")
    print("total", total)
    sys.exit(3)
    """
)


def run(project, *args):
    """``vemo run`` with these arguments (``prog.py`` unless they name it)."""
    if "prog.py" not in args:
        args = ("prog.py", *args)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", "run", *args],
        cwd=project, env=env, capture_output=True, text=True, timeout=120,
    )


@pytest.fixture
def small_disk(project):
    """The project's .vemo on a 1 MiB file system of its own."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    vemo_dir = project / ".vemo"
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(vemo_dir)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        yield project
    finally:
        subprocess.run(["umount", "-l", str(vemo_dir)], check=False)


def check_one_warning(result, reason):
    assert result.returncode == 3, result.stderr
    assert result.stdout == f"total {sum(200 + i for i in range(40000))}\n"
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert re.fullmatch(rf"Failed to save trace trc_\w{{26}} to file: \w*Error: .*{reason}", lines[0])


BACKENDS = pytest.mark.parametrize("backend", ["monitor", "profile"])


@BACKENDS
def test_a_full_disk_loses_only_the_trace_being_written(small_disk, backend):
    project = small_disk
    (project / "prog.py").write_text(PROGRAM)
    (project / ".vemo" / "config.toml").write_text(f'backend = "{backend}"\n')
    db_path = project / ".vemo" / "db.sqlite3"
    first = run(project, "10", "keep")
    assert first.returncode == 3, first.stderr
    (kept,) = [info.id for info in db.list_traces(db_path)]
    kept_bytes = container_path(db_path, kept).read_bytes()

    result = run(project, "40000", "keep")
    check_one_warning(result, "No space left on device")
    assert [info.id for info in db.list_traces(db_path)] == [kept]
    assert container_path(db_path, kept).read_bytes() == kept_bytes
    assert integrity(db_path) == "ok"
    # Nothing of the lost trace is left behind to fill the disk.
    assert sorted(p.name for p in container_path(db_path, kept).parent.iterdir()) == [
        f"{kept}.vemo", f"{kept}.vemo.sums"]


@BACKENDS
def test_the_trace_directory_removed_while_recording(project, backend):
    (project / "prog.py").write_text(PROGRAM)
    result = run(project, "--backend", backend, "prog.py", "40000", "remove")
    check_one_warning(result, "No such file or directory")
