// Heap types of the module: created once per process from a spec, kept for
// the life of the process (instances may outlive the module object).
#pragma once

#include "support/python.h"

namespace vemo {

// Returns the type made from `spec` on the first call and the same type
// afterwards (borrowed; the cell keeps it alive); null with an exception
// set when creation fails.
PyTypeObject* heap_type_once(PyTypeObject*& cell, PyType_Spec& spec);

}  // namespace vemo
