/*
 * Defines the Python VemoMonitor type around a heap-owned native VemoMonitor. register_monitor
 * checks its arguments, builds the native monitor with VemoMonitor::create, and only then
 * allocates the Python object and moves the pointer into it; the type disallows instantiation, so
 * register_monitor is the only way shown to create one. Getters and methods read or forward to the
 * native monitor through monitor_of, the monitor_* callbacks come from callbacks.h, and dealloc
 * deletes the native monitor. Getters whose work can throw run through guard_entry with null as
 * the failure value.
 */
#include "monitoring/monitor_type.h"

#include "monitoring/callbacks.h"
#include "monitoring/event_callback.h"
#include "monitoring/monitoring_tool.h"
#include "saving/trace_saving.h"
#include "storage/writer_circuit.h"
#include "support/args.h"
#include "support/entry.h"
#include "support/heap_type.h"

namespace vemo {

namespace {

// Visits only the type: heap-type instances hold a reference to it, which dealloc releases.
int monitor_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int monitor_clear(PyObject*) { return 0; }

// Untracked before the native monitor is deleted, so the collector never visits a half-destroyed
// object; the pointer is nulled as it is taken. The type is released last because tp_free is read
// from it.
void monitor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // The destructor clears the alive flag first, then releases the fields.
    delete std::exchange(reinterpret_cast<MonitorObject*>(self)->monitor, nullptr);
    type->tp_free(self);
    Py_DECREF(type);
}

// Returns a new reference to True or False.
PyObject* bool_object(bool value) { return PyBool_FromLong(value); }

// The id is copied into a std::string and converted; null with the exception set if the string
// cannot be built.
PyObject* get_trace_id(PyObject* self, void*) {
    std::string id = monitor_of(self).trace_id();
    return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}
PyObject* get_root_trace_id(PyObject* self, void*) {
    std::string id = monitor_of(self).root_trace_id();
    return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}
PyObject* get_panicked(PyObject* self, void*) { return bool_object(monitor_of(self).panicked()); }
PyObject* get_active(PyObject* self, void*) { return bool_object(monitor_of(self).active()); }
// The writer circuit state is not per monitor, so self is ignored.
PyObject* get_writer_circuit_open(PyObject*, void*) { return bool_object(writer_circuit_open()); }
PyObject* get_has_trace_points(PyObject* self, void*) { return bool_object(!monitor_of(self).trace_points().empty()); }
PyObject* get_tool_id(PyObject* self, void*) { return PyLong_FromLong(monitor_of(self).tool_id()); }
PyObject* get_line_events(PyObject* self, void*) { return bool_object(monitor_of(self).line_events()); }
// None when subtree flushing is disabled, otherwise the limit in bytes.
PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
    std::optional<std::uint64_t> bytes = monitor_of(self).flush_subtree_bytes();
    if (!bytes) {
        Py_RETURN_NONE;
    }
    return PyLong_FromUnsignedLongLong(*bytes);
}

// Runs body through guard_entry with nullptr as the value returned on failure.
template <class F>
PyObject* guarded_getter(F&& body) {
    return guard_entry<PyObject*>(nullptr, std::forward<F>(body));
}

