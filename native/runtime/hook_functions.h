// The module functions that read or change the calling thread's hook state.
#pragma once

#include "support/python.h"

namespace vemo {

PyObject* py_set_current_thread_vemo_worker(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_current_thread_hook_state(PyObject* module, PyObject* unused);
PyObject* py_reset_thread_hooks_after_fork(PyObject* module, PyObject* unused);

}  // namespace vemo
