// The VemoMonitor class: the Python object `register_monitor` returns,
// owning one VemoMonitor.
#pragma once

#include "monitoring/monitor.h"
#include "support/python.h"

namespace vemo {

struct MonitorObject {
    PyObject_HEAD
    VemoMonitor* monitor;  // owned; null only while being built or torn down
};

inline VemoMonitor& monitor_of(PyObject* self) { return *reinterpret_cast<MonitorObject*>(self)->monitor; }

// The VemoMonitor type (borrowed), created on first use.
PyTypeObject* vemo_monitor_type();

// register_monitor(db_path, config, source, one_trace_per_test, name=None)
PyObject* py_register_monitor(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace vemo
