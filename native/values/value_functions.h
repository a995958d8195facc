// The module functions of the value encoder.
#pragma once

#include "support/python.h"

namespace vemo {

// _count_plain_containers(value, limit)
PyObject* py_count_plain_containers(PyObject* module, PyObject* args, PyObject* kwargs);
// _native_dump_msgpack(value, lightweight_repr=False)
PyObject* py_native_dump_msgpack(PyObject* module, PyObject* args, PyObject* kwargs);
// _native_encode_in_progress()
PyObject* py_native_encode_in_progress(PyObject* module, PyObject* unused);

}  // namespace vemo
