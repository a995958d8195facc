// The IdleMonitor class: the callbacks that keep the tool armed between
// recording sessions.
#pragma once

#include "support/python.h"

namespace vemo {

struct IdleMonitorObject {
    PyObject_HEAD
};

// The IdleMonitor type (borrowed), created on first use.
PyTypeObject* idle_monitor_type();

}  // namespace vemo
