/*
 * Creates the type once into the caller's cell; a failure leaves it null, so later calls retry.
 */
#include "support/heap_type.h"

namespace vemo {

PyTypeObject* heap_type_once(PyTypeObject*& cell, PyType_Spec& spec) {
    if (cell == nullptr) {
        cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }
    return cell;
}

}  // namespace vemo
