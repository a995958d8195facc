"""The extension module's face: what importing it adds, and the functions
that act on the calling thread's hook state."""

import gc
import threading

import pytest

import vemo._vemo as _vemo

# Names the module adds, in the order it adds them. Functions still to come
# take their place in this order as they arrive.
EXPECTED_ORDER = [
    "vemo_tool_is_idle",
    "take_idle_monitor",
    "IdleMonitor",
    "VemoMonitor",
    "_count_plain_containers",
    "_current_thread_hook_state",
    "_frame_local",
    "_native_dump_msgpack",
    "_native_construction_walk_state",
    "_native_encode_in_progress",
    "_native_objects_under_construction",
    "_repr_reuse_configure",
    "_repr_reuse_stats",
    "_reset_thread_hooks_after_fork",
    "_validated_objects_under_construction",
    "register_monitor",
    "register_noop_profiler",
    "register_profiler",
    "set_current_thread_vemo_worker",
    "writer_circuit_open",
]

SIGNATURES = {
    "vemo_tool_is_idle": "()",
    "take_idle_monitor": "()",
    "register_monitor": "(db_path, config, source, one_trace_per_test, name=None)",
    "register_noop_profiler": "()",
    "register_profiler": "(profiler)",
    "_count_plain_containers": "(value, limit)",
    "_current_thread_hook_state": "()",
    "_frame_local": "(frame, name)",
    "_native_dump_msgpack": "(value, lightweight_repr=False)",
    "_native_encode_in_progress": "()",
    "_native_construction_walk_state": "()",
    "_native_objects_under_construction": "()",
    "_validated_objects_under_construction": "()",
    "_repr_reuse_configure": "(enabled=None, verify=None, stats=None)",
    "_repr_reuse_stats": "(reset=False)",
    "_reset_thread_hooks_after_fork": "()",
    "set_current_thread_vemo_worker": "(value)",
    "writer_circuit_open": "()",
}


def run_on_new_thread(fn):
    result = {}

    def target():
        result["value"] = fn()

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return result["value"]


def test_names_are_added_in_order():
    public = [n for n in vars(_vemo) if not n.startswith("__")]
    assert [n for n in public if n in EXPECTED_ORDER] == EXPECTED_ORDER
    assert not hasattr(_vemo, "VemoProfiler")
    assert _vemo.__doc__ is None


@pytest.mark.parametrize("name,signature", sorted(SIGNATURES.items()))
def test_text_signatures(name, signature):
    fn = getattr(_vemo, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is not None or name in ("writer_circuit_open", "register_monitor")


@pytest.mark.parametrize("cls", [_vemo.IdleMonitor, _vemo.VemoMonitor])
def test_classes_are_gc_heap_types_not_creatable(cls):
    assert cls.__module__ == "vemo._vemo"
    assert cls.__flags__ & (1 << 9)  # Py_TPFLAGS_HEAPTYPE
    assert cls.__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC
    with pytest.raises(TypeError):
        cls()


def test_idle_monitor_docstring():
    assert "between" in _vemo.IdleMonitor.__doc__
    assert _vemo.VemoMonitor.__doc__ is None


def test_worker_mark_round_trip():
    def body():
        assert _vemo._current_thread_hook_state() == 0
        assert _vemo.set_current_thread_vemo_worker(True) is False
        assert _vemo._current_thread_hook_state() == 1
        assert _vemo.set_current_thread_vemo_worker(value=True) is True
        assert _vemo.set_current_thread_vemo_worker(False) is True
        return _vemo._current_thread_hook_state()

    assert run_on_new_thread(body) == 0


@pytest.mark.parametrize("bad", [1, 0, None, "yes", 1.0])
def test_worker_mark_needs_a_bool(bad):
    def body():
        _vemo.set_current_thread_vemo_worker(True)
        with pytest.raises(TypeError, match="value"):
            _vemo.set_current_thread_vemo_worker(bad)
        return _vemo._current_thread_hook_state()

    assert run_on_new_thread(body) == 1


def test_worker_mark_argument_errors():
    with pytest.raises(TypeError):
        _vemo.set_current_thread_vemo_worker()
    with pytest.raises(TypeError):
        _vemo.set_current_thread_vemo_worker(True, False)
    with pytest.raises(TypeError):
        _vemo._current_thread_hook_state(1)
    assert _vemo._current_thread_hook_state() == 0


def test_worker_mark_is_not_inherited():
    def body():
        _vemo.set_current_thread_vemo_worker(True)
        child = run_on_new_thread(_vemo._current_thread_hook_state)
        return child, _vemo._current_thread_hook_state()

    assert run_on_new_thread(body) == (0, 1)


def test_reset_after_fork():
    def fresh():
        return _vemo._reset_thread_hooks_after_fork(), _vemo._current_thread_hook_state()

    assert run_on_new_thread(fresh) == (False, 0)

    def marked():
        _vemo.set_current_thread_vemo_worker(True)
        return _vemo._reset_thread_hooks_after_fork(), _vemo._current_thread_hook_state()

    assert run_on_new_thread(marked) == (True, 0)


def test_writer_circuit_starts_closed():
    assert _vemo.writer_circuit_open() is False


def test_module_survives_gc():
    gc.collect()
    assert _vemo.writer_circuit_open() is False
