"""Where Vemo keeps its files.

A project keeps everything in a ``.vemo`` directory: the configuration file
``config.toml``, the trace index ``db.sqlite3`` and, in ``raw/`` beside the
index, one container file per trace named after the trace id
(``raw/trc_<ULID>.vemo``). The native recorder derives the same container
path from the database path, so the two must agree.
"""

from __future__ import annotations

import itertools
import os
import re
from pathlib import Path

__all__ = [
    "VEMO_DIR_NAME",
    "CONFIG_FILE_NAME",
    "DB_FILE_NAME",
    "RAW_DIR_NAME",
    "CONTAINER_SUFFIX",
    "TRACE_ID_PATTERN",
    "find_project_dir",
    "default_db_path",
    "config_path",
    "raw_dir",
    "container_path",
    "temporary_container_path",
    "is_trace_id",
    "check_trace_id",
]

VEMO_DIR_NAME = ".vemo"
CONFIG_FILE_NAME = "config.toml"
DB_FILE_NAME = "db.sqlite3"
RAW_DIR_NAME = "raw"
CONTAINER_SUFFIX = ".vemo"

# "trc_" and a ULID in Crockford base32 (no I, L, O, U). Trace ids become file
# names, so nothing else is accepted.
TRACE_ID_PATTERN = re.compile(r"trc_[0-9A-HJKMNP-TV-Z]{26}")

_TEMP_SEQUENCE = itertools.count()


def find_project_dir(start: str | os.PathLike[str] | None = None) -> Path:
    """The project directory for ``start`` (default: the current directory).

    That is the nearest of ``start`` and its ancestors holding a ``.vemo``
    directory; when there is none, ``start`` itself (where a first recording
    creates ``.vemo``).
    """
    here = Path(start) if start is not None else Path.cwd()
    here = here.absolute()
    for directory in (here, *here.parents):
        if (directory / VEMO_DIR_NAME).is_dir():
            return directory
    return here


def default_db_path(project_dir: str | os.PathLike[str] | None = None) -> Path:
    """``.vemo/db.sqlite3`` in the project directory (found from the current
    directory when not given)."""
    base = Path(project_dir) if project_dir is not None else find_project_dir()
    return base / VEMO_DIR_NAME / DB_FILE_NAME


def config_path(project_dir: str | os.PathLike[str] | None = None) -> Path:
    """``.vemo/config.toml`` in the project directory."""
    base = Path(project_dir) if project_dir is not None else find_project_dir()
    return base / VEMO_DIR_NAME / CONFIG_FILE_NAME


def raw_dir(db_path: str | os.PathLike[str]) -> Path:
    """The directory of container files: ``raw`` beside the database file."""
    return Path(db_path).parent / RAW_DIR_NAME


def container_path(db_path: str | os.PathLike[str], trace_id: str) -> Path:
    """The final path of the container file of ``trace_id``."""
    check_trace_id(trace_id)
    return raw_dir(db_path) / f"{trace_id}{CONTAINER_SUFFIX}"


def temporary_container_path(final_path: Path) -> Path:
    """A fresh temporary name beside ``final_path`` for writing it.

    Hidden (a leading dot) and ending in ``.tmp`` like the recorder's own
    temporary files; the ``py`` before the sequence number keeps this
    process's Python writers from ever choosing the recorder's names.
    """
    n = next(_TEMP_SEQUENCE)
    return final_path.with_name(f".{final_path.name}.{os.getpid()}.py{n}.tmp")


def is_trace_id(text: object) -> bool:
    """Whether ``text`` is a well-formed trace id."""
    return isinstance(text, str) and TRACE_ID_PATTERN.fullmatch(text) is not None


def check_trace_id(trace_id: object) -> str:
    """Return ``trace_id`` when it is a well-formed trace id; raise otherwise
    (``TypeError`` for a non-str, ``ValueError`` for a malformed one)."""
    if not isinstance(trace_id, str):
        raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
    if TRACE_ID_PATTERN.fullmatch(trace_id) is None:
        raise ValueError(f"not a trace id: {trace_id!r} (expected 'trc_' and 26 base-32 characters)")
    return trace_id
