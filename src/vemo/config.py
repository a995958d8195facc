"""The project's configuration file, ``.vemo/config.toml``.

The file is read into the configuration dict handed to the native recorder.
The keys the recorder itself understands are checked here for their types,
so that a mistake is reported with the file and the key before recording
starts; every other key is kept as it is (plugins read their own keys), with
a warning naming the nearest known key, since it is most often a misspelt
one. The recorder still checks every value it reads itself.

An example::

    max_value_mb = 8            # per-value size limit; false for none
    omit_return_locals = true
    sqlite_busy_timeout = 30    # seconds to wait for the trace index
    subprocesses = true         # also record child processes
    backend = "monitor"         # or "profile": record through the profile hook

    [filters]
    ignore_frames = ["tests/"]
"""

from __future__ import annotations

import difflib
import json
import logging
import math
import os
import tomllib
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .paths import config_path

__all__ = ["ConfigError", "KNOWN_KEYS", "load_config", "parse_config", "check_config"]

log = logging.getLogger("vemo")

Warn = Callable[[str], None]


class ConfigError(ValueError):
    """The configuration file cannot be read or holds a bad value.

    ``path`` is the file and ``key`` the dotted key at fault (``None`` when
    the file as a whole is at fault).
    """

    def __init__(self, path: Path | str, key: str | None, problem: str) -> None:
        self.path = Path(path)
        self.key = key
        self.problem = problem
        where = f"{path}: {key}" if key is not None else f"{path}"
        super().__init__(f"{where}: {problem}")


def load_config(path: str | os.PathLike[str] | None = None, *, warn: Warn | None = None) -> dict[str, Any]:
    """Read and check the configuration file.

    ``path`` defaults to ``.vemo/config.toml`` of the project directory. A
    missing file is an empty configuration. Raises :class:`ConfigError` for
    an unreadable or malformed file and for a bad value of a known key.
    Unknown keys are passed to ``warn`` (default: a warning on the
    ``"vemo"`` logger).
    """
    file = Path(path) if path is not None else config_path()
    try:
        data = file.read_bytes()
    except FileNotFoundError:
        return {}
    except OSError as error:
        raise ConfigError(file, None, f"cannot read the file: {error.strerror or error}") from None
    return parse_config(data, file, warn=warn)


def parse_config(
    data: bytes | str, path: str | os.PathLike[str] = "config.toml", *, warn: Warn | None = None
) -> dict[str, Any]:
    """Parse and check configuration text; ``path`` names it in errors and
    warnings."""
    file = Path(path)
    try:
        text = data.decode("utf-8") if isinstance(data, bytes) else data
    except UnicodeDecodeError as error:
        raise ConfigError(file, None, f"not valid UTF-8 text (byte {error.start})") from None
    try:
        config = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(file, None, f"not valid TOML: {error}") from None
    check_config(config, file, warn=warn)
    return config


def check_config(
    config: dict[str, Any], path: str | os.PathLike[str] = "config.toml", *, warn: Warn | None = None
) -> None:
    """Check the types of the keys the recorder reads; raise
    :class:`ConfigError` for the first bad one (in file order). Each unknown
    key is passed to ``warn`` (default: a warning on the ``"vemo"`` logger),
    after the checks."""
    file = Path(path)
    unknown = _unknown_keys(config)
    for key, value in config.items():
        check = _CHECKS.get(key)
        if check is not None:
            problem = check(value)
            if problem is not None:
                raise ConfigError(file, key, f"{problem} (got {_shown(value)})")
    filters = config.get("filters")
    if isinstance(filters, dict):
        for key in ("include_frames", "ignore_frames"):
            if key in filters and not _is_str_list(filters[key]):
                raise ConfigError(file, f"filters.{key}", f"must be a list of strings (got {_shown(filters[key])})")
    trace_points = config.get("trace_points")
    if isinstance(trace_points, dict) and "on_return" in trace_points:
        if not _is_str_list(trace_points["on_return"]):
            problem = f"must be a list of function names (got {_shown(trace_points['on_return'])})"
            raise ConfigError(file, "trace_points.on_return", problem)
    for text in unknown:
        (warn or log.warning)(f"{file}: {text}")


def _unknown_keys(config: dict[str, Any]) -> list[str]:
    """A text for each key no part of Vemo reads, in file order, naming the
    nearest known key."""
    texts = []
    tables = [("", config, KNOWN_KEYS)]
    for table, known in _KNOWN_SUBKEYS.items():
        if isinstance(config.get(table), dict):
            tables.append((f"{table}.", config[table], known))
    for prefix, values, known in tables:
        for key in values:
            if key in known:
                continue
            near = difflib.get_close_matches(key, known, n=1)
            hint = f" (did you mean {prefix}{near[0]}?)" if near else ""
            texts.append(f"unknown key {prefix}{key} is ignored{hint}")
    return texts


def _bool(value: Any) -> str | None:
    return None if isinstance(value, bool) else "must be true or false"


def _size(value: Any) -> str | None:
    if value is False:
        return None
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= 0:
        return None
    return "must be a non-negative number (mebibytes) or false"


def _busy_timeout(value: Any) -> str | None:
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**31:
        return None
    return "must be a whole number of seconds, 0 or more"


def _backend(value: Any) -> str | None:
    if value in ("monitor", "profile"):
        return None
    return 'must be "monitor" (sys.monitoring) or "profile" (the profile hook)'


def _table(value: Any) -> str | None:
    return None if isinstance(value, dict) else "must be a table"


_CHECKS: dict[str, Callable[[Any], str | None]] = {
    "filters": _table,
    "omit_return_locals": _bool,
    "max_value_mb": _size,
    "line_events": _bool,
    "lightweight_repr": _bool,
    "sqlite_busy_timeout": _busy_timeout,
    "trace_points": _table,
    "flush_subtree_mb": _size,
    "threading": _bool,
    "subprocesses": _bool,
    "backend": _backend,
}


# Read by the recorder beside the checked keys: the plugin settings.
KNOWN_KEYS: tuple[str, ...] = (*_CHECKS, "processors", "auto_emit")

_KNOWN_SUBKEYS: dict[str, tuple[str, ...]] = {
    "filters": ("include_frames", "ignore_frames"),
    "trace_points": ("on_return",),
}


def _is_str_list(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _shown(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list) and not _is_str_list(value):
        return "an array"
    text = json.dumps(value) if isinstance(value, (str, list)) else repr(value)
    return text if len(text) <= 40 else text[:37] + "..."
