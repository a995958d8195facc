/*
 * Python-callable functions that read and change the calling thread's hook byte: one sets or
 * clears its worker flag, one returns the whole byte as an int, and one clears the worker and
 * suspended flags after a fork. The two that change the byte return whether the worker flag was
 * set before.
 */
#include "runtime/hook_functions.h"

#include "runtime/thread_hooks.h"
#include "support/args.h"

namespace vemo {

using thread_hooks::STATE;
using thread_hooks::SUSPENDED;
using thread_hooks::WORKER;

PyObject* py_set_current_thread_vemo_worker(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!parse_args(args, kwargs, "O:set_current_thread_vemo_worker", keywords, &value)) {
        return nullptr;
    }
    // Only an actual bool is accepted, so 0 or 1 raise here instead of being taken as false or
    // true.
    if (!PyBool_Check(value)) {
        raise_argument_type("set_current_thread_vemo_worker", "value", "bool", value);
        return nullptr;
    }
    bool previous = (STATE & WORKER) != 0;
    if (value == Py_True) {
        STATE |= WORKER;
    } else {
        STATE &= static_cast<std::uint8_t>(~WORKER);
    }
    return PyBool_FromLong(previous);
}

PyObject* py_current_thread_hook_state(PyObject*, PyObject*) { return PyLong_FromLong(STATE); }

PyObject* py_reset_thread_hooks_after_fork(PyObject*, PyObject*) {
    bool previous = (STATE & WORKER) != 0;
    // ASSIGNMENTS_WAITING is left as it is; only the two flags that silence callbacks are cleared.
    STATE &= static_cast<std::uint8_t>(~(WORKER | SUSPENDED));
    return PyBool_FromLong(previous);
}

}  // namespace vemo