PyObject* get_code_metadata_cache_size(PyObject* self, void*) {
    return guarded_getter(
        [&] { return PyLong_FromSize_t(monitor_of(self).code_metadata_cache().size()); });
}
PyObject* get_full_code_metadata_cache_size(PyObject* self, void*) {
    return guarded_getter(
        [&] { return PyLong_FromSize_t(monitor_of(self).code_metadata_cache().full_size()); });
}
// Paths are decoded with surrogateescape, so bytes that are not UTF-8 do not fail the conversion;
// on any failure null is returned and the PyRef frees the partial list.
PyObject* get_python_serializer_code_paths(PyObject* self, void*) {
    return guarded_getter([&]() -> PyObject* {
        std::vector<std::string> paths = monitor_of(self).code_metadata_cache().python_serializer_code_paths();
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) {
            return nullptr;
        }
        for (const std::string& path : paths) {
            PyRef text = PyRef::steal(
                PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape"));
            if (!text || PyList_Append(list.get(), text.get()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

// The id getters build std::string values, so they run through guarded_getter.
PyObject* guarded_trace_id(PyObject* self, void* closure) {
    return guarded_getter([&] { return get_trace_id(self, closure); });
}
PyObject* guarded_root_trace_id(PyObject* self, void* closure) {
    return guarded_getter([&] { return get_root_trace_id(self, closure); });
}

// Every entry is read-only (null setter); the all-null entry ends the table.
PyGetSetDef MONITOR_GETSET[] = {
    {"trace_id", guarded_trace_id, nullptr, nullptr, nullptr},
    {"root_trace_id", guarded_root_trace_id, nullptr, nullptr, nullptr},
    {"panicked", get_panicked, nullptr,
     "Whether a callback failed internally and tracing stopped without a trace.", nullptr},
    {"active", get_active, nullptr, nullptr, nullptr},
    {"writer_circuit_open", get_writer_circuit_open, nullptr, nullptr, nullptr},
    {"has_trace_points", get_has_trace_points, nullptr, nullptr, nullptr},
    {"code_metadata_cache_size", get_code_metadata_cache_size, nullptr, nullptr, nullptr},
    {"full_code_metadata_cache_size", get_full_code_metadata_cache_size, nullptr, nullptr, nullptr},
    {"_python_serializer_code_paths", get_python_serializer_code_paths, nullptr, nullptr, nullptr},
    {"tool_id", get_tool_id, nullptr, nullptr, nullptr},
    {"line_events", get_line_events, nullptr, nullptr, nullptr},
    {"flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
     "Maximum buffered bytes before flushing a subtree; None means disabled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exactly one argument, given by position or as the keyword name (minimum and maximum both 1);
// null with the parse error set otherwise.
PyObject* one_argument(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    const char* const names[] = {name};
    PyObject* out = nullptr;
    if (!parse_fast_args(function, args, nargs, kwnames, names, 1, 1, &out)) {
        return nullptr;
    }
    return out;
}

PyObject* set_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = one_argument("set_active", "value", args, nargs, kwnames);
    if (value == nullptr) {
        return nullptr;
    }
    // Only True or False is accepted; ints such as 1 are rejected with a type error.
    if (!PyBool_Check(value)) {
        raise_argument_type("set_active", "value", "bool", value);
        return nullptr;
    }
    monitor_of(self).set_active(value == Py_True);
    Py_RETURN_NONE;
}

PyObject* set_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = one_argument("set_timestamp", "value", args, nargs, kwnames);
    if (value == nullptr) {
        return nullptr;
    }
    double number = 0.0;
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble. Example: 5
    // becomes 5.0, while "x" fails, and its error is replaced by a type error naming float.
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
    } else {
        number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_argument_type("set_timestamp", "value", "float", value);
            return nullptr;
        }
    }
    monitor_of(self).set_timestamp(number);
    Py_RETURN_NONE;
}

// The argument is parsed into a tool id first; the result is True when the tool went idle, False
// when the caller must tear the session down itself.
PyObject* end_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = one_argument("end_session", "tool_id", args, nargs, kwnames);
    std::uint8_t tool_id = 0;
    if (value == nullptr || !tool_id_argument("end_session", value, tool_id)) {
        return nullptr;
    }
    return bool_object(monitor_of(self).end_session(tool_id));
}

PyObject* begin_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value = one_argument("begin_session", "tool_id", args, nargs, kwnames);
    std::uint8_t tool_id = 0;
    if (value == nullptr || !tool_id_argument("begin_session", value, tool_id)) {
        return nullptr;
    }
    // begin_session returns false with the exception set, so null propagates it.
    if (!monitor_of(self).begin_session(self, tool_id)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Looks up the attribute called name on self; when parsing or the lookup fails the PyRef is null
// and null is returned with that error. The bound method found is wrapped by new_event_callback.
PyObject* event_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* name = one_argument("event_callback", "name", args, nargs, kwnames);
    PyRef method = PyRef::steal(name == nullptr ? nullptr : PyObject_GetAttr(self, name));
    return method ? new_event_callback(method.get()) : nullptr;
}

PyObject* save(PyObject* self, PyObject*) { return save_recorded_trace(monitor_of(self)); }

PyObject* build_trace(PyObject* self, PyObject*) { return build_recorded_trace(monitor_of(self)); }

// The monitor_* entries are the event callbacks registered with sys.monitoring; the all-null entry
// ends the table.
PyMethodDef MONITOR_METHODS[] = {
    VEMO_FASTCALL_KEYWORDS("set_active", set_active, "set_active($self, value)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("set_timestamp", set_timestamp, "set_timestamp($self, value)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("end_session", end_session,
                           "end_session($self, tool_id)\n--\n\n"
                           "End the session while keeping the tool armed with idle callbacks.\n\n"
                           "Returns False when that would not be sound; the caller then tears the\n"
                           "session down itself. Like set_events(tool, 0), the switch to idle mode\n"
                           "is the single step at which the session ends."),
    VEMO_FASTCALL_KEYWORDS("begin_session", begin_session,
                           "begin_session($self, tool_id)\n--\n\n"
                           "Start the session on the tool kept armed, restarting events unless every\n"
                           "location disabled between sessions is one this monitor would disable too."),
    VEMO_FASTCALL_KEYWORDS("event_callback", event_callback,
                           "event_callback($self, name)\n--\n\n"
                           "The callable to register with sys.monitoring for the method `name`: it\n"
                           "takes the same arguments and gives the same answers and errors."),
    VEMO_NOARGS("save", save, "save($self)\n--\n\n"),
    VEMO_NOARGS("build_trace", build_trace, "build_trace($self)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pystart", monitor_pystart,
                           "monitor_pystart($self, code, _instruction_offset)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyreturn", monitor_pyreturn,
                           "monitor_pyreturn($self, code, _instruction_offset, retval)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyunwind", monitor_pyunwind,
                           "monitor_pyunwind($self, code, instruction_offset, exception)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyresume", monitor_pyresume,
                           "monitor_pyresume($self, code, _instruction_offset)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pyyield", monitor_pyyield,
                           "monitor_pyyield($self, code, _instruction_offset, retval)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_pythrow", monitor_pythrow,
                           "monitor_pythrow($self, code, _instruction_offset, exception)\n--\n\n"),
    VEMO_FASTCALL_KEYWORDS("monitor_instruction", monitor_instruction,
                           "monitor_instruction($self, code, instruction_offset)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// traverse, clear and dealloc are needed because the spec sets Py_TPFLAGS_HAVE_GC.
PyType_Slot MONITOR_SLOTS[] = {
    {Py_tp_methods, MONITOR_METHODS},
    {Py_tp_getset, MONITOR_GETSET},
    {Py_tp_traverse, reinterpret_cast<void*>(monitor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(monitor_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(monitor_dealloc)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION blocks VemoMonitor() from Python, leaving register_monitor to create
// instances.
PyType_Spec MONITOR_SPEC = {
    "vemo._vemo.VemoMonitor",
    sizeof(MonitorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    MONITOR_SLOTS,
};

// Null until vemo_monitor_type first succeeds; heap_type_once fills it from MONITOR_SPEC.
PyTypeObject* MONITOR_TYPE = nullptr;

// Only str values pass; the error names register_monitor, and the text is converted to UTF-8 by
// utf8_of.
bool text_argument(const char* name, PyObject* value, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise_argument_type("register_monitor", name, "str", value);
        return false;
    }
    return utf8_of(value, out);
}

}  // namespace

PyTypeObject* vemo_monitor_type() { return heap_type_once(MONITOR_TYPE, MONITOR_SPEC); }

// The first four arguments are required and name defaults to None. They are checked in the order
// db_path, config (a dict), source, one_trace_per_test (a bool), name, and the first bad one
// raises a type error naming it.
PyObject* py_register_monitor(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"db_path", "config", "source", "one_trace_per_test", "name", nullptr};
    PyObject* db_path = nullptr;
    PyObject* config = nullptr;
    PyObject* source = nullptr;
    PyObject* one_trace_per_test = nullptr;
    PyObject* name = Py_None;
    if (!parse_args(args, kwargs, "OOOO|O:register_monitor", keywords, &db_path, &config, &source,
                    &one_trace_per_test, &name)) {
        return nullptr;
    }
    std::string db_path_text;
    std::string source_text;
    std::optional<std::string> name_text;
    if (!text_argument("db_path", db_path, db_path_text)) {
        return nullptr;
    }
    if (!PyDict_Check(config)) {
        raise_argument_type("register_monitor", "config", "dict", config);
        return nullptr;
    }
    if (!text_argument("source", source, source_text)) {
        return nullptr;
    }
    if (!PyBool_Check(one_trace_per_test)) {
        raise_argument_type("register_monitor", "one_trace_per_test", "bool", one_trace_per_test);
        return nullptr;
    }
    // None leaves name_text empty; any other value must be a str.
    if (name != Py_None) {
        name_text.emplace();
        if (!text_argument("name", name, *name_text)) {
            return nullptr;
        }
    }
    // Fetched before create, so a type failure never builds a native monitor.
    PyTypeObject* type = vemo_monitor_type();
    if (type == nullptr) {
        return nullptr;
    }
    std::unique_ptr<VemoMonitor> monitor = VemoMonitor::create(
        std::move(db_path_text), config, std::move(source_text), one_trace_per_test == Py_True, std::move(name_text));
    if (!monitor) {
        return nullptr;
    }
    // A failed allocation returns null and the unique_ptr deletes the monitor.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // Ownership moves to the Python object only after allocation succeeded; monitor_dealloc
    // deletes it.
    reinterpret_cast<MonitorObject*>(self)->monitor = monitor.release();
    return self;
}

}  // namespace vemo
