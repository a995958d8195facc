"""The host package's plugin descriptions, checked against the real
frameworks: the functions they name exist where they say, and driving them
through real test runs and requests gives the records a user expects."""

from __future__ import annotations

import asyncio
import importlib
import inspect
import io
import subprocess
import sys
import textwrap
import unittest

import pytest

from plugin_driver import PluginDriver
from vemo.plugins import load_plugin_data


def descriptions_watching(name: str) -> list[dict]:
    return [d for d in load_plugin_data({}) if name in d["co_names"]]


def code_objects(module) -> list:
    """The code objects of a module's functions and of its classes' methods."""
    found = []
    for value in vars(module).values():
        candidates = [value]
        if inspect.isclass(value) and value.__module__ == module.__name__:
            candidates = list(vars(value).values())
        for candidate in candidates:
            fn = inspect.unwrap(getattr(candidate, "__func__", candidate))
            if inspect.isfunction(fn) and fn.__module__ == module.__name__:
                found.append(fn.__code__)
    return found


def test_descriptions_name_real_functions(django_site):
    descriptions = load_plugin_data({})
    watched = {name for d in descriptions for name in d["co_names"]}
    # pytest and Django are installed here, so every plugin is offered.
    assert {"runtestprotocol", "run", "get_response", "get_response_async", "_execute", "_executemany"} <= watched
    for description in descriptions:
        fragment = description["path_fragment"]
        module = importlib.import_module(fragment.removesuffix(".py").replace("/", "."))
        assert module.__file__.endswith(fragment)
        names = {code.co_name for code in code_objects(module) if fragment in code.co_filename}
        missing = set(description["co_names"]) - names
        assert not missing, f"{fragment} has no function named {missing}"


def test_each_call_returns_fresh_descriptions():
    first = load_plugin_data({})
    first[0]["co_names"] = ["changed"]
    assert load_plugin_data({})[0]["co_names"] != ["changed"]


@pytest.mark.parametrize(
    "hide, absent",
    [
        ("django", {"get_response", "get_response_async", "_execute", "_executemany"}),
        ("_pytest", {"runtestprotocol"}),
    ],
)
def test_frameworks_not_installed_cost_nothing(hide, absent):
    # The framework is made unimportable; its code names are then not watched.
    script = textwrap.dedent(
        f"""
        import sys
        sys.modules[{hide!r}] = None
        from vemo.plugins import load_plugin_data
        print(sorted(n for d in load_plugin_data({{}}) for n in d["co_names"]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    names = set(eval(out))
    assert names and not names & absent


def test_finding_frameworks_imports_none():
    script = textwrap.dedent(
        """
        import sys
        from vemo.plugins import load_plugin_data
        names = {n for d in load_plugin_data({}) for n in d["co_names"]}
        assert "get_response" in names and "runtestprotocol" in names, names
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("django", "_pytest", "pytest")))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert eval(out) == []


# -- tests -------------------------------------------------------------------

INNER_TESTS = """
import unittest
import pytest

def test_plain():
    pass

class TestCart:
    def test_total(self):
        pass

    @pytest.mark.parametrize("n", [1])
    def test_param(self, n):
        pass

def test_fails():
    assert False

@pytest.mark.skip
def test_skipped():
    pass

@pytest.fixture
def broken():
    raise RuntimeError("no fixture")

def test_setup_error(broken):
    pass

class TestLegacy(unittest.TestCase):
    def test_old(self):
        pass
"""


def test_pytest_test_starts_and_ends(tmp_path):
    test_file = tmp_path / "test_inner.py"
    test_file.write_text(INNER_TESTS)
    with PluginDriver(load_plugin_data({})) as driver:
        # The rootdir is given so that test ids do not depend on where the
        # checkout lies relative to the temporary directory.
        exit_code = pytest.main(
            [str(test_file), "-q", "-p", "no:cacheprovider", "-p", "no:randomly", f"--rootdir={tmp_path}"]
        )
    assert exit_code == 1
    records = driver.of_types("start_test", "end_test")
    observed = [(r["type"], r["test_class"], r["test_name"], r.get("outcome")) for r in records]
    expected = []
    for cls, name, outcome in [
        (None, "test_plain", "passed"),
        ("TestCart", "test_total", "passed"),
        ("TestCart", "test_param[1]", "passed"),
        (None, "test_fails", "failed"),
        (None, "test_skipped", "skipped"),
        (None, "test_setup_error", "error"),
        # Run by pytest, so announced once, by pytest's plugin.
        ("TestLegacy", "test_old", "passed"),
    ]:
        expected += [("start_test", cls, name, None), ("end_test", cls, name, outcome)]
    assert observed == expected
    assert records[2]["test_id"] == "test_inner.py::TestCart::test_total"
    # A failure names the exception's type.
    assert [(r["test_name"], r["exception"]) for r in records if "exception" in r] == [
        ("test_fails", "AssertionError"),
        ("test_setup_error", "RuntimeError"),
    ]


