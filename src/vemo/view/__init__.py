"""``vemo view``: a trace viewer in the browser.

:class:`~vemo.view.server.ViewServer` serves one trace index on 127.0.0.1
at an address holding a random token; the page (``static/``) shows the
traces, each thread's call tree and timeline, a call's values and source,
and searches. See :mod:`vemo.view.server` for what it answers and refuses.
"""

from __future__ import annotations

from .server import RequestError, ViewServer

__all__ = ["ViewServer", "RequestError"]
