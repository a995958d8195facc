// The monitor's event callbacks: the monitor_* methods sys.monitoring
// calls on every thread (METH_FASTCALL | METH_KEYWORDS).
#pragma once

#include "support/python.h"

namespace vemo {

// The signature must keep exactly this shape (self, args, nargs, kwnames), because
// new_event_callback casts the bound method's C function to this type and calls it directly.
PyObject* monitor_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* monitor_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The idle monitor has no counterpart for this callback or for monitor_pythrow, because PY_UNWIND
// and PY_THROW cannot be disabled.
PyObject* monitor_pyunwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* monitor_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* monitor_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* monitor_pythrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vemo
