"""The index of recorded traces.

Every trace is one container file in the ``raw`` directory beside the
database (``.vemo/raw/trc_<ULID>.vemo`` beside ``.vemo/db.sqlite3``), and one
row in the SQLite table ``traces`` that says what it is: its id, name, time,
size, source, where its file is, the process it recorded and, for a child
process of a recorded one, the trace its parent was recording. The container file is the record of
truth; the index can always be rebuilt from the files
(:func:`index_unindexed_containers`).

The native recorder calls two functions here when it saves a trace:

* :func:`save_v3_trace_chunks` when it built the container in memory: the
  bytes are written to their file, with the checksum file of its chunks
  beside it (``raw/trc_<ULID>.vemo.sums``, as the writer thread writes it for
  a streamed trace), and indexed;
* :func:`_save_trace_metadata` when its writer thread has already put the
  finished file in place: the file's metadata record is read and indexed.

Several processes may save into one database at once. Every write is one
``BEGIN IMMEDIATE`` transaction on a database in WAL mode, with the caller's
``timeout`` as SQLite's busy timeout, and container files are written to a
temporary name, synced and renamed into place, so readers never see a partial
file and concurrent writers never see a partial index.

What ``ignore_errors`` ignores: failures of the file system and of the
database (``OSError``, ``sqlite3.Error``) and unreadable container files.
With ``ignore_errors=True`` such a failure is logged as a warning on the
``"vemo"`` logger (naming the trace, the file and the cause) and the function
returns ``None``: saving a trace never crashes the recorded program. With
``ignore_errors=False`` it is raised: ``OSError`` as it comes,
:class:`TraceIndexError` for the database, :class:`ContainerError` for a
damaged file. Either way a container file that was written stays on disk when
only the index write failed, and the next :func:`index_unindexed_containers`
(run by ``vemo traces``) indexes it. Wrong argument types and malformed trace
ids are programming errors and always raise.
"""

from __future__ import annotations

import json
import logging
import math
import os
import re
import sqlite3
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any

from .trace import TraceFormatError as ContainerError
from .trace import TraceSummary as ContainerSummary
from .trace import CHECKSUMS_SUFFIX, checksums_path, encode_checksums, read_summary
from .paths import CONTAINER_SUFFIX, check_trace_id, container_path, is_trace_id, raw_dir, temporary_container_path

__all__ = [
    "ContainerError",
    "TraceIndexError",
    "UnknownTraceError",
    "TraceInfo",
    "DEFAULT_TIMEOUT",
    "save_v3_trace_chunks",
    "_save_trace_metadata",
    "index_container",
    "index_unindexed_containers",
    "list_traces",
    "get_trace",
    "remove_trace",
    "remove_leftovers",
    "UnfinishedContainer",
    "unfinished_containers",
]

log = logging.getLogger("vemo")

# Seconds to wait for another writer's lock (the configuration's
# `sqlite_busy_timeout` default).
DEFAULT_TIMEOUT = 60

SCHEMA_VERSION = 2

_SCHEMA = """
CREATE TABLE IF NOT EXISTS traces (
    id            TEXT PRIMARY KEY,
    root_trace_id TEXT,
    name          TEXT,
    created_at    REAL NOT NULL,   -- seconds since the Unix epoch
    size          INTEGER NOT NULL,
    source        TEXT,
    path          TEXT NOT NULL,   -- relative to the database's directory
    version       TEXT,
    commit_sha    TEXT,
    thread_id     TEXT,
    command_line  TEXT,            -- JSON array of str
    indexed_at    REAL NOT NULL,
    pid           INTEGER,         -- the recorded process
    parent_trace_id TEXT           -- the trace of the process that started it
);
CREATE INDEX IF NOT EXISTS traces_created_at ON traces (created_at);
"""

# The columns later schema versions added to an existing table.
_ADDED_COLUMNS = (("pid", "INTEGER"), ("parent_trace_id", "TEXT"))

_COLUMNS = (
    "id, root_trace_id, name, created_at, size, source, path, version, commit_sha, thread_id, command_line,"
    " pid, parent_trace_id"
)
# What a version 1 index (before the process columns) is read with.
_COLUMNS_V1 = _COLUMNS.replace(" pid, parent_trace_id", " NULL, NULL")


