"""Recording the processes a recorded program starts.

A recording with ``subprocesses`` on (``vemo run --subprocesses``,
``subprocesses = true`` in ``.vemo/config.toml``, or
``vemo.enabled(subprocesses=True)``) also records:

* every child the program forks (``os.fork``, ``multiprocessing`` with the
  fork start method): at the fork the child's recording starts over, with a
  monitor of its own, into a new trace. What the child inherited (the
  parent's frames up to the fork, its half-written trace file) stays the
  parent's and is not saved twice;
* every ``multiprocessing`` child started with the spawn or forkserver
  method: the preparation data multiprocessing sends to the child carries a
  small bootstrap that starts a recording there before the child unpickles
  or runs anything of the program.

A child's trace says which process it is (``pid`` in its environment, and
its threads' ids) and links to the trace the parent was recording when it
started the child (``parent_trace_id`` and ``parent_pid`` in its
environment; ``vemo traces`` shows the link). It is saved when the child
ends: when it returns normally, through ``os._exit`` (how every
multiprocessing worker ends; the child's ``os._exit`` saves the trace
first) and by SIGTERM or SIGHUP (``Pool.terminate`` ends its workers so).

With ``subprocesses`` off, a child is not recorded: a forked child stops
recording at once, and the first child a recording starts is reported by
one warning that says how to record them.
"""

from __future__ import annotations

import atexit
import functools
import logging
import operator
import os
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from . import _platform_info
from .recording import running_recording

if TYPE_CHECKING:
    from importlib.machinery import ModuleSpec
    from types import ModuleType

    from .recording import Recording

__all__ = ["watch_children"]

log = logging.getLogger("vemo")

_WATCHING = False
_WATCH_LOCK = threading.Lock()

# Read in the parent just before each fork; the child finds it there.
_FORK_PARENT: tuple[str, int] | None = None

_SPAWN_MODULE = "multiprocessing.spawn"
_PREPARATION_KEY = "vemo_recording"

_REAL_EXIT = os._exit


def watch_children() -> None:
    """Follow the processes this one starts (once per process): the fork
    handlers, and the multiprocessing hook, set now or when
    ``multiprocessing.spawn`` is first imported."""
    global _WATCHING
    with _WATCH_LOCK:
        if _WATCHING:
            return
        _WATCHING = True
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
    spawn = sys.modules.get(_SPAWN_MODULE)
    if spawn is not None:
        _patch_spawn(spawn)
    else:
        sys.meta_path.insert(0, _PatchOnImport())


# ---------------------------------------------------------------------------
# Forks


# ``mask``: the forking thread's signal mask before _before_fork blocked the
# signals Vemo handles, when it did (per thread: two threads may fork at
# once).
_FORKING = threading.local()
_HANDLED_SIGNALS = {signal.SIGTERM, signal.SIGHUP}


def _before_fork() -> None:
    global _FORK_PARENT
    recording = running_recording()
    _FORK_PARENT = None
    _FORKING.mask = None
    if recording is not None and recording.records_here:
        try:
            _FORK_PARENT = (str(recording.monitor.trace_id), os.getpid())
        except Exception:  # a monitor that cannot say its trace id
            pass
        # The child inherits the Python-level handlers Vemo installs for
        # SIGTERM and SIGHUP. One that arrives before the child's
        # interpreter has settled (Pool.terminate right after the workers
        # were forked) is dropped with the signals pending at the fork, and
        # the child would then never end. Blocked, it waits in the kernel
        # until the child has its own handlers.
        _FORKING.mask = signal.pthread_sigmask(signal.SIG_BLOCK, _HANDLED_SIGNALS)


def _restore_mask() -> None:
    mask = getattr(_FORKING, "mask", None)
    if mask is not None:
        _FORKING.mask = None
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _after_fork_in_parent() -> None:
    _restore_mask()
    recording = running_recording()
    if _FORK_PARENT is not None and recording is not None and not recording.subprocesses:
        recording.note_unrecorded_child()


