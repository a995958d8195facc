// The callables the monitoring tool registers for its events: each holds one
// bound monitor_* method of a monitor (or idle monitor) and is called by the
// interpreter through its own vectorcall slot, which hands the arguments
// straight to the method's C function.
#pragma once

#include "support/python.h"

namespace vemo {

// A new event callback for `method`, a bound builtin method taking
// METH_FASTCALL | METH_KEYWORDS arguments; TypeError for anything else.
PyObject* new_event_callback(PyObject* method);

}  // namespace vemo
