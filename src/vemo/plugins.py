"""Framework events that become records of their own.

While it records, the native core watches a few functions of well-known
frameworks by their code name and file, and turns their calls and returns
into extra records beside the frame records: a test starting and ending, a
web request coming in and its response going out, a database query.

Each plugin is described by plain data, a dict with these keys:

``co_names``
    the code names (``co_name``) of the functions to watch;
``path_fragment``
    a text that the function's file name (``co_filename``) must contain;
``call_type``, ``return_type``
    the record types of call and return events; ``unwind_type``,
    ``resume_type``, ``yield_type`` and ``throw_type`` may be given too
    (unwind and yield default to the return type, resume to the call type,
    throw to the unwind type);
``subtype``
    optional text written into every record;
``build_context``
    optional ``build_context(config) -> dict``, called once when recording
    starts; the dict is handed to ``call`` and ``process``;
``call``
    optional ``call(frame, event, arg, context) -> bool``: whether this event
    makes a record at all;
``process``
    optional ``process(frame, event, arg, context) -> Mapping``: the items
    added to the record;
``events``
    optional list of the event texts ("call", "return", "unwind", "resume",
    "yield", "throw") that make records.

``event`` is the event text and ``arg`` the event's value: the return value
of a return, the exception of an unwind, else ``None``. The callables run
inside the recorded program, so they only read attributes that are plain
data and never run the program's own code.

Plugins of frameworks that are not installed are left out, so that their
code names cost nothing; finding out does not import the framework.
"""

from __future__ import annotations

import importlib.util
import sys
from collections.abc import Mapping
from types import FrameType
from typing import Any

__all__ = ["load_plugin_data"]

PluginDescription = dict[str, Any]


def _installed(top_level: str) -> bool:
    """Whether the package ``top_level`` can be imported, without importing it."""
    if top_level in sys.modules:
        return sys.modules[top_level] is not None
    try:
        return importlib.util.find_spec(top_level) is not None
    except (ImportError, ValueError):
        return False


def _local(frame: FrameType, name: str) -> Any:
    return frame.f_locals.get(name)


# -- tests -------------------------------------------------------------------


def _pytest_outcome(reports: Any) -> str | None:
    """The test's outcome as pytest reports it: a failing setup or teardown
    is an error, a failing call a failure."""
    if not isinstance(reports, list):
        return None
    outcome = "passed"
    for report in reports:
        if getattr(report, "failed", False):
            return "failed" if getattr(report, "when", None) == "call" else "error"
        if getattr(report, "skipped", False):
            outcome = "skipped"
    return outcome


def _pytest_exception(reports: Any) -> str | None:
    """The type name of the exception that failed the test, from pytest's
    report of the failure ("RuntimeError: no fixture" gives "RuntimeError")."""
    if not isinstance(reports, list):
        return None
    for report in reports:
        if getattr(report, "failed", False):
            crash = getattr(getattr(report, "longrepr", None), "reprcrash", None)
            message = getattr(crash, "message", None)
            if isinstance(message, str):
                # pytest leaves "AssertionError: " out of a failed assert
                # statement's message.
                if message == "assert" or message.startswith(("assert ", "assert\n")):
                    return "AssertionError"
                name = message.split(":", 1)[0].strip()
                if name and all(part.isidentifier() for part in name.split(".")):
                    return name
            return None
    return None


def _process_pytest_test(frame: FrameType, event: str, arg: Any, context: dict) -> dict[str, Any]:
    item = _local(frame, "item")
    cls = getattr(item, "cls", None)
    record: dict[str, Any] = {
        "test_name": getattr(item, "name", None),
        "test_class": getattr(cls, "__qualname__", None) if cls is not None else None,
        "test_id": getattr(item, "nodeid", None),
    }
    if event == "return":
        record["outcome"] = _pytest_outcome(arg)
        exception = _pytest_exception(arg)
        if exception is not None:
            record["exception"] = exception
    elif event == "unwind":
        record["outcome"] = "error"
    return record


def _unittest_outside_pytest(frame: FrameType, event: str, arg: Any, context: dict) -> bool:
    # pytest runs unittest cases through TestCase.run with its own item as
    # the result object; such a test is already announced by pytest's plugin.
    return not type(_local(frame, "result")).__module__.startswith("_pytest.")


