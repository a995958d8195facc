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
