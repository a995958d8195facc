"""Fixtures shared by the Python tests."""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from vemo import _vemo, monitoring


@pytest.fixture
def tool() -> Iterator[None]:
    """Tool id 3 is free before the test and given back after it."""
    monitoring.release_tool()
    assert sys.monitoring.get_tool(monitoring.TOOL_ID) is None
    try:
        yield
    finally:
        monitoring.release_tool()
        assert not _vemo.vemo_tool_is_idle()


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """A project directory: one holding an empty ``.vemo``."""
    (tmp_path / ".vemo").mkdir()
    return tmp_path


@pytest.fixture(scope="session")
def add_django_views() -> Callable[[dict], None]:
    """Django set up once per test process (an in-memory SQLite database, no
    apps, no middleware); the returned function adds views (route -> view)
    to its URLs, so test modules can share it in any order."""
    from django.conf import settings

    module = type(sys)("vemo_test_urls")
    module.urlpatterns = []
    sys.modules[module.__name__] = module
    settings.configure(
        DEBUG=False,
        ROOT_URLCONF=module.__name__,
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
        INSTALLED_APPS=[],
        ALLOWED_HOSTS=["testserver"],
        MIDDLEWARE=[],
    )
    import django
    from django.urls import clear_url_caches, path

    django.setup()

    def add(views: dict) -> None:
        module.urlpatterns.extend(path(route, view) for route, view in views.items())
        clear_url_caches()

    return add