class TraceIndexError(OSError):
    """The trace index could not be opened, read or written."""


class UnknownTraceError(LookupError):
    """No trace in the index has the id asked for."""


@dataclass(frozen=True)
class TraceInfo:
    """One trace as the index knows it."""

    id: str
    root_trace_id: str | None
    name: str | None
    created_at: float
    size: int
    source: str | None
    path: Path
    version: str | None
    commit_sha: str | None
    thread_id: str | None
    command_line: tuple[str, ...]
    #: The process that was recorded, and for a child process of a recorded
    #: one the trace its parent was recording when it started the child.
    pid: int | None = None
    parent_trace_id: str | None = None

    @property
    def created(self) -> datetime:
        """The trace's time as a local, timezone-aware datetime."""
        return datetime.fromtimestamp(self.created_at).astimezone()


# ---------------------------------------------------------------------------
# The two calls of the native recorder


def save_v3_trace_chunks(
    trace_id: str,
    chunks: Iterable[bytes | bytearray | memoryview],
    *,
    db_path: str | os.PathLike[str],
    ignore_errors: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
) -> Path | None:
    """Store a container built in memory as the file of ``trace_id`` and index it.

    ``chunks`` are the container's bytes in order (the recorder passes a
    1-tuple holding the whole container). The container is checked (footer,
    index and metadata record with their CRCs; its trace id must be
    ``trace_id``) before anything is written; a bad one raises
    :class:`ContainerError` whatever ``ignore_errors`` says. An existing file
    of the same trace is replaced atomically. ``timeout`` is SQLite's busy
    timeout in seconds. Returns the container's path, or ``None`` when a
    failure was ignored (see the module documentation).
    """
    check_trace_id(trace_id)
    data = _join_chunks(chunks)
    db = _as_path(db_path, "db_path")
    _check_flag(ignore_errors, "ignore_errors")
    timeout = _check_timeout(timeout)
    summary = read_summary(data)
    if summary.trace_id != trace_id:
        raise ContainerError(f"the container holds trace {summary.trace_id}, not {trace_id}")
    final = container_path(db, trace_id)
    checksums = encode_checksums(data)
    try:
        # The checksum file first: a container in place always has its
        # checksums beside it.
        _write_file_atomically(Path(checksums_path(final)), memoryview(checksums))
        _write_file_atomically(final, data)
    except OSError as error:
        return _fail(ignore_errors, error, f"Failed to save trace {trace_id} to {final}: {error}")
    return _index_or_fail(db, final, summary, None, timeout, ignore_errors)


