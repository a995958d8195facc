"""`vemo view` on traces of growing length: how soon the server answers for
the first screen of a trace, next to `vemo show`'s first screen.

    .venv/3.13/bin/python bench/bench_view.py [--calls 10000,100000,1000000]

The traces are the ones bench/bench_show.py writes (a module handling
requests; about 4 calls per request). For each, a fresh viewer server (in
this process, as `vemo view` runs it) is asked what the page asks when a
trace is opened: the trace with its threads, the outermost calls, and the
first 200 rows under the first of them, with their values. "first screen"
is the time from starting the server to the last of those answers. The
server reads each thread's call index in the background, chunk by chunk;
"index read" is when it has read all of it, and the later columns are
answers once it has: the children of the first call again, the timeline
of the whole thread at 1,200 pixels, and a search by function name;
"index MiB" is the memory the index's arrays hold.
`vemo show` is the time until its 50th line (a fresh process each time).
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_show  # noqa: E402

from vemo import db  # noqa: E402
from vemo.view import ViewServer  # noqa: E402


def get(url: str) -> dict:
    with urllib.request.urlopen(url, timeout=600) as response:
        return json.load(response)


def measure(project: Path) -> dict[str, float]:
    db_path = project / ".vemo" / "db.sqlite3"
    trace_id = db.list_traces(db_path)[-1].id
    started = time.perf_counter()
    server = ViewServer(db_path)
    server.start()
    api = server.url + "api/"
    try:
        trace = get(f"{api}trace?trace={trace_id}")
        token = trace["threads"][0]["token"]
        root = get(f"{api}children?trace={trace_id}&thread={token}&node=0&limit=200")
        first = root["rows"][0]["node"]
        get(f"{api}children?trace={trace_id}&thread={token}&node={first}&limit=200")
        first_screen = time.perf_counter() - started
        while not get(f"{api}trace?trace={trace_id}")["threads"][0]["complete"]:
            time.sleep(0.05)
        index_read = time.perf_counter() - started
        memory = sum(index.memory for entry in server._open.values() for index in entry.indexes.values())

        def timed(path: str) -> float:
            begun = time.perf_counter()
            get(api + path)
            return time.perf_counter() - begun

        children = timed(f"children?trace={trace_id}&thread={token}&node={first}&limit=200")
        timeline = timed(f"timeline?trace={trace_id}&thread={token}&width=1200")
        search = timed(f"search?trace={trace_id}&thread={token}&q=walk&kind=name")
    finally:
        server.close()
    return {"first": first_screen, "index": index_read, "children": children, "timeline": timeline,
            "search": search, "memory": memory / 2**20, "show": bench_show.first_screen(project)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", default="10000,100000,1000000")
    options = parser.parse_args()
    sizes = [int(n) for n in options.calls.split(",")]
    print("calls      first screen  vemo show 50 lines  index read  index MiB  children  timeline  name search")
    with tempfile.TemporaryDirectory() as temporary:
        for calls in sizes:
            project = Path(temporary) / f"p{calls}"
            project.mkdir()
            bench_show.write_trace(project, calls)
            result = measure(project)
            print(f"{calls:>9,}  {result['first'] * 1000:9.0f} ms  {result['show'] * 1000:15.0f} ms  "
                  f"{result['index']:8.1f} s  {result['memory']:9.1f}  {result['children'] * 1000:5.0f} ms  {result['timeline'] * 1000:5.0f} ms"
                  f"  {result['search'] * 1000:8.0f} ms", flush=True)


if __name__ == "__main__":
    main()
