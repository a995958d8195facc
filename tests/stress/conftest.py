"""The stress tests run each scenario as a program of its own, under a
deadline: a deadlock fails the test instead of hanging the run."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


class Scenario:
    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.db_path = directory / ".vemo" / "db.sqlite3"
        self.db_path.parent.mkdir()

    def run(self, source: str, *args: str, timeout: float = 300) -> subprocess.CompletedProcess[str]:
        program = self.directory / "scenario.py"
        program.write_text(textwrap.dedent(source))
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        try:
            result = subprocess.run(
                [sys.executable, str(program), str(self.db_path), *args],
                cwd=self.directory, env=env, capture_output=True, text=True, timeout=timeout,
            )
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"the scenario did not finish within {timeout} s (deadlock?)\n"
                        f"stdout: {expired.stdout!r}\nstderr: {expired.stderr!r}")
        assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
        return result


@pytest.fixture
def scenario(tmp_path: Path) -> Scenario:
    return Scenario(tmp_path)
