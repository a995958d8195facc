/*
 * Defines the IdleMonitor heap type, whose four monitor_* methods pass each event's code object to
 * a shared IdleFilter and return its answer. The file also holds a process-wide slot for the one
 * idle monitor registered on the tool. new_idle_monitor allocates an object and constructs its
 * shared_ptr in place; idle_dealloc destroys it explicitly, since tp_alloc runs no C++
 * constructors. store_idle_monitor swaps the slot, take_idle_monitor empties it and hands over the
 * reference, and tool_is_idle reports whether it is filled. All three hold IDLE_MONITOR_MUTEX.
 */
#include "monitoring/idle_monitor_type.h"

#include <new>

#include "base/named_mutex.h"
#include "support/args.h"
#include "support/entry.h"
#include "support/gil_lock.h"
#include "support/heap_type.h"

namespace vemo {

namespace {

IdleMonitorObject* as_idle(PyObject* self) { return reinterpret_cast<IdleMonitorObject*>(self); }

int idle_traverse(PyObject* self, visitproc visit, void* arg) {
    // Heap-type instances hold a reference to their type, and the collector must see it through
    // this visit.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int idle_clear(PyObject*) { return 0; }

void idle_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before the filter is destroyed, so the collector never sees it half
    // destroyed; the filter's destructor needs the interpreter lock, which dealloc holds.
    PyObject_GC_UnTrack(self);
    as_idle(self)->filter.~shared_ptr<IdleFilter>();
    type->tp_free(self);
    // Each instance owns a reference to its heap type, so the type is released last, after tp_free
    // has used it.
    Py_DECREF(type);
}

// monitor_*(code, _instruction_offset[, retval]): the filter's answer.
template <Py_ssize_t COUNT>
PyObject* idle_callback(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static const char* const names[] = {"code", "_instruction_offset", "retval"};
    PyObject* parsed[3] = {};
    // COUNT sets how many of the names apply: 2 for start and resume, and 3 adding retval for
    // return and yield. parsed[2] is never read.
    if (!parse_fast_args_exact(function, args, nargs, kwnames, names, COUNT, parsed)) {
        return nullptr;
    }
    if (!PyCode_Check(parsed[0])) {
        raise_argument_type(function, "code", "code", parsed[0]);
        return nullptr;
    }
    // The offset is only checked to be a non-negative integer that fits unsigned long long, and
    // its value is unused. Because -1 is also the error return, PyErr_Occurred tells a real error
    // apart.
    unsigned long long offset = PyLong_AsUnsignedLongLong(parsed[1]);
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    // The filter's answer is already a new reference and never raises, so it is returned as is.
    return as_idle(self)->filter->idle_event(parsed[0]);
}

PyObject* idle_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return idle_callback<2>("monitor_pystart", self, args, nargs, kwnames);
}
PyObject* idle_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return idle_callback<2>("monitor_pyresume", self, args, nargs, kwnames);
}
PyObject* idle_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return idle_callback<3>("monitor_pyreturn", self, args, nargs, kwnames);
}
PyObject* idle_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return idle_callback<3>("monitor_pyyield", self, args, nargs, kwnames);
}

PyMethodDef IDLE_METHODS[] = {
    VEMO_FASTCALL_KEYWORDS("monitor_pystart", idle_pystart, "monitor_pystart($self, code, _instruction_offset)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyresume", idle_pyresume,
                           "monitor_pyresume($self, code, _instruction_offset)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyreturn", idle_pyreturn,
                           "monitor_pyreturn($self, code, _instruction_offset, retval)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyyield", idle_pyyield,
                           "monitor_pyyield($self, code, _instruction_offset, retval)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

const char IDLE_MONITOR_DOC[] =
    "The callbacks registered between sessions, sharing the ended session's\n"
    "`IdleFilter` so the monitor itself can be dropped. PY_UNWIND and PY_THROW\n"
    "cannot be disabled, so they get no callback: CPython then skips the call, and\n"
    "unwinding stays almost free without changing the tool's events (which would\n"
    "make every code object re-check its instrumentation).";

PyType_Slot IDLE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(IDLE_MONITOR_DOC)},
    {Py_tp_methods, IDLE_METHODS},
    {Py_tp_traverse, reinterpret_cast<void*>(idle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(idle_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(idle_dealloc)},
    {0, nullptr},
};

PyType_Spec IDLE_SPEC = {
    "vemo._vemo.IdleMonitor",
    sizeof(IdleMonitorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    IDLE_SLOTS,
};

PyTypeObject* IDLE_MONITOR_TYPE = nullptr;

// The idle monitor registered on the tool, if any.
NamedMutex IDLE_MONITOR_MUTEX{"idle monitor"};
// The strong reference is released or handed over only through store_idle_monitor and
// take_idle_monitor.
PyObject* IDLE_MONITOR = nullptr;  // strong; guarded by IDLE_MONITOR_MUTEX

}  // namespace

PyTypeObject* idle_monitor_type() { return heap_type_once(IDLE_MONITOR_TYPE, IDLE_SPEC); }

PyRef new_idle_monitor(std::shared_ptr<IdleFilter> filter) {
    PyTypeObject* type = idle_monitor_type();
    if (type == nullptr) {
        return PyRef();
    }
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) {
        return self;
    }
    new (&as_idle(self.get())->filter) std::shared_ptr<IdleFilter>(std::move(filter));
    return self;
}

void store_idle_monitor(PyRef idle_monitor) {
    PyRef previous;
    {
        NamedMutexGuard lock = lock_attached(IDLE_MONITOR_MUTEX);
        previous.reset(IDLE_MONITOR);
        IDLE_MONITOR = idle_monitor.release();
    }
    // `previous` is released here, outside the lock: its destruction may
    // run Python code.
}

PyRef take_idle_monitor() {
    NamedMutexGuard lock = lock_attached(IDLE_MONITOR_MUTEX);
    // The slot is emptied while the lock is held, so only one caller ever receives a given idle
    // monitor.
    return PyRef::steal(std::exchange(IDLE_MONITOR, nullptr));
}

bool tool_is_idle() {
    NamedMutexGuard lock = lock_attached(IDLE_MONITOR_MUTEX);
    return IDLE_MONITOR != nullptr;
}

PyObject* py_vemo_tool_is_idle(PyObject*, PyObject*) { return PyBool_FromLong(tool_is_idle()); }

PyObject* py_take_idle_monitor(PyObject*, PyObject*) {
    PyRef taken = take_idle_monitor();
    if (!taken) {
        // An empty slot reads as None to Python callers.
        Py_RETURN_NONE;
    }
    return taken.release();
}

}  // namespace vemo
