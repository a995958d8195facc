// The VemoProfiler class: the Python object `register_profiler` makes and
// stores on the host's profiler object, owning one VemoProfiler. The type
// is created on first use and never added to the module.
#pragma once

#include "profiling/profiler.h"
#include "support/python.h"

namespace vemo {

struct ProfilerObject {
    PyObject_HEAD
    VemoProfiler* profiler;  // owned; null only while being built or torn down
};

inline VemoProfiler& profiler_of(PyObject* self) { return *reinterpret_cast<ProfilerObject*>(self)->profiler; }

// The VemoProfiler type (borrowed), created on first use.
PyTypeObject* vemo_profiler_type();

// The attribute of the host's profiler object that holds its VemoProfiler.
inline constexpr const char* HOST_ATTRIBUTE = "native_profiler";

// register_profiler(profiler)
PyObject* py_register_profiler(PyObject*, PyObject* args, PyObject* kwargs);

// register_noop_profiler()
PyObject* py_register_noop_profiler(PyObject*, PyObject*);

}  // namespace vemo
