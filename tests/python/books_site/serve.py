"""Serves GET /books/ through Django's test client, recorded with a small
subtree-flush threshold: python serve.py DB_PATH BACKEND REQUESTS FLUSH_MB
(or "false").
Prints the recording's trace id, the status codes it saw and the process's
peak resident size (KiB) after the first quarter of the requests and after
all of them."""

import json
import os
import resource
import sys

import django

db_path, backend, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
flush_mb = False if sys.argv[4] == "false" else float(sys.argv[4])
os.environ["DJANGO_SETTINGS_MODULE"] = "settings"
os.environ["VEMO_TEST_BOOKS_DB"] = os.path.join(os.path.dirname(db_path), "books.sqlite3")
django.setup()

from django.core.management import call_command  # noqa: E402
from django.test import Client  # noqa: E402

from books.models import Book  # noqa: E402
from vemo import _vemo, monitoring, profiling  # noqa: E402

call_command("migrate", run_syncdb=True, verbosity=0)
Book.objects.bulk_create(Book(title=f"Book {n}", year=1990 + n) for n in range(8))
client = Client()


peaks = []


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def serve(count):
    statuses = [client.get("/books/").status_code for _ in range(count // 4)]
    peaks.append(peak_kib())
    statuses += [client.get("/books/").status_code for _ in range(count - count // 4)]
    peaks.append(peak_kib())
    return statuses


config = {"flush_subtree_mb": flush_mb}
if backend == "monitor":
    tracer = _vemo.register_monitor(db_path, config, "tests", False, None)
    monitoring.start(tracer)
    try:
        statuses = serve(requests)
    finally:
        monitoring.stop(tracer, keep_armed=False)
else:
    host = profiling.Profiler(config, db_path=db_path)
    tracer = profiling.start(host)
    try:
        statuses = serve(requests)
    finally:
        profiling.stop()
tracer.save()
print(json.dumps({"trace_id": tracer.trace_id, "statuses": sorted(set(statuses)), "peaks": peaks}))