def _after_fork_in_child() -> None:
    try:
        _continue_in_child()
    finally:
        _restore_mask()


def _continue_in_child() -> None:
    from . import _vemo

    # The forking thread may have been one of Vemo's own, or inside Vemo's
    # code: it is the child's main thread now.
    _vemo._reset_thread_hooks_after_fork()
    # The parent's handlers for SIGTERM and SIGHUP save the parent's trace:
    # the child gets the default disposition back (and its own handlers
    # below when it is recorded), so that the kernel ends it as it would
    # without Vemo, whatever its main thread is doing.
    _drop_inherited_handlers()
    parent = _FORK_PARENT
    if parent is not None:
        _platform_info.set_parent(*parent)
    recording = running_recording()
    if recording is None:
        return
    if recording.subprocesses:
        _renew_native_id()
    recording.continue_in_child(parent[0] if parent is not None else None)
    if recording.records_here:
        _save_at_process_end(recording)


def _drop_inherited_handlers() -> None:
    from .termination import SaveOnSignals

    for signum in _HANDLED_SIGNALS:
        try:
            if isinstance(getattr(signal.getsignal(signum), "__self__", None), (SaveOnSignals, _ChildSignals)):
                signal.signal(signum, signal.SIG_DFL)
        except (ValueError, OSError):  # not the main thread
            pass


def _renew_native_id() -> None:
    """After a fork the forking thread's ``native_id`` is still the
    parent's (threading does not renew it; multiprocessing's workers renew it
    themselves, but only once the recording runs): renew it, so that the
    child's threads are named by the child's ids."""
    set_native_id = getattr(threading.current_thread(), "_set_native_id", None)
    if set_native_id is not None:
        try:
            set_native_id()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# multiprocessing children with the spawn and forkserver start methods


class _PatchOnImport:
    """Patches ``multiprocessing.spawn`` once its code has run, then leaves
    ``sys.meta_path`` (and the module's ModuleSpec and loader) as they were."""

    def __init__(self) -> None:
        self._busy = False

    def find_spec(self, fullname: str, path: Any, target: Any = None) -> ModuleSpec | None:
        if fullname != _SPAWN_MODULE or self._busy:
            return None
        self._busy = True
        try:
            spec = None
            for finder in sys.meta_path:
                find = getattr(finder, "find_spec", None)
                if finder is self or find is None:
                    continue
                spec = find(fullname, path, target)
                if spec is not None:
                    break
        finally:
            self._busy = False
        if spec is None or spec.loader is None or not hasattr(spec.loader, "exec_module"):
            return spec
        spec.loader = _PatchingLoader(spec.loader, self)
        return spec


class _PatchingLoader:
    def __init__(self, loader: Any, finder: _PatchOnImport) -> None:
        self.loader = loader
        self.finder = finder

    def create_module(self, spec: ModuleSpec) -> ModuleType | None:
        return self.loader.create_module(spec)

    def exec_module(self, module: ModuleType) -> None:
        # The module must not tell it was loaded through here.
        if module.__spec__ is not None:
            module.__spec__.loader = self.loader
        module.__loader__ = self.loader
        try:
            sys.meta_path.remove(self.finder)
        except ValueError:
            pass
        self.loader.exec_module(module)
        _patch_spawn(module)


def _patch_spawn(spawn: Any) -> None:
    original = getattr(spawn, "get_preparation_data", None)
    if original is None or getattr(original, "_vemo_child_start", False):
        return

    @functools.wraps(original)
    def get_preparation_data(name: str) -> Any:
        data = original(name)
        if isinstance(data, dict):
            _add_child_start(data)
        return data

    get_preparation_data._vemo_child_start = True  # type: ignore[attr-defined]
    spawn.get_preparation_data = get_preparation_data


