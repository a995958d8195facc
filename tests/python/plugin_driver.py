"""Drives plugin descriptions the way the recorder does, through a
``sys.monitoring`` tool of its own: for each event of code whose ``co_name``
a description watches and whose file name holds its path fragment, the
event list and ``call`` decide, and ``process`` fills the record."""

from __future__ import annotations

import sys
from typing import Any

TOOL_ID = 4
EVENTS = ["call", "return", "unwind", "resume", "yield", "throw"]
TYPE_KEYS = {
    "call": "call_type",
    "return": "return_type",
    "unwind": "unwind_type",
    "resume": "resume_type",
    "yield": "yield_type",
    "throw": "throw_type",
}


def record_types(description: dict) -> dict[str, str]:
    call, ret = description["call_type"], description["return_type"]
    unwind = description.get("unwind_type", ret)
    return {
        "call": call,
        "return": ret,
        "unwind": unwind,
        "resume": description.get("resume_type", call),
        "yield": description.get("yield_type", ret),
        "throw": description.get("throw_type", unwind),
    }


class PluginDriver:
    def __init__(self, descriptions: list[dict], config: dict | None = None) -> None:
        config = {} if config is None else config
        self.watched: dict[str, list[tuple[dict, dict, dict]]] = {}
        for description in descriptions:
            build = description.get("build_context")
            context = build(config) if build is not None else {}
            types = record_types(description)
            for name in description["co_names"]:
                self.watched.setdefault(name, []).append((description, context, types))
        self.records: list[dict[str, Any]] = []

    def _handle(self, code, event: str, arg: Any):
        processors = self.watched.get(code.co_name)
        if processors is None:
            return sys.monitoring.DISABLE if event in ("call", "return", "resume", "yield") else None
        frame = sys._getframe(2)
        assert frame.f_code is code
        for description, context, types in processors:
            if description["path_fragment"] not in code.co_filename:
                continue
            events = description.get("events")
            if events is not None and event not in events:
                continue
            call = description.get("call")
            if call is not None and not call(frame, event, arg, context):
                continue
            record = {"type": types[event]}
            if "subtype" in description:
                record["subtype"] = description["subtype"]
            process = description.get("process")
            if process is not None:
                record.update(process(frame, event, arg, context))
            self.records.append(record)
        return None

    def __enter__(self) -> PluginDriver:
        m = sys.monitoring
        m.use_tool_id(TOOL_ID, "plugin driver")
        m.restart_events()
        handlers = {
            m.events.PY_START: lambda code, offset: self._handle(code, "call", None),
            m.events.PY_RETURN: lambda code, offset, value: self._handle(code, "return", value),
            m.events.PY_UNWIND: lambda code, offset, exc: self._handle(code, "unwind", exc),
            m.events.PY_RESUME: lambda code, offset: self._handle(code, "resume", None),
            m.events.PY_YIELD: lambda code, offset, value: self._handle(code, "yield", value),
            m.events.PY_THROW: lambda code, offset, exc: self._handle(code, "throw", exc),
        }
        mask = 0
        for event, handler in handlers.items():
            m.register_callback(TOOL_ID, event, handler)
            mask |= event
        m.set_events(TOOL_ID, mask)
        return self

    def __exit__(self, *exc_info) -> None:
        m = sys.monitoring
        m.set_events(TOOL_ID, 0)
        m.free_tool_id(TOOL_ID)

    def of_types(self, *types: str) -> list[dict[str, Any]]:
        return [r for r in self.records if r["type"] in types]
