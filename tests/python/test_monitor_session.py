"""The monitor object and its sessions: construction, properties, activation,
and the hand-over of tool id 3 to and from idle mode."""

import re
import sys

import pytest

from monitor_support import APP_FILE, LIBRARY_FILE, code_in, new_monitor
from vemo import _vemo, monitoring

DISABLE = sys.monitoring.DISABLE


def test_fresh_monitor(tmp_path):
    monitor = new_monitor(tmp_path)
    assert isinstance(monitor, _vemo.VemoMonitor)
    assert (monitor.active, monitor.panicked, monitor.tool_id) == (False, False, 3)
    assert re.fullmatch(r"trc_[0-9A-HJKMNP-TV-Z]{26}", monitor.trace_id)
    assert monitor.root_trace_id == monitor.trace_id
    assert monitor.line_events is False and monitor.has_trace_points is False
    assert monitor.flush_subtree_bytes == 500 * 1024 * 1024
    assert monitor.writer_circuit_open is False
    assert (monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size) == (0, 0)
    assert monitor._python_serializer_code_paths == []
    assert new_monitor(tmp_path).trace_id != monitor.trace_id


def test_settings_from_config(tmp_path):
    monitor = new_monitor(
        tmp_path, {"line_events": True, "flush_subtree_mb": False, "trace_points": {"on_return": ["handler"]}}
    )
    assert monitor.line_events is True
    assert monitor.flush_subtree_bytes is None
    assert monitor.has_trace_points is True


@pytest.mark.parametrize(
    "args,name",
    [
        ((b"db", {}, "s", False), "db_path"),
        (("db", [], "s", False), "config"),
        (("db", {}, 1, False), "source"),
        (("db", {}, "s", 1), "one_trace_per_test"),
        (("db", {}, "s", False, 3), "name"),
    ],
)
def test_register_monitor_argument_types(args, name):
    with pytest.raises(TypeError, match=name):
        _vemo.register_monitor(*args)


def test_register_monitor_config_errors_propagate(tmp_path):
    with pytest.raises(ValueError, match="max_value_mb"):
        new_monitor(tmp_path, {"max_value_mb": True})
    with pytest.raises(TypeError, match="line_events"):
        new_monitor(tmp_path, {"line_events": 1})


def test_name_none_is_the_default(tmp_path):
    db = str(tmp_path / "db.sqlite3")
    assert _vemo.register_monitor(db, {}, "s", False, name=None).trace_id
    assert _vemo.register_monitor(db, {}, "s", False, "named").trace_id


def test_set_active_and_set_timestamp(tmp_path):
    monitor = new_monitor(tmp_path)
    with pytest.raises(TypeError, match="value"):
        monitor.set_active(1)
    monitor.set_active(True)
    assert monitor.active is True
    monitor.set_active(False)
    assert monitor.active is False
    assert monitor.set_timestamp(12.5) is None
    assert monitor.set_timestamp(12) is None
    with pytest.raises(TypeError, match="value"):
        monitor.set_timestamp("soon")


@pytest.mark.parametrize("method", ["end_session", "begin_session"])
@pytest.mark.parametrize("bad,error", [("3", TypeError), (256, OverflowError), (-1, OverflowError)])
def test_tool_id_argument(tmp_path, method, bad, error):
    with pytest.raises(error, match="tool_id"):
        getattr(new_monitor(tmp_path), method)(bad)


def test_begin_session_needs_an_idle_tool(tool, tmp_path):
    monitor = new_monitor(tmp_path)
    with pytest.raises(RuntimeError, match="Vemo's monitoring tool is not idle"):
        monitor.begin_session(3)
    assert sys.monitoring.get_tool(3) is None


@pytest.mark.parametrize(
    "config", [{"line_events": True}, {"trace_points": {"on_return": ["handler"]}}], ids=["line_events", "trace_points"]
)
def test_end_session_refuses(tool, tmp_path, config):
    monitor = new_monitor(tmp_path, config)
    monitoring.start(monitor)
    assert monitor.end_session(3) is False
    assert _vemo.vemo_tool_is_idle() is False
    # Not ended: the monitor still answers excluded code with DISABLE.
    assert monitor.monitor_pystart(code_in(LIBRARY_FILE).__code__, 0) is DISABLE
    monitoring.stop(monitor)
    assert sys.monitoring.get_tool(3) is None


def test_ended_session_answers_through_the_idle_filter(tool, tmp_path):
    monitor = new_monitor(tmp_path)
    monitoring.start(monitor)
    assert monitor.end_session(3) is True
    code = code_in(APP_FILE).__code__
    answers = [monitor.monitor_pystart(code, 0) for _ in range(65)]
    assert answers[:64] == [None] * 64 and answers[64] is DISABLE


@pytest.fixture
def restarts(monkeypatch):
    calls = []
    real = sys.monitoring.restart_events

    def spy():
        calls.append(1)
        real()

    monkeypatch.setattr(sys.monitoring, "restart_events", spy)
    return calls


