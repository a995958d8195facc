/*
 * Turns str and bytes objects into Payload views without copying their bytes. A str lends its own
 * UTF-8 text; text without one falls back to an encode call whose bytes result goes through
 * bytes_payload. The owner reference keeps the viewed object alive for as long as the Payload is
 * kept. format_field and concat_text build text, and host_global reads a module global and fails
 * with the interpreter's own NameError.
 */
#include "values/payload.h"

namespace vemo::values {

namespace {

bool str_payload(PyObject* text, Payload& out) {
    if (!PyUnicode_Check(text)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        // This fails for lone surrogates. The error is cleared so the caller's encode fallback can
        // raise its own error or escape them.
        PyErr_Clear();
        return false;
    }
    out.owner = PyRef::borrow(text);
    out.data = reinterpret_cast<const std::uint8_t*>(data);
    out.size = static_cast<std::size_t>(size);
    return true;
}

bool encoded_payload(PyObject* text, const char* errors, Payload& out) {
    PyRef encoded = errors == nullptr
                        ? PyRef::steal(PyObject_CallMethod(text, "encode", "s", "utf-8"))
                        : PyRef::steal(PyObject_CallMethod(text, "encode", "ss", "utf-8", errors));
    if (!encoded) {
        return false;
    }
    return bytes_payload(std::move(encoded), out);
}

}  // namespace

bool utf8_payload(PyObject* text, Payload& out) {
    return str_payload(text, out) || encoded_payload(text, nullptr, out);
}

bool escaped_utf8_payload(PyObject* text, Payload& out) {
    return str_payload(text, out) || encoded_payload(text, "backslashreplace", out);
}

bool bytes_payload(PyRef object, Payload& out) {
    if (!PyBytes_Check(object.get())) {
        PyErr_SetString(PyExc_TypeError, "data must be bytes");
        return false;
    }
    Py_ssize_t buffer = PyBytes_GET_SIZE(object.get());
    Py_ssize_t size = buffer;
    // A subclass may report a smaller len(). That length is used, capped at the real buffer: a
    // buffer of 10 with len() 4 gives size 4, while len() 12 raises.
    if (!PyBytes_CheckExact(object.get())) {
        size = PyObject_Size(object.get());
        if (size < 0) {
            return false;
        }
        if (size > buffer) {
            PyErr_SetString(PyExc_ValueError, "EXT data length exceeds its buffer");
            return false;
        }
    }
    out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object.get()));
    out.size = static_cast<std::size_t>(size);
    // Moved last, since data was read through object before the move empties it.
    out.owner = std::move(object);
    return true;
}

PyRef format_field(PyObject* object) {
    if (PyUnicode_CheckExact(object)) {
        return PyRef::borrow(object);
    }
    PyRef spec = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    if (!spec) {
        return {};
    }
    return PyRef::steal(PyObject_Format(object, spec.get()));
}

PyRef concat_text(std::initializer_list<PyObject*> parts) {
    PyRef text;
    for (PyObject* part : parts) {
        if (!text) {
            text = PyRef::borrow(part);
            continue;
        }
        text = PyRef::steal(PyUnicode_Concat(text.get(), part));
        if (!text) {
            return {};
        }
    }
    return text;
}

bool host_global(const SerializerState& state, PyObject* name, PyRef& out) {
    PyObject* value = nullptr;
    // Returns -1 on error, 0 when absent, and 1 with a new reference in value.
    int found = PyDict_GetItemRef(state.globals.get(), name, &value);
    if (found < 0) {
        return false;
    }
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        // The raised exception is taken back out to set its name attribute, then raised again.
        PyRef error = PyRef::steal(PyErr_GetRaisedException());
        if (PyObject_SetAttrString(error.get(), "name", name) < 0) {
            return false;
        }
        PyErr_SetRaisedException(error.release());
        return false;
    }
    out = PyRef::steal(value);
    return true;
}

}  // namespace vemo::values
