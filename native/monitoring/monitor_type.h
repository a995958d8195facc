// The VemoMonitor class: the object `register_monitor` returns.
#pragma once

#include "support/python.h"

namespace vemo {

struct MonitorObject {
    PyObject_HEAD
};

// The VemoMonitor type (borrowed), created on first use.
PyTypeObject* vemo_monitor_type();

}  // namespace vemo
