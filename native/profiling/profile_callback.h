// The profile functions the profiler installs with PyEval_SetProfile.
#pragma once

#include "support/python.h"

namespace vemo {

// The profiler's profile function; `object` is the VemoProfiler Python
// object. Records Python calls and returns of the calling thread; 0, or -1
// with the exception that must reach the program set.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) noexcept;

// A profile function that does nothing, for measuring the hook's own cost.
int noop_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) noexcept;

// Removes the calling thread's profile function, keeping `object` alive
// for the length of the call.
void stop_profiling_current_thread(PyObject* object) noexcept;

}  // namespace vemo