def idle_period(tmp_path, config):
    first = new_monitor(tmp_path, config)
    monitoring.start(first)
    monitoring.stop(first)
    assert _vemo.vemo_tool_is_idle()


def test_begin_session_without_restart_for_equal_filters(tool, tmp_path, restarts):
    config = {"filters": {"ignore_frames": ["/skip/"], "include_frames": ["/keep/"]}}
    first = new_monitor(tmp_path, config)
    second = new_monitor(tmp_path, config)
    monitoring.start(first)
    # Between the two calls only this (recordable) test code runs, so the
    # idle callbacks disable nothing.
    assert first.end_session(3) is True
    second.begin_session(3)
    assert restarts == []
    assert _vemo.vemo_tool_is_idle() is False
    assert sys.monitoring.get_tool(3) == "vemo"
    second.set_active(True)
    assert second.monitor_pystart(code_in(LIBRARY_FILE).__code__, 0) is DISABLE


def test_begin_session_restarts_for_other_filters(tool, tmp_path, restarts):
    idle_period(tmp_path, {"filters": {"ignore_frames": ["/skip/"]}})
    new_monitor(tmp_path, {"filters": {"ignore_frames": ["/skip-other/"]}}).begin_session(3)
    assert restarts == [1]


def test_begin_session_restarts_after_idle_disabled_a_location(tool, tmp_path, restarts):
    idle_period(tmp_path, {})
    # The idle callbacks disable a library location.
    code_in(LIBRARY_FILE)()
    new_monitor(tmp_path, {}).begin_session(3)
    assert restarts == [1]


def test_stop_without_keeping_the_tool(tool, tmp_path):
    monitor = new_monitor(tmp_path)
    monitoring.start(monitor)
    assert monitor.active is True
    monitoring.stop(monitor, keep_armed=False)
    assert monitor.active is False
    assert sys.monitoring.get_tool(3) is None and not _vemo.vemo_tool_is_idle()


def test_start_refuses_a_foreign_tool(tool, tmp_path):
    sys.monitoring.use_tool_id(3, "someone else")
    try:
        with pytest.raises(monitoring.MonitoringUnavailable, match="someone else"):
            monitoring.start(new_monitor(tmp_path))
        assert sys.monitoring.get_tool(3) == "someone else"
    finally:
        sys.monitoring.free_tool_id(3)


def test_excluded_code_is_disabled_and_then_costs_nothing(tool, tmp_path):
    monitor = new_monitor(tmp_path)
    library_fn = code_in(LIBRARY_FILE)
    seen = []

    def counting(code, offset):
        if code is library_fn.__code__:
            seen.append(offset)
        return monitor.monitor_pystart(code, offset)

    monitoring.start(monitor)
    sys.monitoring.register_callback(3, sys.monitoring.events.PY_START, counting)
    before = (monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size)
    for _ in range(100):
        library_fn()
    after = (monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size)
    monitoring.stop(monitor, keep_armed=False)
    assert len(seen) == 1
    assert after == (before[0] + 1, before[1])


def test_worker_thread_answers(tool, tmp_path):
    monitor = new_monitor(tmp_path)
    monitoring.start(monitor)
    _vemo.set_current_thread_vemo_worker(True)
    try:
        assert monitor.monitor_pystart(code_in(APP_FILE).__code__, 0) is None
        assert monitor.monitor_pystart(code_in(LIBRARY_FILE).__code__, 0) is DISABLE
        assert monitor.monitor_pyunwind(code_in(LIBRARY_FILE).__code__, 0, ValueError()) is None
    finally:
        _vemo.set_current_thread_vemo_worker(False)
        monitoring.stop(monitor)


def test_callback_arguments(tmp_path):
    monitor = new_monitor(tmp_path)
    code = code_in(APP_FILE).__code__
    with pytest.raises(TypeError, match="code"):
        monitor.monitor_pystart(None, 0)
    with pytest.raises(OverflowError):
        monitor.monitor_pystart(code, -5)
    with pytest.raises(TypeError):
        monitor.monitor_pyreturn(code, 0)


APP, LIBRARY = object(), object()


def outcome(call, *args, **kwargs):
    try:
        return ("answer", call(*args, **kwargs))
    except Exception as error:
        return (type(error), str(error))


