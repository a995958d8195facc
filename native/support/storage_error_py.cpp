/*
 * Sets the pending Python exception for a StorageError, choosing its class by kind, and returns
 * nullptr so a binding can return the result directly.
 */
#include "support/storage_error_py.h"

namespace vemo {

PyObject* raise_storage_error(const StorageError& error) {
    switch (error.kind) {
        case StorageErrorKind::BrokenPipe:
            PyErr_SetString(PyExc_BrokenPipeError, error.message.c_str());
            break;
        case StorageErrorKind::TimedOut:
            PyErr_SetString(PyExc_TimeoutError, error.message.c_str());
            break;
        case StorageErrorKind::Os: {
            // OSError(errno, message) picks the matching subclass.
            PyObject* args = Py_BuildValue("(is)", error.os_errno, error.message.c_str());
            // If building the (errno, message) tuple fails, Py_BuildValue has already set its own
            // error, which stays pending in place of an OSError.
            if (args != nullptr) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
            break;
        }
        default:
            PyErr_SetString(PyExc_OSError, error.message.c_str());
            break;
    }
    return nullptr;
}

}  // namespace vemo
