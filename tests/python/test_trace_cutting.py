"""Cutting a recording into smaller traces: one trace per test (pytest and
unittest, both back ends), trace-point functions saved as traces of their
own, and the names traces get from the test or the web request they
recorded."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import textwrap
import threading
import unittest

import pytest

from vemo import db, monitoring
from vemo.trace import read_trace

SUITE = """\
import pytest

def helper(x):
    return x * 2

def test_passes():
    assert helper(2) == 4

def test_fails():
    assert helper(3) == 5

@pytest.fixture
def broken():
    raise RuntimeError("no fixture")

def test_errors(broken):
    helper(4)

@pytest.mark.skip(reason="later")
def test_skipped():
    helper(5)

class TestCart:
    def test_total(self):
        assert helper(6) == 12
"""


def vemo_run(project, *args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(
        [sys.executable, "-m", "vemo", "run", *args], cwd=project, env=env, capture_output=True, text=True, timeout=120
    )


def traces_of(db_path):
    """Every saved trace, oldest first: (index row, the trace read back)."""
    return [(info, read_trace(info.path)) for info in db.list_traces(db_path)]


def records(trace):
    return [r for thread in trace.threads for r in thread.frames()]


def helper_args(trace):
    return [r["locals"]["x"] for r in records(trace) if r.get("co_name") == "helper" and r["event"] == "call"]


@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_each_pytest_test_is_a_trace_of_its_own_named_after_it(project, backend):
    (project / "test_suite.py").write_text(SUITE)
    result = vemo_run(project, "--trace-per-test", "--backend", backend, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      "test_suite.py")
    assert result.returncode == 1, result.stdout + result.stderr  # a test failed
    assert "vemo: saved 6 trace(s), one per test" in result.stderr

    saved = traces_of(project / ".vemo/db.sqlite3")
    tests = {info.name: trace for info, trace in saved if info.name}
    assert list(tests) == ["test_passes", "test_fails", "test_errors", "test_skipped", "TestCart.test_total"]
    # Each test's trace holds that test, from its start to its end, and
    # nothing of the others.
    expected = {
        "test_passes": ("test_suite.py::test_passes", "passed", [2]),
        "test_fails": ("test_suite.py::test_fails", "failed", [3]),
        "test_errors": ("test_suite.py::test_errors", "error", []),
        "test_skipped": ("test_suite.py::test_skipped", "skipped", []),
        "TestCart.test_total": ("test_suite.py::TestCart::test_total", "passed", [6]),
    }
    for name, (test_id, outcome, args) in expected.items():
        trace = tests[name]
        plugin = [r for r in records(trace) if r["type"] in ("start_test", "end_test")]
        assert [(r["type"], r["test_id"]) for r in plugin] == [("start_test", test_id), ("end_test", test_id)], name
        assert plugin[-1]["outcome"] == outcome, name
        assert helper_args(trace) == args, name
    # Every trace has an id and a file of its own; what ran before the first
    # test (collection) is a trace too, and nothing empty is left after the
    # last one.
    ids = [info.id for info, _trace in saved]
    assert len(set(ids)) == len(ids) == 6
    head = saved[0][1]
    assert saved[0][0].name is None and any(r.get("co_name") == "<module>" for r in records(head))
    assert all(trace.metadata["trace_id"] == info.id for info, trace in saved)


def test_unittest_cases_are_traces_of_their_own(project):
    (project / "test_cases.py").write_text(
        textwrap.dedent(
            """\
            import unittest

            def helper(x):
                return x * 2

            class TestCart(unittest.TestCase):
                def test_total(self):
                    self.assertEqual(helper(2), 4)

                def test_tax(self):
                    self.assertEqual(helper(3), 7)
            """
        )
    )
    result = vemo_run(project, "--trace-per-test", "-m", "unittest", "-q", "test_cases")
    assert result.returncode == 1, result.stderr
    tests = {info.name: trace for info, trace in traces_of(project / ".vemo/db.sqlite3") if info.name}
    assert sorted(tests) == ["TestCart.test_tax", "TestCart.test_total"]
    assert helper_args(tests["TestCart.test_tax"]) == [3]
    assert helper_args(tests["TestCart.test_total"]) == [2]


# -- trace points ------------------------------------------------------------

POINTS = textwrap.dedent(
    """\
    def price(n):
        return n * 3

    def checkout(n, barrier=None):
        if barrier is not None:
            barrier.wait()  # both threads are inside checkout at once
        return price(n) + 1

    def countdown(n):
        return countdown(n - 1) if n else 0

    def boom():
        price(0)
        raise ValueError("boom")

    def audit(n):
        price(n)  # returns None, as a frame left by an exception seems to
    """
)


def load_points():
    namespace: dict = {}
    exec(compile(POINTS, "/srv/shop/points.py", "exec"), namespace)
    return namespace


def frame_calls(trace):
    return [(r["co_name"], r["locals"].get("n")) for r in records(trace) if r.get("type") == "frame" and r["event"] == "call"]


@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_a_trace_point_carries_the_large_values_its_frames_refer_to(tmp_path, backend):
    # From its third sighting a large text is a reference into the trace's
    # value table: each trace point's own trace must hold the value too.
    namespace: dict = {}
    exec(compile("def measure(text):\n    return len(text)\n", "/srv/shop/measure.py", "exec"), namespace)
    text = "x" * 10_000
    db_path = tmp_path / "db.sqlite3"
    with monitoring.enabled({"trace_points": {"on_return": ["measure"]}}, db_path=db_path, backend=backend) as monitor:
        for _ in range(4):
            namespace["measure"](text)
        main_id = monitor.trace_id
    cut = [trace for info, trace in traces_of(db_path) if info.id != main_id]
    assert len(cut) == 4
    for trace in cut:
        calls = [r for r in records(trace) if r.get("type") == "frame" and r["event"] == "call"]
        assert [r["locals"]["text"] for r in calls] == [text]


@pytest.mark.parametrize(
    ("backend", "flush"),
    [("monitor", None), ("monitor", False), ("profile", None)],
    ids=["monitor", "monitor-no-flushing", "profile"],
)
def test_trace_points_are_saved_as_traces_of_their_own(tool, tmp_path, backend, flush):
    points = load_points()
    config = {"trace_points": {"on_return": ["checkout", "countdown", "boom", "audit"]}}
    if flush is not None:
        config["flush_subtree_mb"] = flush
    db_path = tmp_path / "db.sqlite3"
    barrier = threading.Barrier(2)
    with monitoring.enabled(config, db_path=db_path, backend=backend) as monitor:
        workers = [threading.Thread(target=points["checkout"], args=(n, barrier)) for n in (1, 2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        points["countdown"](2)
        with pytest.raises(ValueError):
            points["boom"]()
        points["audit"](7)
        main_id = monitor.trace_id

    saved = traces_of(db_path)
    main = [trace for info, trace in saved if info.id == main_id]
    points_saved = [(info, trace) for info, trace in saved if info.id != main_id]
    assert len(main) == 1
    # Two concurrent checkouts, each on its own thread; the nested
    # countdowns pair up like brackets; the call that raised saves nothing.
    found = sorted((info.name, frame_calls(trace)) for info, trace in points_saved)
    assert found == [
        ("audit", [("audit", 7), ("price", 7)]),
        ("checkout", [("checkout", 1), ("price", 1)]),
        ("checkout", [("checkout", 2), ("price", 2)]),
        ("countdown", [("countdown", 0)]),
        ("countdown", [("countdown", 1), ("countdown", 0)]),
        ("countdown", [("countdown", 2), ("countdown", 1), ("countdown", 0)]),
    ]
    for info, trace in points_saved:
        assert info.root_trace_id == main_id
        assert len(trace.threads) == 1
        events = [r["event"] for r in records(trace)]
        assert events[0] == "call" and events[-1] == "return"
    checkout_threads = {trace.threads[0].info["thread_id"] for info, trace in points_saved if info.name == "checkout"}
    assert len(checkout_threads) == 2
    # The main trace keeps every frame.
    assert sum(1 for r in records(main[0]) if r.get("co_name") == "checkout" and r["event"] == "call") == 2


@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_a_trace_point_inside_a_test_is_cut_from_the_tests_trace(tool, tmp_path, backend):
    points = load_points()

    class TestShop(unittest.TestCase):
        def test_checkout(self):
            self.assertEqual(points["checkout"](4), 13)

    db_path = tmp_path / "db.sqlite3"
    config = {"trace_points": {"on_return": ["checkout"]}}
    with monitoring.enabled(config, db_path=db_path, backend=backend, one_trace_per_test=True):
        tests = unittest.defaultTestLoader.loadTestsFromTestCase(TestShop)
        assert unittest.TextTestRunner(stream=io.StringIO()).run(tests).wasSuccessful()

    saved = {info.name: (info, trace) for info, trace in traces_of(db_path)}
    # The class is local to this test function: its qualified name says so.
    (test_info, test_trace), = [v for name, v in saved.items() if name and name.endswith("<locals>.TestShop.test_checkout")]
    point_info, point_trace = saved["checkout"]
    assert point_info.root_trace_id == test_info.id
    assert frame_calls(point_trace) == [("checkout", 4), ("price", 4)]
    assert [name for name, _n in frame_calls(test_trace)] == ["test_checkout", "checkout", "price"]


# -- names -------------------------------------------------------------------


@pytest.fixture(scope="module")
def django_site(add_django_views):
    from django.http import HttpResponse

    def books(request):
        return HttpResponse("[]", status=200)

    add_django_views({"books/": books})


@pytest.mark.parametrize(
    ("name", "expected"), [(None, "200 GET /books/"), ("nightly", "nightly")], ids=["from-request", "configured"]
)
@pytest.mark.parametrize("backend", ["monitor", "profile"])
def test_a_django_request_names_its_trace(tool, tmp_path, django_site, backend, name, expected):
    from django.test import Client

    client = Client()
    db_path = tmp_path / "db.sqlite3"
    with monitoring.enabled({}, db_path=db_path, name=name, backend=backend) as monitor:
        assert client.get("/books/").status_code == 200
        trace_id = monitor.trace_id
    info = db.get_trace(db_path, trace_id)
    assert info.name == expected
    assert read_trace(info.path).metadata["trace_name"] == expected
