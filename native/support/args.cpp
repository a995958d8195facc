/*
 * Matches fast-call positional and keyword arguments against a list of parameter names. It fills
 * borrowed slots and raises TypeError the way the interpreter's own parsers do.
 */
#include "support/args.h"

#include <cstring>

namespace vemo {

bool parse_fast_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject** out) {
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count, nargs);
        return false;
    }
    PyObject* given[16] = {};
    // Checked after the nargs test, so when the copy into given runs, nargs is at most count and
    // therefore at most 16.
    if (count > 16) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        given[i] = args[i];
    }
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // In the fast-call convention keyword values follow the positional ones, so keyword k's
        // value is args[nargs + k].
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* text = PyUnicode_AsUTF8(key);
        if (text == nullptr) {
            // PyUnicode_AsUTF8 has already set the exception.
            return false;
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (std::strcmp(names[i], text) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        // Catches a parameter given both positionally and by keyword, for example f(1, a=2) when a
        // is the first name.
        if (given[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
            return false;
        }
        given[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (given[i] != nullptr) {
            out[i] = given[i];
        } else if (i < required) {
            // Slots before the missing one are already written when this fails. Example: with
            // names a, b, required 2 and the call f(1), it raises missing 'b' (pos 2).
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function, names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace vemo
