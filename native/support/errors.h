// The interpreter-facing side of internal errors: the module's exception
// type for them and the guard every entry point from CPython runs its body
// in, so that no C++ exception ever unwinds through the interpreter.
#pragma once

#include <new>
#include <string>

#include "base/internal_error.h"
#include "support/python.h"

namespace vemo {

// The exception type internal errors become in Python: a BaseException
// subclass that is not an Exception, so ordinary `except Exception` handlers
// of the traced program never swallow it. Created once, on first use; null
// with an exception set when it cannot be created.
PyObject* internal_error_type();

// Sets the internal-error exception with `message` as the current exception.
void raise_internal_error(const char* message);

// Converts the C++ exception being handled into a Python exception. Call
// only from inside a catch block.
void set_python_error_from_current_exception() noexcept;

// Runs `body` and returns its result; when a C++ exception escapes it, the
// exception becomes a Python exception and `on_error` is returned.
template <class R, class F>
R guard_entry(R on_error, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception();
        return on_error;
    }
}

}  // namespace vemo
