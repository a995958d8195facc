// The private parts of the code object read by the line-table path: the
// instance size these headers describe and the per-code monitoring data
// that says which tools have line events installed on a code object. The
// line-table start-up check validates both against the running interpreter
// before anything relies on them.
//
// Offers:
//   code_layout_matches()          the code type's instance size is ours
//   line_events_installed(code)    some tool has LINE events on the code
//   line_events_installed_for(code, tool)
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/python.h"

namespace vemo::code_layout {

// The LINE event's index in the monitoring data's per-event tool masks.
inline constexpr int MONITORING_EVENT_LINE = 5;

inline bool code_layout_matches() noexcept {
    return PyCode_Type.tp_basicsize == static_cast<Py_ssize_t>(offsetof(PyCodeObject, co_code_adaptive));
}

// The bit mask of tools with LINE events active on `code`.
inline std::uint8_t line_event_tools(PyObject* code) noexcept {
    const _PyCoMonitoringData* data = reinterpret_cast<PyCodeObject*>(code)->_co_monitoring;
    return data == nullptr ? 0 : data->active_monitors.tools[MONITORING_EVENT_LINE];
}

inline bool line_events_installed(PyObject* code) noexcept { return line_event_tools(code) != 0; }

inline bool line_events_installed_for(PyObject* code, int tool) noexcept {
    return (line_event_tools(code) >> tool & 1) != 0;
}

}  // namespace vemo::code_layout
