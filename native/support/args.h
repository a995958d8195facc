// Argument parsing for module functions and methods that take positional
// and keyword arguments (METH_VARARGS | METH_KEYWORDS).
#pragma once

#include "support/python.h"

namespace vemo {

// PyArg_ParseTupleAndKeywords with a keyword list of string literals.
template <class... Out>
bool parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, Out*... out) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...) != 0;
}

// Raises TypeError "<function>() argument '<name>' must be <expected>, not <type>".
inline void raise_argument_type(const char* function, const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", function, name, expected,
                 Py_TYPE(got)->tp_name);
}

}  // namespace vemo

namespace vemo {

// Parses METH_FASTCALL | METH_KEYWORDS arguments by name into `out` (one
// borrowed slot per name, left untouched when the argument is not given).
// The first `required` names must be given. Raises TypeError as the
// interpreter's own parsers do for too many, unknown, repeated or missing
// arguments.
bool parse_fast_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject** out);

// The same for exactly `count` arguments, all required, with the
// positional-only call (the interpreter's own way of calling callbacks)
// taking no detour.
inline bool parse_fast_args_exact(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  const char* const* names, Py_ssize_t count, PyObject** out) {
    if (kwnames == nullptr && nargs == count) [[likely]] {
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = args[i];
        }
        return true;
    }
    return parse_fast_args(function, args, nargs, kwnames, names, count, count, out);
}

}  // namespace vemo