def _add_child_start(data: dict[str, Any]) -> None:
    recording = running_recording()
    if recording is None or not recording.records_here:
        return
    if not recording.subprocesses:
        recording.note_unrecorded_child()
        return
    try:
        parent_trace_id = str(recording.monitor.trace_id)
    except Exception:
        return
    args = (str(recording.db_path), recording.config, recording.source, recording.name, parent_trace_id, os.getpid())
    import pickle

    try:
        pickle.dumps(args)
    except Exception as error:
        # The child must start all the same.
        log.warning("vemo: a child process is not recorded: its recording's configuration cannot be sent: %s", error)
        return
    data[_PREPARATION_KEY] = _ChildStart(args)


# The child unpickles this before anything else of the preparation data; a
# child that cannot import Vemo runs unrecorded and says so, and whatever
# happens the child goes on.
_CHILD_BOOTSTRAP = """
try:
    from vemo.subprocesses import _start_in_child
except BaseException as error:
    import os, sys
    print(f"vemo: warning: process {os.getpid()} is not recorded: cannot import vemo: {error}", file=sys.stderr)
else:
    _start_in_child(*ARGS)
"""


class _ChildStart:
    """Pickles into the call that starts the child's recording."""

    def __init__(self, args: tuple[Any, ...]) -> None:
        self.args = args

    def __reduce__(self) -> tuple[Any, ...]:
        return (exec, (_CHILD_BOOTSTRAP, {"ARGS": self.args}))


def _start_in_child(
    db_path: str,
    config: dict[str, Any],
    source: str,
    name: str | None,
    parent_trace_id: str,
    parent_pid: int,
) -> None:
    """Start recording a child process started by a recorded one."""
    from .recording import Recording

    try:
        _platform_info.set_parent(parent_trace_id, parent_pid)
        _renew_native_id()  # a forkserver's child is a fork
        recording = Recording(config, db_path=db_path, name=name, source=source, keep_armed=False, subprocesses=True)
        recording.parent_trace_id = parent_trace_id
        recording.__enter__()
        if recording.joined is None:
            _save_at_process_end(recording)
    except Exception as error:
        log.warning("vemo: process %d (a child of a recorded process) is not recorded: %s", os.getpid(), error)


# ---------------------------------------------------------------------------
# The end of a child process


# Called with the id of the trace ``os._exit`` saved (``vemo run`` says so).
_ANNOUNCE_AT_EXIT: Callable[[str | None], None] | None = None


def save_at_os_exit(announce: Callable[[str | None], None] | None = None) -> None:
    """Make ``os._exit`` save the recording running in this process before
    the process ends (``os._exit`` skips ``atexit`` and every ``finally``);
    ``announce`` is then called with the saved trace's id."""
    global _ANNOUNCE_AT_EXIT
    _ANNOUNCE_AT_EXIT = announce
    if not getattr(os._exit, "_vemo_saves", False):
        os._exit = _exit


def _save_at_process_end(recording: Recording) -> None:
    """Save ``recording`` however this process ends: normally (``atexit``),
    through ``os._exit``, or by SIGTERM or SIGHUP."""
    from .termination import SaveOnSignals

    save_at_os_exit()
    # The parent's atexit handlers may have been inherited (or cleared, as
    # multiprocessing's fork children do): register again.
    atexit.unregister(_finish_here)
    atexit.register(_finish_here)
    if threading.current_thread() is not threading.main_thread():
        return
    _drop_inherited_handlers()
    if not _ChildSignals(recording).install():
        SaveOnSignals(recording, lambda trace_id: None).__enter__()


# The signal wakeup descriptor this process's _ChildSignals set, if any.
_WAKEUP_FDS: tuple[int, int] | None = None


