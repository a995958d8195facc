"""Helpers for the monitor tests: code objects that look like library or
application code, and monitors (the fixture `tool`, a clean tool id 3 around
a test, is in conftest.py)."""

from __future__ import annotations

from typing import Any

from vemo import _vemo

LIBRARY_FILE = "/usr/lib/python3.99/site-packages/somelib/mod.py"
APP_FILE = "/srv/app/views.py"


def code_in(file_name: str, name: str = "fn", body: str = "return 1") -> Any:
    """A function whose code object claims to come from ``file_name``."""
    namespace: dict[str, Any] = {}
    exec(compile(f"def {name}():\n    {body}\n", file_name, "exec"), namespace)
    return namespace[name]


def new_monitor(tmp_path, config: dict[str, Any] | None = None, **kwargs: Any) -> Any:
    return _vemo.register_monitor(str(tmp_path / "db.sqlite3"), config or {}, "tests", False, **kwargs)
