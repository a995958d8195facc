// The calls into sys.monitoring that hand the tool's callbacks from one
// owner to another.
#pragma once

#include <cstdint>

#include "support/python.h"

namespace vemo {

// Registers `target`'s monitor_* methods, each through its event callback
// (event_callback.h), as the callbacks of `tool_id` for
// PY_START, PY_RETURN, PY_UNWIND, PY_RESUME, PY_YIELD and PY_THROW, in
// that order; an event whose method `target` lacks gets None. False with
// the first failure set as the Python exception.
bool register_callbacks(PyObject* target, std::uint8_t tool_id);

// Gives the tool back: no events, no callbacks, the id freed (only when
// all six callbacks were cleared), then events restarted. Swallows every
// error.
void release_tool(std::uint8_t tool_id) noexcept;

// sys.monitoring.restart_events(); false with the exception set.
bool restart_events();

// sys.monitoring.set_events(tool_id, 0); false with the exception set.
bool clear_events(std::uint8_t tool_id);

// Converts a tool id argument (an int from 0 to 255); false with TypeError
// or OverflowError naming `tool_id`.
bool tool_id_argument(const char* function, PyObject* value, std::uint8_t& out);

}  // namespace vemo