@pytest.mark.parametrize(
    "method,args,kwargs",
    [
        ("monitor_pystart", (APP, 0), {}),
        ("monitor_pystart", (LIBRARY, 0), {}),
        ("monitor_pystart", (None, 0), {}),
        ("monitor_pystart", (APP, -5), {}),
        ("monitor_pystart", (APP, "0"), {}),
        ("monitor_pystart", (APP,), {}),
        ("monitor_pystart", (APP, 0, 1), {}),
        ("monitor_pystart", (APP,), {"_instruction_offset": 0}),
        ("monitor_pystart", (APP, 0), {"offset": 0}),
        ("monitor_pyreturn", (APP, 0), {}),
        ("monitor_pyunwind", (LIBRARY,), {"instruction_offset": 0, "exception": ValueError()}),
        ("monitor_pythrow", (LIBRARY, 0, ValueError()), {}),
        ("monitor_instruction", (APP, -1), {}),
        ("monitor_instruction", (), {"code": None, "instruction_offset": 0}),
    ],
)
def test_event_callbacks_answer_as_the_methods(tmp_path, method, args, kwargs):
    monitor = new_monitor(tmp_path)
    monitor.set_active(True)
    codes = {APP: code_in(APP_FILE).__code__, LIBRARY: code_in(LIBRARY_FILE).__code__}
    args = tuple(codes.get(arg, arg) for arg in args)
    callback = monitor.event_callback(method)
    assert type(callback).__name__ == "EventCallback" and callback.__wrapped__ == getattr(monitor, method)
    assert outcome(callback, *args, **kwargs) == outcome(getattr(monitor, method), *args, **kwargs)


def test_event_callback_needs_a_callback_method(tmp_path):
    monitor = new_monitor(tmp_path)
    with pytest.raises(TypeError, match="bound builtin method"):
        monitor.event_callback("trace_id")
    with pytest.raises(TypeError, match="bound builtin method"):
        monitor.event_callback("save")
    with pytest.raises(AttributeError):
        monitor.event_callback("monitor_nothing")
    with pytest.raises(TypeError, match="attribute name must be string"):
        monitor.event_callback(1)


def registered(event):
    callback = sys.monitoring.register_callback(3, getattr(sys.monitoring.events, event), None)
    sys.monitoring.register_callback(3, getattr(sys.monitoring.events, event), callback)
    return callback


def test_registered_callbacks_call_the_owner_methods(tool, tmp_path):
    first = new_monitor(tmp_path, {"line_events": True})
    monitoring.start(first)
    assert registered("PY_START").__wrapped__ == first.monitor_pystart
    assert registered("INSTRUCTION").__wrapped__ == first.monitor_instruction
    monitoring.stop(first, keep_armed=False)
    first = new_monitor(tmp_path)
    monitoring.start(first)
    monitoring.stop(first)
    idle = registered("PY_RETURN").__wrapped__.__self__
    assert isinstance(idle, _vemo.IdleMonitor) and registered("PY_START").__wrapped__ == idle.monitor_pystart
    second = new_monitor(tmp_path)
    monitoring.start(second)
    assert [registered(event).__wrapped__ for event, _ in monitoring._CALLBACKS] == [
        getattr(second, method) for _, method in monitoring._CALLBACKS
    ]
    monitoring.stop(second, keep_armed=False)


def test_disable_only_while_active(tmp_path):
    monitor = new_monitor(tmp_path)
    library = code_in(LIBRARY_FILE).__code__
    assert monitor.monitor_pystart(library, 0) is None  # inactive: never DISABLE
    monitor.set_active(True)
    assert monitor.monitor_pystart(library, 0) is DISABLE
    assert monitor.monitor_pyunwind(library, 0, ValueError()) is None
    assert monitor.monitor_pythrow(library, 0, ValueError()) is None


@pytest.mark.parametrize(
    "method,signature",
    [
        ("set_active", "($self, value)"),
        ("set_timestamp", "($self, value)"),
        ("end_session", "($self, tool_id)"),
        ("begin_session", "($self, tool_id)"),
        ("event_callback", "($self, name)"),
        ("monitor_pystart", "($self, code, _instruction_offset)"),
        ("monitor_pyreturn", "($self, code, _instruction_offset, retval)"),
        ("monitor_pyunwind", "($self, code, instruction_offset, exception)"),
        ("monitor_pyresume", "($self, code, _instruction_offset)"),
        ("monitor_pyyield", "($self, code, _instruction_offset, retval)"),
        ("monitor_pythrow", "($self, code, _instruction_offset, exception)"),
        ("monitor_instruction", "($self, code, instruction_offset)"),
    ],
)
def test_method_signatures(method, signature):
    assert getattr(_vemo.VemoMonitor, method).__text_signature__ == signature


def test_enabled_block_keeps_the_tool_armed_between_blocks(tool, tmp_path):
    import vemo

    with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3") as first:
        assert first.active and sys.monitoring.get_tool(3) == "vemo"
    assert _vemo.vemo_tool_is_idle()
    with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3") as second:
        assert second.active and not _vemo.vemo_tool_is_idle()
        assert second.trace_id != first.trace_id
    with pytest.raises(KeyError):
        with vemo.enabled(config={}, db_path=tmp_path / "db.sqlite3", keep_armed=False):
            raise KeyError("block failed")
    assert sys.monitoring.get_tool(3) is None
