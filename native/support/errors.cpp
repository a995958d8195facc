#include "support/errors.h"

#include <exception>

namespace vemo {

namespace {

PyObject* INTERNAL_ERROR_TYPE = nullptr;

}  // namespace

PyObject* internal_error_type() {
    if (INTERNAL_ERROR_TYPE == nullptr) {
        // Kept for the life of the process: exceptions of this type may
        // outlive the module object.
        INTERNAL_ERROR_TYPE = PyErr_NewExceptionWithDoc(
            "vemo._vemo.InternalError",
            "Raised when the recorder's native core finds one of its own invariants broken.\n"
            "It derives from BaseException so that the traced program's handlers do not catch it.",
            PyExc_BaseException, nullptr);
    }
    return INTERNAL_ERROR_TYPE;
}

void raise_internal_error(const char* message) {
    PyObject* type = internal_error_type();
    if (type == nullptr) {
        return;  // the failure to create the type is the error now set
    }
    PyErr_SetString(type, message);
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const InternalError& e) {
        raise_internal_error(e.what());
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown panic");
    }
}

}  // namespace vemo
