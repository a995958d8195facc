"""A small Django project for the recording tests: one app, a SQLite
database named by VEMO_TEST_BOOKS_DB."""

import os

SECRET_KEY = "vemo-tests-only"
DEBUG = False
ALLOWED_HOSTS = ["testserver"]
ROOT_URLCONF = "books.urls"
INSTALLED_APPS = ["books"]
MIDDLEWARE: list[str] = []
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.environ["VEMO_TEST_BOOKS_DB"]}}
USE_TZ = True
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