def _save_trace_metadata(
    trace_id: str,
    *,
    db_path: str | os.PathLike[str],
    ignore_errors: bool = False,
    created_at: float | datetime | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> Path | None:
    """Index the finished container file of ``trace_id``.

    The file must already be at its final path (``raw/<trace_id>.vemo``
    beside the database); its metadata record is read and checked.
    ``created_at`` (seconds since the epoch or a datetime) replaces the
    trace's own timestamp as its time in the index when given. Returns the
    container's path, or ``None`` when a failure was ignored.
    """
    check_trace_id(trace_id)
    db = _as_path(db_path, "db_path")
    _check_flag(ignore_errors, "ignore_errors")
    created = _check_created_at(created_at)
    timeout = _check_timeout(timeout)
    path = container_path(db, trace_id)
    try:
        summary = read_summary(path)
        if summary.trace_id != trace_id:
            raise ContainerError(f"{path}: the container holds trace {summary.trace_id}, not {trace_id}")
    except (OSError, ContainerError) as error:
        return _fail(ignore_errors, error, f"Failed to index trace {trace_id}: cannot read {path}: {error}")
    return _index_or_fail(db, path, summary, created, timeout, ignore_errors)


# ---------------------------------------------------------------------------
# Indexing


def index_container(
    path: str | os.PathLike[str],
    *,
    db_path: str | os.PathLike[str],
    created_at: float | datetime | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> TraceInfo:
    """Index the container file at ``path`` (which must lie in the database's
    ``raw`` directory) and return its row. Raises on any failure."""
    db = _as_path(db_path, "db_path")
    file = Path(path)
    summary = read_summary(file)
    _upsert(db, file, summary, _check_created_at(created_at), _check_timeout(timeout))
    return get_trace(db, summary.trace_id, timeout=timeout)


def index_unindexed_containers(db_path: str | os.PathLike[str], *, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
    """Index every container file of the ``raw`` directory that the index
    lacks (or knows with another size), and return their trace ids.

    This recovers traces whose index write failed. A file that cannot be read
    is skipped with a warning. Nothing is created when there is no ``raw``
    directory.
    """
    db = _as_path(db_path, "db_path")
    timeout = _check_timeout(timeout)
    directory = raw_dir(db)
    try:
        on_disk: dict[str, int] = {}
        with os.scandir(directory) as entries:
            for entry in entries:
                stem = entry.name[: -len(CONTAINER_SUFFIX)]
                if entry.name.endswith(CONTAINER_SUFFIX) and is_trace_id(stem) and entry.is_file():
                    on_disk[stem] = entry.stat().st_size
    except FileNotFoundError:
        return []
    if not on_disk:
        return []
    known = {info.id: info.size for info in list_traces(db, timeout=timeout)}
    added = []
    for trace_id, size in sorted(on_disk.items()):
        if known.get(trace_id) == size:
            continue
        path = directory / f"{trace_id}{CONTAINER_SUFFIX}"
        try:
            summary = read_summary(path)
            if summary.trace_id != trace_id:
                raise ContainerError(f"{path}: the container holds trace {summary.trace_id}")
        except FileNotFoundError:
            continue  # removed meanwhile
        except (OSError, ContainerError) as error:
            log.warning("Skipping unreadable trace file %s: %s", path, error)
            continue
        _upsert(db, path, summary, None, timeout)
        added.append(trace_id)
    return added


@dataclass(frozen=True)
class UnfinishedContainer:
    """A container file that was never finished: the temporary file of a
    recording still running, or of a process that was killed or whose
    writer stopped."""

    path: Path
    trace_id: str
    #: The process that was writing it.
    pid: int
    size: int
    #: Whether a process with that id is running now.
    running: bool


# ".trc_<ULID>.vemo.<pid>.<sequence>.tmp" (the recorder's writer) and
# ".trc_<ULID>.vemo.<pid>.py<sequence>.tmp" (this module's atomic writes).
_UNFINISHED_NAME = re.compile(r"\.(trc_[0-9A-HJKMNP-TV-Z]{26})\.vemo\.(\d+)\.(?:py)?\d+\.tmp")


def unfinished_containers(db_path: str | os.PathLike[str]) -> list[UnfinishedContainer]:
    """The unfinished container files in the ``raw`` directory beside the
    database, oldest first. :func:`vemo.trace.recover_prefix` reads what
    they hold."""
    directory = raw_dir(_as_path(db_path, "db_path"))
    found = []
    try:
        with os.scandir(directory) as entries:
            for entry in entries:
                match = _UNFINISHED_NAME.fullmatch(entry.name)
                if match is None:
                    continue
                try:
                    stat = entry.stat()
                except FileNotFoundError:
                    continue  # finished or removed meanwhile
                pid = int(match.group(2))
                unfinished = UnfinishedContainer(Path(entry.path), match.group(1), pid, stat.st_size, _running(pid))
                found.append((stat.st_mtime, unfinished))
    except FileNotFoundError:
        return []
    return [unfinished for _mtime, unfinished in sorted(found, key=lambda item: (item[0], item[1].path))]


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except PermissionError:
        return True  # someone else's
    return True


def _index_or_fail(
    db: Path, path: Path, summary: ContainerSummary, created: float | None, timeout: float, ignore_errors: bool
) -> Path | None:
    try:
        _upsert(db, path, summary, created, timeout)
    except (OSError, sqlite3.Error) as error:
        message = f"Saved trace {summary.trace_id} to {path} but could not index it in {db}: {_reason(error)}"
        if ignore_errors:
            return _fail(True, error, message)
        raise TraceIndexError(message) from error
    return path


def _upsert(db: Path, path: Path, summary: ContainerSummary, created: float | None, timeout: float) -> None:
    row = _row_of(db, path, summary, created)
    with _connect(db, timeout, create=True) as connection:
        connection.execute("BEGIN IMMEDIATE")
        try:
            connection.execute(
                f"INSERT INTO traces ({_COLUMNS}, indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT (id) DO UPDATE SET root_trace_id = excluded.root_trace_id, name = excluded.name,"
                " created_at = excluded.created_at, size = excluded.size, source = excluded.source,"
                " path = excluded.path, version = excluded.version, commit_sha = excluded.commit_sha,"
                " thread_id = excluded.thread_id, command_line = excluded.command_line,"
                " pid = excluded.pid, parent_trace_id = excluded.parent_trace_id,"
                " indexed_at = excluded.indexed_at",
                row,
            )
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        connection.execute("COMMIT")


def _row_of(db: Path, path: Path, summary: ContainerSummary, created: float | None) -> tuple[Any, ...]:
    metadata = summary.metadata
    meta = metadata.get("meta") if isinstance(metadata.get("meta"), dict) else {}
    argv = metadata.get("command_line_args")
    command_line = [str(a) for a in argv] if isinstance(argv, list) else []
    try:
        stored_path = str(path.relative_to(db.parent))
    except ValueError:
        stored_path = str(path.absolute())
    timestamp = metadata.get("timestamp")
    environment = meta.get("environment") if isinstance(meta.get("environment"), dict) else {}
    return (
        summary.trace_id,
        _str_or_none(metadata.get("root_trace_id")),
        _str_or_none(metadata.get("trace_name")),
        created if created is not None else float(timestamp) if _is_number(timestamp) else summary.timestamp,
        summary.size,
        _str_or_none(meta.get("source")),
        stored_path,
        _str_or_none(meta.get("version")),
        _str_or_none(metadata.get("current_commit_sha")),
        _str_or_none(metadata.get("current_thread_id")),
        json.dumps(command_line),
        _pid_or_none(environment.get("pid")),
        _str_or_none(environment.get("parent_trace_id")),
        datetime.now().timestamp(),
    )


# ---------------------------------------------------------------------------
# Reading


def list_traces(db_path: str | os.PathLike[str], *, timeout: float = DEFAULT_TIMEOUT) -> list[TraceInfo]:
    """Every indexed trace, oldest first. A missing database has no traces.

    Raises :class:`TraceIndexError` when the database cannot be read.
    """
    db = _as_path(db_path, "db_path")
    return _select(db, _check_timeout(timeout), "ORDER BY created_at, id", ())


def get_trace(db_path: str | os.PathLike[str], trace_id: str, *, timeout: float = DEFAULT_TIMEOUT) -> TraceInfo:
    """The indexed trace ``trace_id``, which may also be a unique prefix of
    a trace id. Raises :class:`UnknownTraceError` when there is no such trace
    (or the prefix is ambiguous) and :class:`TraceIndexError` when the
    database cannot be read."""
    if not isinstance(trace_id, str):
        raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
    db = _as_path(db_path, "db_path")
    timeout = _check_timeout(timeout)
    exact = _select(db, timeout, "WHERE id = ?", (trace_id,))
    if exact:
        return exact[0]
    if len(trace_id) >= 5:  # more than the bare "trc_"
        escaped = trace_id.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
        matches = _select(db, timeout, "WHERE id LIKE ? ESCAPE '\\' ORDER BY id LIMIT 2", (escaped + "%",))
        if len(matches) == 1:
            return matches[0]
        if len(matches) > 1:
            raise UnknownTraceError(f"trace id prefix {trace_id} is ambiguous")
    raise UnknownTraceError(f"no trace {trace_id} in {db}")


def _select(db: Path, timeout: float, clause: str, parameters: tuple[Any, ...]) -> list[TraceInfo]:
    if not db.exists():
        return []
    try:
        with _connect(db, timeout, create=False) as connection:
            columns = _COLUMNS if _check_schema_version(connection, db) >= 2 else _COLUMNS_V1
            try:
                rows = connection.execute(f"SELECT {columns} FROM traces {clause}", parameters).fetchall()
            except sqlite3.OperationalError as error:
                if "no such table" in str(error):
                    return []
                raise
    except sqlite3.Error as error:
        raise TraceIndexError(f"cannot read the trace index {db}: {_reason(error)}") from error
    return [_info_of(db, row) for row in rows]


def _info_of(db: Path, row: tuple[Any, ...]) -> TraceInfo:
    (trace_id, root, name, created_at, size, source, path, version, sha, thread_id, command_line, pid, parent) = row
    try:
        argv = json.loads(command_line) if command_line else []
    except ValueError:
        argv = []
    return TraceInfo(
        id=trace_id,
        root_trace_id=root,
        name=name,
        created_at=float(created_at),
        size=int(size),
        source=source,
        path=db.parent / path,
        version=version,
        commit_sha=sha,
        thread_id=thread_id,
        command_line=tuple(str(a) for a in argv) if isinstance(argv, list) else (),
        pid=pid if isinstance(pid, int) else None,
        parent_trace_id=parent,
    )


# ---------------------------------------------------------------------------
# Removing


# A container on its way out: renamed first, so that nothing indexes it again
# while its row is deleted; removed once the row is gone.
_REMOVING_SUFFIX = ".removing"


def remove_trace(db_path: str | os.PathLike[str], trace_id: str, *, timeout: float = DEFAULT_TIMEOUT) -> bool:
    """Removes the trace ``trace_id``: its container file, the file's
    checksum file and its row in the index, together. Returns whether the
    container file was there.

    The file is first renamed out of the way, then the row is deleted; when
    the index cannot be written the file is put back, so a failure leaves
    the trace as it was (no row without a file, no file without a row).
    Raises :class:`UnknownTraceError` when the index has no such trace,
    :class:`TraceIndexError` when the index cannot be written and
    :class:`OSError` when the file cannot be moved.
    """
    db = _as_path(db_path, "db_path")
    timeout = _check_timeout(timeout)
    check_trace_id(trace_id)
    rows = _select(db, timeout, "WHERE id = ?", (trace_id,))
    if not rows:
        raise UnknownTraceError(f"no trace {trace_id} in {db}")
    path = rows[0].path
    aside = path.with_name(f".{path.name}{_REMOVING_SUFFIX}")
    try:
        os.rename(path, aside)
        had_file = True
    except FileNotFoundError:
        had_file = False
    try:
        with _connect(db, timeout, create=False) as connection:
            connection.execute("BEGIN IMMEDIATE")
            try:
                connection.execute("DELETE FROM traces WHERE id = ?", (trace_id,))
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")
    except BaseException as error:
        if had_file:
            os.rename(aside, path)
        if isinstance(error, sqlite3.Error):
            raise TraceIndexError(f"cannot write the trace index {db}: {_reason(error)}") from error
        raise
    for leftover in (aside, Path(checksums_path(path))):
        try:
            os.unlink(leftover)
        except FileNotFoundError:
            pass
    return had_file


def remove_leftovers(db_path: str | os.PathLike[str]) -> list[Path]:
    """Removes what removals interrupted by a crash left in the ``raw``
    directory (containers renamed for removal) and checksum files whose
    container is gone; returns the removed paths."""
    directory = raw_dir(_as_path(db_path, "db_path"))
    removed = []
    try:
        with os.scandir(directory) as entries:
            names = {entry.name for entry in entries}
    except FileNotFoundError:
        return []
    for name in sorted(names):
        stem = name[1:-len(_REMOVING_SUFFIX)] if name.endswith(_REMOVING_SUFFIX) else None
        orphan_sums = (
            name.endswith(CONTAINER_SUFFIX + CHECKSUMS_SUFFIX)
            and is_trace_id(name[: -len(CONTAINER_SUFFIX + CHECKSUMS_SUFFIX)])
            and name[: -len(CHECKSUMS_SUFFIX)] not in names
        )
        removing = stem is not None and name.startswith(".") and stem.endswith(CONTAINER_SUFFIX)
        if removing or orphan_sums:
            try:
                os.unlink(directory / name)
                removed.append(directory / name)
            except FileNotFoundError:
                pass
    return removed


# ---------------------------------------------------------------------------
# The database and the files


@contextmanager
def _connect(db: Path, timeout: float, *, create: bool) -> Iterator[sqlite3.Connection]:
    """An autocommit connection (transactions are explicit) to a database in
    WAL mode with the current schema, closed on exit."""
    if create:
        db.parent.mkdir(parents=True, exist_ok=True)
    try:
        connection = sqlite3.connect(db, timeout=timeout, isolation_level=None)
    except sqlite3.Error as error:
        raise TraceIndexError(f"cannot open the trace index {db}: {_reason(error)}") from error
    try:
        if create:
            _prepare(connection, db, timeout)
        else:
            _check_schema_version(connection, db)
        yield connection
    finally:
        connection.close()


def _prepare(connection: sqlite3.Connection, db: Path, timeout: float) -> None:
    # The journal mode is stored in the database file: once one connection has
    # switched it to WAL, every later connection finds it so without a lock.
    if connection.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
        _switch_to_wal(connection, timeout)
    if _check_schema_version(connection, db) == SCHEMA_VERSION:
        return
    connection.execute("BEGIN IMMEDIATE")
    try:
        if _check_schema_version(connection, db) != SCHEMA_VERSION:
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    connection.execute(statement)
            # An index made by an earlier version keeps its rows and gains
            # the new columns (empty for its traces).
            present = {row[1] for row in connection.execute("PRAGMA table_info(traces)")}
            for column, kind in _ADDED_COLUMNS:
                if column not in present:
                    connection.execute(f"ALTER TABLE traces ADD COLUMN {column} {kind}")
            connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
    except BaseException:
        connection.execute("ROLLBACK")
        raise
    connection.execute("COMMIT")


def _switch_to_wal(connection: sqlite3.Connection, timeout: float) -> None:
    """Switch a new database to WAL mode. The switch needs the database to
    itself, and SQLite reports "database is locked" at once, without waiting
    for the busy timeout, while another process (creating the same database)
    holds it: so wait here, up to ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    delay = 0.001
    while True:
        try:
            connection.execute("PRAGMA journal_mode = WAL").fetchone()
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) and "busy" not in str(error):
                raise
            if time.monotonic() >= deadline:
                raise
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def _check_schema_version(connection: sqlite3.Connection, db: Path) -> int:
    version = int(connection.execute("PRAGMA user_version").fetchone()[0])
    if version > SCHEMA_VERSION:
        raise TraceIndexError(f"the trace index {db} was written by a newer version of Vemo (schema {version})")
    return version


def _write_file_atomically(final: Path, data: memoryview) -> None:
    """Write ``data`` to ``final`` through a synced temporary file and a
    rename, then sync the directory. On failure nothing is left behind."""
    final.parent.mkdir(parents=True, exist_ok=True)
    temporary = temporary_container_path(final)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            written = 0
            while written < len(data):
                written += os.write(fd, data[written:])
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, final)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    directory = os.open(final.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


# ---------------------------------------------------------------------------
# Arguments and failures


def _fail(ignore_errors: bool, error: BaseException, message: str) -> None:
    if not ignore_errors:
        raise error
    log.warning("%s", message)
    return None


def _reason(error: BaseException) -> str:
    return str(error) or type(error).__name__


def _join_chunks(chunks: Iterable[bytes | bytearray | memoryview]) -> memoryview:
    if isinstance(chunks, (str, bytes, bytearray, memoryview)):
        raise TypeError("chunks must be a sequence of bytes objects, not a single value")
    try:
        parts = [memoryview(chunk).cast("B") for chunk in chunks]
    except TypeError:
        raise TypeError("chunks must be a sequence of bytes-like objects") from None
    if len(parts) == 1:
        return parts[0]
    return memoryview(b"".join(parts))


def _as_path(value: object, name: str) -> Path:
    if isinstance(value, (str, os.PathLike)):
        return Path(value)
    raise TypeError(f"{name} must be a path, not {type(value).__name__}")


def _check_flag(value: object, name: str) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")


def _check_timeout(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(value).__name__}")
    if not (value >= 0 and math.isfinite(value)):
        raise ValueError(f"timeout must be a finite number of seconds, 0 or more (got {value})")
    return float(value)


def _check_created_at(value: object) -> float | None:
    if value is None:
        return None
    if isinstance(value, datetime):
        return value.timestamp()
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise TypeError(f"created_at must be None, a datetime or seconds since the epoch, not {type(value).__name__}")


def _str_or_none(value: object) -> str | None:
    return value if isinstance(value, str) else None


def _pid_or_none(value: object) -> int | None:
    return int(value) if isinstance(value, str) and value.isascii() and value.isdigit() else None


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)
