// The IdleMonitor class: the callbacks that keep the tool armed between
// recording sessions, and the process-wide slot holding the one that is
// registered.
#pragma once

#include <memory>

#include "monitoring/idle_filter.h"
#include "support/pyref.h"
#include "support/python.h"

namespace vemo {

struct IdleMonitorObject {
    PyObject_HEAD
    std::shared_ptr<IdleFilter> filter;
};

// The IdleMonitor type (borrowed), created on first use.
PyTypeObject* idle_monitor_type();

// A new IdleMonitor sharing `filter`.
PyRef new_idle_monitor(std::shared_ptr<IdleFilter> filter);

// The idle monitor registered on the tool (IDLE_MONITOR, behind the "idle
// monitor" mutex): `store_idle_monitor` replaces (and releases) the one
// held, `take_idle_monitor` removes it (null when there is none).
void store_idle_monitor(PyRef idle_monitor);
PyRef take_idle_monitor();
bool tool_is_idle();

// The module functions `vemo_tool_is_idle()` and `take_idle_monitor()`.
PyObject* py_vemo_tool_is_idle(PyObject*, PyObject*);
PyObject* py_take_idle_monitor(PyObject*, PyObject*);

}  // namespace vemo
