/*
 * Converts an EncodeError into a Python exception: a Python kind returns its stored exception,
 * KeyError builds one from the UTF-8 message, and OverBudget builds a ValueError; raise() then
 * sets the result as the current exception.
 */
#include "values/encode_error.h"

namespace vemo::values {

PyRef EncodeError::into_exception() && {
    switch (kind_) {
        case Kind::Python:
            return std::move(exception_);
        case Kind::KeyError: {
            PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
            if (!text) {
                // When making the text or exception fails, that failure stays set, so raise()
                // leaves it as the current exception.
                return {};
            }
            return PyRef::steal(PyObject_CallOneArg(PyExc_KeyError, text.get()));
        }
        case Kind::OverBudget:
            return PyRef::steal(PyObject_CallFunction(PyExc_ValueError, "s", "value exceeds max_value_mb"));
    }
    return {};
}

PyObject* EncodeError::raise() && {
    PyRef exception = std::move(*this).into_exception();
    if (exception) {
        PyErr_SetRaisedException(exception.release());
    }
    return nullptr;
}

}  // namespace vemo::values
