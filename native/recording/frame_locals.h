// Reading a function frame's local variables without changing the frame:
// on interpreters whose frame layout this module declares (3.13 and 3.14),
// straight from the interpreter frame's fast-locals array; elsewhere the
// caller falls back to `f_locals`. Also the module function `_frame_local`.
//
// Offers:
//   layout_supported()         whether fast_locals_dict can ever answer
//   fast_locals_dict(frame)    a fresh dict of the frame's bound locals
//   py_frame_local             the module function _frame_local(frame, name)
#pragma once

#include <optional>

#include "support/pyref.h"

namespace vemo {

// True when the running interpreter is 3.13 to 3.15 and its frame layout is
// the one declared for the version this module was built for. Computed
// once.
bool layout_supported() noexcept;

// A new dict of the frame's bound local variables (cells replaced by their
// contents; empty cells left out), nullopt when the frame cannot be read
// this way (unsupported interpreter, module-level code, extra locals
// written by a debugger, unexpected layout), or a null PyRef with a Python
// exception set when the interpreter's own calls fail. Needs the
// interpreter lock, on the thread that runs the frame.
std::optional<PyRef> fast_locals_dict(PyObject* frame);

// The same; `special_names` tells whether a key of the dict may be ".0" or
// "__builtins__" (false: it certainly is neither).
std::optional<PyRef> fast_locals_dict(PyObject* frame, bool& special_names);

// frame.f_locals, leaving the frame as it was. Where a function frame keeps
// the dict that f_locals fills (3.12), that dict would hold every local it
// saw until the frame ends or the dict is refreshed, keeping the program's
// objects alive longer than without recording (a weakly referenced
// argument the function let go of would not die): a dict made for this read
// is taken off the frame again and `detached` is set, so the caller owns it.
// A dict the frame already had (the program asked for its locals) stays.
PyRef frame_locals_snapshot(PyFrameObject* frame, bool& detached);

// _frame_local(frame, name): (frame.f_locals[name],), or None when `name`
// is unbound, without building the frame's locals dict.
PyObject* py_frame_local(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vemo
