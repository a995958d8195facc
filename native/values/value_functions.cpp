/*
 * Checks and converts the arguments of the value encoder's module functions, then hands them to
 * the plain-container counter and the MessagePack encoder, creating the serializer state on
 * demand.
 */
#include "values/value_functions.h"

#include "support/args.h"
#include "values/encoder.h"
#include "values/plain_containers.h"

namespace vemo {

PyObject* py_count_plain_containers(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"value", "limit", nullptr};
    PyObject* value = nullptr;
    PyObject* limit_obj = nullptr;
    if (!parse_args(args, kwargs, "OO:_count_plain_containers", keywords, &value, &limit_obj)) {
        return nullptr;
    }
    if (!PyLong_Check(limit_obj)) {
        raise_argument_type("_count_plain_containers", "limit", "int", limit_obj);
        return nullptr;
    }
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(limit_obj, &overflow);
    // A -1 result counts as an error only when an exception is set, since -1 is also a valid
    // conversion.
    if (limit == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // Example: a limit of -5, or of -2**70 (overflow -1), is rejected, while 2**70 (overflow 1)
    // passes on as SIZE_MAX.
    if (overflow < 0 || (overflow == 0 && limit < 0)) {
        PyErr_SetString(PyExc_ValueError, "_count_plain_containers() argument 'limit' must not be negative");
        return nullptr;
    }
    // A limit beyond what can be counted is no limit.
    std::size_t bound = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(limit);
    return PyLong_FromSize_t(values::count_plain_containers(value, bound));
}

PyObject* py_native_dump_msgpack(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"value", "lightweight_repr", nullptr};
    PyObject* value = nullptr;
    // Stays Py_False when the keyword is not given. Only the real bool objects pass the check
    // below.
    PyObject* lightweight = Py_False;
    if (!parse_args(args, kwargs, "O|O:_native_dump_msgpack", keywords, &value, &lightweight)) {
        return nullptr;
    }
    if (!PyBool_Check(lightweight)) {
        raise_argument_type("_native_dump_msgpack", "lightweight_repr", "bool", lightweight);
        return nullptr;
    }
    const values::SerializerState* state = values::serializer_state();
    if (state == nullptr) {
        return nullptr;
    }
    // release hands the encoder's owned result to the caller as a new reference.
    return values::dump_msgpack(*state, value, lightweight == Py_True).release();
}

PyObject* py_native_encode_in_progress(PyObject*, PyObject*) { return PyBool_FromLong(values::NATIVE_ENCODES != 0); }

}  // namespace vemo
