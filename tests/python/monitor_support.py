"""Helpers for the monitor tests: a clean tool id 3 around each test, code
objects that look like library or application code, and monitors."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from typing import Any

import pytest

from vemo import _vemo, monitoring

LIBRARY_FILE = "/usr/lib/python3.99/site-packages/somelib/mod.py"
APP_FILE = "/srv/app/views.py"


def code_in(file_name: str, name: str = "fn", body: str = "return 1") -> Any:
    """A function whose code object claims to come from ``file_name``."""
    namespace: dict[str, Any] = {}
    exec(compile(f"def {name}():\n    {body}\n", file_name, "exec"), namespace)
    return namespace[name]


def new_monitor(tmp_path, config: dict[str, Any] | None = None, **kwargs: Any) -> Any:
    return _vemo.register_monitor(str(tmp_path / "db.sqlite3"), config or {}, "tests", False, **kwargs)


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
