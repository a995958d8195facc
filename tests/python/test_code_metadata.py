"""The monitor's code metadata cache: one entry per code object, excluded
code remembered by a capped marker, and a per-thread view of shared entries."""

import sys
import threading

from monitor_support import APP_FILE, LIBRARY_FILE, code_in, new_monitor

DISABLE = sys.monitoring.DISABLE


def sizes(monitor):
    return monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size


def test_excluded_code_gets_a_marker_once(tmp_path):
    monitor = new_monitor(tmp_path)
    monitor.set_active(True)
    code = code_in(LIBRARY_FILE).__code__
    assert monitor.monitor_pystart(code, 0) is DISABLE
    assert sizes(monitor) == (1, 0)
    # Later events take the per-thread fast path and change nothing.
    assert monitor.monitor_pyreturn(code, 0, None) is DISABLE
    assert monitor.monitor_pyunwind(code, 0, ValueError()) is None
    assert sizes(monitor) == (1, 0)


def test_excluded_markers_are_capped(tmp_path):
    monitor = new_monitor(tmp_path)
    monitor.set_active(True)
    codes = [code_in(LIBRARY_FILE, f"f{i}").__code__ for i in range(4100)]
    assert all(monitor.monitor_pystart(code, 0) is DISABLE for code in codes)
    assert sizes(monitor) == (4096, 0)
    # Beyond the cap the verdict is still remembered on this thread.
    assert monitor.monitor_pystart(codes[-1], 0) is DISABLE
    assert sizes(monitor) == (4096, 0)


def test_one_shared_entry_for_a_code_seen_on_two_threads(tmp_path):
    monitor = new_monitor(tmp_path)
    monitor.set_active(True)
    code = code_in(APP_FILE).__code__
    library = code_in(LIBRARY_FILE).__code__

    def events():
        monitor.monitor_pystart(code, 0)
        return monitor.monitor_pystart(library, 0)

    answers = [events()]
    thread = threading.Thread(target=lambda: answers.append(events()))
    thread.start()
    thread.join()
    assert answers == [DISABLE, DISABLE]
    assert sizes(monitor) == (2, 1)