class TestCartCase(unittest.TestCase):
    __test__ = False  # run by the test below, under the driver

    def test_total(self):
        pass

    def test_broken(self):
        raise ValueError("broken")


def test_unittest_test_starts_and_ends():
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(TestCartCase)
    with PluginDriver(load_plugin_data({})) as driver:
        result = unittest.TextTestRunner(stream=io.StringIO()).run(suite)
    assert len(result.errors) == 1
    observed = [(r["type"], r["test_class"], r["test_name"]) for r in driver.of_types("start_test", "end_test")]
    assert observed == [
        ("start_test", "TestCartCase", "test_broken"),
        ("end_test", "TestCartCase", "test_broken"),
        ("start_test", "TestCartCase", "test_total"),
        ("end_test", "TestCartCase", "test_total"),
    ]
    assert driver.records[0]["test_id"] == f"{__name__}.TestCartCase.test_broken"


# -- Django ------------------------------------------------------------------


def orders(request):
    from django.db import connection
    from django.http import HttpResponse

    with connection.cursor() as cursor:
        cursor.execute("SELECT %s + 1", [41])
        (answer,) = cursor.fetchone()
        cursor.execute("CREATE TEMPORARY TABLE items (n integer)")
        cursor.executemany("INSERT INTO items VALUES (%s)", [(1,), (2,)])
        try:
            cursor.execute("SELECT * FROM no_such_table")
        except Exception:
            pass
    return HttpResponse(str(answer), status=201)


async def ping(request):
    from django.http import HttpResponse

    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return HttpResponse("pong")


@pytest.fixture(scope="module")
def django_site(add_django_views):
    add_django_views({"orders/": orders, "ping/": ping})


def test_django_request_queries_and_response(django_site):
    from django.test import Client

    with PluginDriver(load_plugin_data({})) as driver:
        response = Client().get("/orders/", {"page": "2"})
        missing = Client().post("/nowhere/")
    assert response.status_code == 201 and missing.status_code == 404

    summary = [(r["type"], {k: v for k, v in r.items() if k not in ("type", "params")}) for r in driver.records]
    assert summary == [
        ("django_request", {"method": "GET", "path_info": "/orders/"}),
        ("django_sql_query", {"sql": "SELECT %s + 1", "many": False, "database": "default", "vendor": "sqlite"}),
        ("django_sql_query_end", {"rowcount": -1}),
        ("django_sql_query", {"sql": "CREATE TEMPORARY TABLE items (n integer)", "many": False, "database": "default", "vendor": "sqlite"}),
        ("django_sql_query_end", {"rowcount": -1}),
        ("django_sql_query", {"sql": "INSERT INTO items VALUES (%s)", "many": True, "database": "default", "vendor": "sqlite"}),
        ("django_sql_query_end", {"rowcount": 2}),
        ("django_sql_query", {"sql": "SELECT * FROM no_such_table", "many": False, "database": "default", "vendor": "sqlite"}),
        ("django_sql_query_error", {"exception": "OperationalError: no such table: no_such_table"}),
        ("django_response", {"status_code": 201}),
        ("django_request", {"method": "POST", "path_info": "/nowhere/"}),
        ("django_response", {"status_code": 404}),
    ]
    assert driver.records[1]["params"] == [41]
    assert driver.records[5]["params"] == [(1,), (2,)]


def test_django_async_request_makes_one_request_and_one_response(django_site):
    from django.test import AsyncClient

    with PluginDriver(load_plugin_data({})) as driver:
        response = asyncio.run(AsyncClient().get("/ping/"))
    assert response.status_code == 200
    observed = [(r["type"], r.get("method"), r.get("path_info"), r.get("status_code")) for r in driver.records]
    assert observed == [("django_request", "GET", "/ping/", None), ("django_response", None, None, 200)]
