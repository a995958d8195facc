"""Fixtures shared by the Python tests."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from vemo import _vemo, monitoring


@pytest.fixture
def tool() -> Iterator[None]:
    """Tool id 3 is free before the test and given back after it."""
    monitoring.release_tool()
    assert sys.monitoring.get_tool(monitoring.TOOL_ID) is None
    try:
        yield
    finally:
        monitoring.release_tool()
        assert not _vemo.vemo_tool_is_idle()


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """A project directory: one holding an empty ``.vemo``."""
    (tmp_path / ".vemo").mkdir()
    return tmp_path
