#include "support/interrupts.h"

#include <csignal>

#include "support/pyref.h"

namespace vemo {
namespace {

// signal.set_wakeup_fd(fd); the previous fd, or -1 when it cannot be set.
long set_wakeup_fd(PyObject* signal_module, long fd) {
    PyRef previous = PyRef::steal(PyObject_CallMethod(signal_module, "set_wakeup_fd", "l", fd));
    if (!previous) {
        PyErr_Clear();
        return -1;
    }
    long value = PyLong_AsLong(previous.get());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
    }
    return value;
}

}  // namespace

void retrip_interrupt() noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
    if (!signal_module) {
        PyErr_Clear();
    }
    // The wakeup fd already carries this signal; a second byte would make an
    // event loop run its SIGINT handler twice.
    long wakeup = signal_module ? set_wakeup_fd(signal_module.get(), -1) : -1;
    PyErr_SetInterruptEx(SIGINT);
    if (wakeup != -1) {
        set_wakeup_fd(signal_module.get(), wakeup);
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace vemo