class _ChildSignals:
    """SIGTERM and SIGHUP in a recorded child (``Pool.terminate`` ends its
    workers by SIGTERM): the trace is saved, then the process ends by the
    signal, as it would have without Vemo.

    The save is done by a watcher thread that the signal wakes through the
    interpreter's signal wakeup descriptor, not by the Python-level handler:
    a signal that arrives just as the main thread blocks in C (a
    multiprocessing worker waiting for its next task) never runs the handler,
    and the process would wait forever. When the handler does run, it holds
    the program where the signal found it while the trace is saved.
    """

    SIGNALS = (signal.SIGTERM, signal.SIGHUP)
    # How long the program is held while the trace is saved, and how long
    # the watcher waits for the signal to end the process before it ends it.
    HOLD_SECONDS = 5.0
    GRACE_SECONDS = 1.0

    def __init__(self, recording: Recording) -> None:
        self.recording = recording
        self.installed: list[int] = []
        self.received: int | None = None
        self.saved = threading.Event()

    def install(self) -> bool:
        """Take over the signals that have their default disposition; false
        when the wakeup descriptor is the program's (the caller then falls
        back to a plain handler)."""
        global _WAKEUP_FDS
        read_fd, write_fd = os.pipe()
        os.set_blocking(write_fd, False)
        try:
            previous = signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
        except (ValueError, OSError):
            os.close(read_fd)
            os.close(write_fd)
            return False
        inherited = _WAKEUP_FDS
        if previous != -1 and (inherited is None or previous != inherited[1]):
            signal.set_wakeup_fd(previous)
            os.close(read_fd)
            os.close(write_fd)
            return False
        if inherited is not None:
            # The parent's watcher does not exist here.
            for fd in inherited:
                try:
                    os.close(fd)
                except OSError:
                    pass
        _WAKEUP_FDS = (read_fd, write_fd)
        for signum in self.SIGNALS:
            if signal.getsignal(signum) == signal.SIG_DFL:
                signal.signal(signum, self._handle)
                self.installed.append(signum)
        import _thread

        _thread.start_new_thread(self._watch, (read_fd,))
        return True

    def _handle(self, signum: int, frame: Any) -> None:
        # From now on the signal ends the process: the watcher sends it
        # again once the trace is saved, and a second one ends it at once.
        self.received = signum
        signal.signal(signum, signal.SIG_DFL)
        if not self.recording.finishing:
            self.saved.wait(self.HOLD_SECONDS)
        if self.saved.is_set():
            os.kill(os.getpid(), signum)

    def _watch(self, read_fd: int) -> None:
        from . import _vemo

        _vemo.set_current_thread_vemo_worker(True)
        while True:
            try:
                data = os.read(read_fd, 64)
            except OSError:
                return
            if not data:
                return
            for signum in data:
                if signum in self.installed and (
                    self.received == signum or signal.getsignal(signum) == self._handle
                ):
                    self._save_and_end(signum)

    def _save_and_end(self, signum: int) -> None:
        try:
            # Waits for a save already running on another thread.
            self.recording.finish()
        except BaseException as error:
            log.warning("vemo: could not save the trace of process %d", os.getpid(), exc_info=error)
        self.saved.set()
        os.kill(os.getpid(), signum)
        # The disposition is still the handler when the main thread has not
        # run it (blocked in C): end here, with the status a shell reports.
        time.sleep(self.GRACE_SECONDS)
        _REAL_EXIT(128 + signum)


def _finish_here() -> None:
    recording = running_recording()
    if recording is None or not recording.records_here:
        return
    try:
        recording.finish()
    except Exception as error:
        log.warning("vemo: could not save the trace of process %d", os.getpid(), exc_info=error)


@functools.wraps(_REAL_EXIT)
def _exit(status: int, /) -> None:  # noqa: D401 - os._exit's own documentation
    status = operator.index(status)
    try:
        recording = running_recording()
        if recording is not None and recording.records_here:
            _finish_here()
            if _ANNOUNCE_AT_EXIT is not None:
                _ANNOUNCE_AT_EXIT(recording.saved_trace_id)
    finally:
        _REAL_EXIT(status)


_exit._vemo_saves = True  # type: ignore[attr-defined]
