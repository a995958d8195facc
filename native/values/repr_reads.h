// Reads shared by the repr recorder and the guard checks: each looks at an
// object without running Python code.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/pyref.h"
#include "support/python.h"

namespace vemo::values::reads {

// Ints of this many bits or more are not guarded (their copies are large).
inline constexpr std::uint32_t HUGE_INT_BITS = 2001;

// Whether every key of `dict` (an exact dict) is an exact str.
inline bool str_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

inline bool exact_scalar(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyComplex_Type || type == &PyBytes_Type || type == &PyBool_Type || object == Py_None;
}

inline bool huge_int(PyObject* object) noexcept {
    int64_t bits = static_cast<int64_t>(_PyLong_NumBits(object));
    if (bits < 0) {
        PyErr_Clear();
        return true;
    }
    return static_cast<std::uint64_t>(bits) >= HUGE_INT_BITS;
}

inline std::uint64_t float_bits(double value) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The instance dict of `object`, or null (no error) when it has none.
inline PyRef instance_dict(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return PyRef();
    }
    PyRef dict = PyRef::steal(PyObject_GenericGetDict(object, nullptr));
    if (!dict) {
        PyErr_Clear();
    }
    return dict;
}

// Whether the instance dict of `object`, if any, has only str keys.
inline bool instance_dict_ok(PyObject* object, bool& ok) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        ok = true;
        return true;
    }
    PyRef dict = instance_dict(object);
    if (!dict) {
        return false;
    }
    ok = PyDict_CheckExact(dict.get()) && str_keys_only(dict.get());
    return true;
}

}  // namespace vemo::values::reads
