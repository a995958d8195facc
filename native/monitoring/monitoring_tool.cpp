/*
 * Wraps the sys.monitoring calls that install and remove a tool's callbacks. Each public call
 * imports sys and reads `monitoring` afresh, and event numbers are looked up by name from
 * `sys.monitoring.events`. Registration and release both walk the same six-entry table.
 * Registration stops at the first failing entry and leaves earlier entries registered. Release
 * works through every step regardless of errors and then restores whatever exception was pending
 * when it was called.
 */
#include "monitoring/monitoring_tool.h"

#include "monitoring/event_callback.h"
#include "support/args.h"
#include "support/pyref.h"

namespace vemo {

namespace {

struct EventCallback {
    const char* event;
    const char* method;
};

// Table order is the order in which callbacks are registered and cleared; the method names are
// looked up as attributes of the target object.
constexpr EventCallback EVENT_CALLBACKS[] = {
    {"PY_START", "monitor_pystart"},   {"PY_RETURN", "monitor_pyreturn"}, {"PY_UNWIND", "monitor_pyunwind"},
    {"PY_RESUME", "monitor_pyresume"}, {"PY_YIELD", "monitor_pyyield"},   {"PY_THROW", "monitor_pythrow"},
};

PyRef sys_monitoring() {
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    if (!sys) {
        return sys;
    }
    return PyRef::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
}

// sys.monitoring.events.<event>
PyRef event_number(PyObject* monitoring, const char* event) {
    PyRef events = PyRef::steal(PyObject_GetAttrString(monitoring, "events"));
    if (!events) {
        return events;
    }
    return PyRef::steal(PyObject_GetAttrString(events.get(), event));
}

// False leaves set the exception from either the event lookup or register_callback; the value
// register_callback returns is discarded.
bool register_one(PyObject* monitoring, std::uint8_t tool_id, const char* event, PyObject* callback) {
    PyRef number = event_number(monitoring, event);
    if (!number) {
        return false;
    }
    PyRef result = PyRef::steal(
        PyObject_CallMethod(monitoring, "register_callback", "iOO", int{tool_id}, number.get(), callback));
    return static_cast<bool>(result);
}

bool call_monitoring(const char* method, PyObject* args) {
    PyRef monitoring = sys_monitoring();
    if (!monitoring) {
        return false;
    }
    PyRef function = PyRef::steal(PyObject_GetAttrString(monitoring.get(), method));
    if (!function) {
        return false;
    }
    PyRef result = PyRef::steal(PyObject_CallObject(function.get(), args));
    return static_cast<bool>(result);
}

}  // namespace

bool register_callbacks(PyObject* target, std::uint8_t tool_id) {
    PyRef monitoring = sys_monitoring();
    if (!monitoring) {
        return false;
    }
    for (const EventCallback& entry : EVENT_CALLBACKS) {
        PyRef method = PyRef::steal(PyObject_GetAttrString(target, entry.method));
        PyRef callback;
        if (method) {
            callback = PyRef::steal(new_event_callback(method.get()));
            if (!callback) {
                return false;
            }
        } else {
            // Only a missing method becomes None. Any other error from the attribute lookup, such
            // as one raised inside a property, aborts here with the earlier events already
            // registered.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return false;
            }
            PyErr_Clear();
            callback = PyRef::borrow(Py_None);
        }
        if (!register_one(monitoring.get(), tool_id, entry.event, callback.get())) {
            return false;
        }
    }
    return true;
}

void release_tool(std::uint8_t tool_id) noexcept {
    // Saved so that the calls below, which may raise and are then cleared, cannot replace an
    // exception the caller is already propagating; it is put back at the end.
    PyObject* pending = PyErr_GetRaisedException();
    if (PyRef monitoring = sys_monitoring()) {
        PyRef cleared = PyRef::steal(PyObject_CallMethod(monitoring.get(), "set_events", "ii", int{tool_id}, 0));
        PyErr_Clear();
        bool all_cleared = true;
        for (const EventCallback& entry : EVENT_CALLBACKS) {
            if (!register_one(monitoring.get(), tool_id, entry.event, Py_None)) {
                PyErr_Clear();
                all_cleared = false;
            }
        }
        // If any event may still hold a callback, the id is not freed and stays reserved.
        if (all_cleared) {
            PyRef freed = PyRef::steal(PyObject_CallMethod(monitoring.get(), "free_tool_id", "i", int{tool_id}));
            PyErr_Clear();
        }
        // A failure here is discarded by the PyErr_Clear after the block.
        PyRef restarted = PyRef::steal(PyObject_CallMethod(monitoring.get(), "restart_events", nullptr));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

bool restart_events() {
    // An empty tuple, since restart_events takes no arguments.
    PyRef args = PyRef::steal(PyTuple_New(0));
    return args && call_monitoring("restart_events", args.get());
}

bool clear_events(std::uint8_t tool_id) {
    PyRef args = PyRef::steal(Py_BuildValue("(ii)", int{tool_id}, 0));
    return args && call_monitoring("set_events", args.get());
}

bool tool_id_argument(const char* function, PyObject* value, std::uint8_t& out) {
    if (!PyLong_Check(value)) {
        raise_argument_type(function, "tool_id", "int", value);
        return false;
    }
    int overflow = 0;
    // A value beyond long long sets `overflow` and returns -1 with no error set, so only a -1 with
    // an error pending means the conversion itself failed. Examples: 300 gives overflow 0 and id
    // 300, which fails the > 255 test; -1 gives id -1 with no error and fails id < 0.
    long long id = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (id == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || id < 0 || id > 255) {
        PyErr_Format(PyExc_OverflowError, "%s() argument 'tool_id' must be an int from 0 to 255", function);
        return false;
    }
    out = static_cast<std::uint8_t>(id);
    return true;
}

}  // namespace vemo
