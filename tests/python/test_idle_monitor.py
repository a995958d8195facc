"""The idle monitor: the callbacks that keep tool id 3 armed between
recording sessions and decide, per code location, to keep or disable it."""

import sys

import pytest

from monitor_support import APP_FILE, LIBRARY_FILE, code_in, new_monitor
from vemo import _vemo, monitoring

DISABLE = sys.monitoring.DISABLE


@pytest.fixture
def idle(tool, tmp_path):
    """An idle monitor handed over by a real end_session, taken off the tool
    so the test can call it directly."""
    monitor = new_monitor(tmp_path)
    monitoring.start(monitor)
    assert monitor.end_session(3) is True
    assert _vemo.vemo_tool_is_idle() is True
    # Keep the armed callbacks from counting the test's own events.
    sys.monitoring.set_events(3, 0)
    taken = _vemo.take_idle_monitor()
    assert isinstance(taken, _vemo.IdleMonitor)
    assert _vemo.vemo_tool_is_idle() is False
    assert _vemo.take_idle_monitor() is None
    return taken


def test_excluded_location_is_disabled_at_once(idle):
    code = code_in(LIBRARY_FILE).__code__
    assert idle.monitor_pystart(code, 0) is DISABLE


@pytest.mark.parametrize("method", ["monitor_pystart", "monitor_pyresume", "monitor_pyreturn", "monitor_pyyield"])
def test_included_location_gets_64_events_then_disable(idle, method):
    code = code_in(APP_FILE).__code__
    call = getattr(idle, method)
    extra = (None,) if method in ("monitor_pyreturn", "monitor_pyyield") else ()
    answers = [call(code, 0, *extra) for _ in range(65)]
    assert answers[:64] == [None] * 64
    assert answers[64] is DISABLE


def test_worker_thread_events_are_not_counted(idle):
    code = code_in(APP_FILE).__code__
    assert idle.monitor_pystart(code, 0) is None  # counted: 1
    assert _vemo.set_current_thread_vemo_worker(True) is False
    try:
        assert [idle.monitor_pystart(code, 0) for _ in range(200)] == [None] * 200
        # Excluded code is still disabled on a worker thread.
        assert idle.monitor_pystart(code_in(LIBRARY_FILE).__code__, 0) is DISABLE
    finally:
        _vemo.set_current_thread_vemo_worker(False)
    answers = [idle.monitor_pystart(code, 0) for _ in range(64)]
    assert answers[:63] == [None] * 63 and answers[63] is DISABLE


def test_location_table_is_capped(idle):
    codes = [code_in(APP_FILE, f"f{i}").__code__ for i in range(4097)]
    assert all(idle.monitor_pystart(code, 0) is None for code in codes[:4096])
    assert idle.monitor_pystart(codes[4096], 0) is DISABLE
    # Locations already in the table keep counting.
    assert idle.monitor_pystart(codes[0], 0) is None


def test_ignore_list_and_empty_file_names(tool, tmp_path):
    monitor = new_monitor(tmp_path, {"filters": {"ignore_frames": ["/srv/app/"]}})
    monitoring.start(monitor)
    assert monitor.end_session(3) is True
    sys.monitoring.set_events(3, 0)
    idle = _vemo.take_idle_monitor()
    assert idle.monitor_pystart(code_in(APP_FILE).__code__, 0) is DISABLE
    assert idle.monitor_pystart(code_in("/srv/other/x.py").__code__, 0) is None
    # Code without a file name may belong to anything: kept.
    assert idle.monitor_pystart(code_in("").__code__, 0) is None


def test_arguments(idle):
    assert not hasattr(idle, "monitor_pyunwind") and not hasattr(idle, "monitor_pythrow")
    code = code_in(APP_FILE).__code__
    with pytest.raises(TypeError, match="code"):
        idle.monitor_pystart("not code", 0)
    with pytest.raises(OverflowError):
        idle.monitor_pystart(code, -1)
    assert idle.monitor_pyreturn(code=code, _instruction_offset=2, retval=object()) is None
    with pytest.raises(TypeError):
        idle.monitor_pystart(code)