def _process_unittest_test(frame: FrameType, event: str, arg: Any, context: dict) -> dict[str, Any]:
    case = _local(frame, "self")
    cls = type(case)
    name = getattr(case, "_testMethodName", None)
    record: dict[str, Any] = {
        "test_name": name,
        "test_class": cls.__qualname__,
        "test_id": f"{cls.__module__}.{cls.__qualname__}.{name}",
    }
    if event == "unwind":
        record["outcome"] = "error"
    return record


# pytest runs each test item (setup, call and teardown) in
# _pytest.runner.runtestprotocol(item, log, nextitem), which returns the
# item's reports.
PYTEST_TESTS: PluginDescription = {
    "co_names": ["runtestprotocol"],
    "path_fragment": "_pytest/runner.py",
    "call_type": "start_test",
    "return_type": "end_test",
    "events": ["call", "return", "unwind"],
    "process": _process_pytest_test,
}

# unittest runs each test (setUp, the test method, tearDown and cleanups) in
# unittest.case.TestCase.run(self, result); IsolatedAsyncioTestCase and
# Django's test cases end up there too.
UNITTEST_TESTS: PluginDescription = {
    "co_names": ["run"],
    "path_fragment": "unittest/case.py",
    "call_type": "start_test",
    "return_type": "end_test",
    "events": ["call", "return", "unwind"],
    "call": _unittest_outside_pytest,
    "process": _process_unittest_test,
}


# -- Django ------------------------------------------------------------------


def _process_django_request(frame: FrameType, event: str, arg: Any, context: dict) -> dict[str, Any]:
    if event == "call":
        request = _local(frame, "request")
        return {"method": getattr(request, "method", None), "path_info": getattr(request, "path_info", None)}
    return {"status_code": getattr(arg, "status_code", None)}


def _process_django_sql(frame: FrameType, event: str, arg: Any, context: dict) -> dict[str, Any]:
    wrapper = _local(frame, "self")
    if event == "call":
        many = frame.f_code.co_name == "_executemany"
        database = getattr(wrapper, "db", None)
        return {
            "sql": _local(frame, "sql"),
            "params": _local(frame, "param_list" if many else "params"),
            "many": many,
            "database": getattr(database, "alias", None),
            "vendor": getattr(database, "vendor", None),
        }
    if event == "return":
        return {"rowcount": getattr(getattr(wrapper, "cursor", None), "rowcount", None)}
    return {"exception": f"{type(arg).__qualname__}: {arg}"}


# Every request, WSGI or ASGI, and every request of Django's test client
# goes through django.core.handlers.base.BaseHandler.get_response(request)
# or its async twin, which return the response. The async one yields at its
# awaits, so only its start and its end make records.
DJANGO_REQUESTS: PluginDescription = {
    "co_names": ["get_response", "get_response_async"],
    "path_fragment": "django/core/handlers/base.py",
    "call_type": "django_request",
    "return_type": "django_response",
    "events": ["call", "return"],
    "process": _process_django_request,
}

# Every query of the ORM and of connection.cursor() goes through
# django.db.backends.utils.CursorWrapper._execute(sql, params, ...) or
# _executemany(sql, param_list, ...), under the debug wrapper and any
# execute_wrappers alike.
DJANGO_SQL: PluginDescription = {
    "co_names": ["_execute", "_executemany"],
    "path_fragment": "django/db/backends/utils.py",
    "call_type": "django_sql_query",
    "return_type": "django_sql_query_end",
    "unwind_type": "django_sql_query_error",
    "events": ["call", "return", "unwind"],
    "process": _process_django_sql,
}


_PLUGINS: list[tuple[str | None, PluginDescription]] = [
    ("_pytest", PYTEST_TESTS),
    (None, UNITTEST_TESTS),
    ("django", DJANGO_REQUESTS),
    ("django", DJANGO_SQL),
]


def load_plugin_data(config: Mapping[str, Any]) -> list[PluginDescription]:
    """The plugin descriptions for a recording configured by ``config``.

    Called by the native core each time a tracer is built. Descriptions of
    frameworks that are not installed are left out.
    """
    descriptions: list[PluginDescription] = []
    for package, description in _PLUGINS:
        if package is None or _installed(package):
            descriptions.append(dict(description))
    return descriptions
