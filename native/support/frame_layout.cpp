/*
 * Decides once whether the private frame declarations may be read: the layout must be declared,
 * and the running interpreter must match its minor version and frame sizes.
 */
#include "support/frame_layout.h"

namespace vemo::frame_layout {

bool detail::compute_layout_usable() noexcept {
    if (MINOR < 0) {
        return false;
    }
    // Py_Version keeps the major version in bits 24–31 and the minor in 16–23.
    unsigned long major = (Py_Version >> 24) & 0xff;
    unsigned long minor = (Py_Version >> 16) & 0xff;
    if (major != 3 || minor != static_cast<unsigned long>(MINOR)) {
        return false;
    }
    return PyFrame_Type.tp_basicsize == static_cast<Py_ssize_t>(EXPECTED_FRAME_BASICSIZE) &&
           PyFrame_Type.tp_itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*));
}

}  // namespace vemo::frame_layout
