// Storage errors at the Python boundary.
#pragma once

#include "base/storage_error.h"
#include "support/python.h"

namespace vemo {

// Raises the Python exception for `error`: BrokenPipeError, TimeoutError,
// an OSError with the errno (which CPython maps to its subclass), or a plain
// OSError for the other kinds. Always returns nullptr.
PyObject* raise_storage_error(const StorageError& error);

}  // namespace vemo
