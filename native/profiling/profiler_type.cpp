/*
 * Defines the VemoProfiler heap type, whose instances each own one C++ VemoProfiler, and the
 * module functions that install the profile hook. py_register_profiler builds the profiler from
 * the host object and wraps it in a new instance. It then stores the instance on the host under
 * HOST_ATTRIBUTE and installs profile_callback on the calling thread, with the instance as its
 * object. When config["threading"] is True, it also hands the instance's bound
 * register_threading_profiler to threading.setprofile, so each later thread installs the hook on
 * its first event. Getters and methods expose the trace ids, the panicked flag, the flush
 * threshold, saving and trace building.
 */
#include "profiling/profiler_type.h"

#include "profiling/profile_callback.h"
#include "saving/trace_saving.h"
#include "support/args.h"
#include "support/entry.h"
#include "support/heap_type.h"

namespace vemo {

namespace {

// Instances of a heap type hold a reference to their type, and the collector must see it.
int profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// There is nothing to break here; the owned profiler is released only in dealloc.
int profiler_clear(PyObject*) { return 0; }

void profiler_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before teardown so the collector never visits it half destroyed; the
    // exchange nulls the pointer before the delete runs.
    PyObject_GC_UnTrack(self);
    delete std::exchange(reinterpret_cast<ProfilerObject*>(self)->profiler, nullptr);
    type->tp_free(self);
    // The type is released after tp_free, because the instance held a reference to its heap type
    // until then.
    Py_DECREF(type);
}

// Decodes the text as UTF-8; it gives null with an exception set when the bytes are not valid
// UTF-8.
PyObject* text_object(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_trace_id(PyObject* self, void*) {
    return guard_entry<PyObject*>(nullptr, [&] { return text_object(profiler_of(self).trace_id()); });
}
PyObject* get_root_trace_id(PyObject* self, void*) {
    return guard_entry<PyObject*>(nullptr, [&] { return text_object(profiler_of(self).root_trace_id()); });
}
PyObject* get_panicked(PyObject* self, void*) { return PyBool_FromLong(profiler_of(self).panicked()); }
PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
    // An empty value means subtree flushing is disabled, and the getter shows it to Python as
    // None.
    std::optional<std::uint64_t> bytes = profiler_of(self).flush_subtree_bytes();
    if (!bytes) {
        Py_RETURN_NONE;
    }
    return PyLong_FromUnsignedLongLong(*bytes);
}

PyGetSetDef PROFILER_GETSET[] = {
    {"trace_id", get_trace_id, nullptr, nullptr, nullptr},
    {"root_trace_id", get_root_trace_id, nullptr, nullptr, nullptr},
    {"panicked", get_panicked, nullptr,
     "Whether a callback failed internally and tracing stopped without a trace.", nullptr},
    {"flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
     "Maximum buffered bytes before flushing a subtree. None means disabled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* save(PyObject* self, PyObject*) { return save_recorded_trace(profiler_of(self)); }

PyObject* build_trace(PyObject* self, PyObject*) { return build_recorded_trace(profiler_of(self)); }

PyObject* release_repr_reuse(PyObject* self, PyObject*) {
    profiler_of(self).repr_reuse().release();
    Py_RETURN_NONE;
}

// threading's profile function for a new thread: its first event puts the
// profiler's own profile function in its place (or removes it once the
// profiler stopped after an internal error). The event is not recorded.
PyObject* register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // These follow the profile function's (frame, event, arg) signature; exactly three are
    // required (minimum and maximum are both 3), and all are ignored.
    static const char* const names[] = {"_frame", "_event", "_arg"};
    PyObject* parsed[3] = {};
    if (!parse_fast_args("register_threading_profiler", args, nargs, kwnames, names, 3, 3, parsed)) {
        return nullptr;
    }
    // After an internal failure the thread is left without a hook, rather than given
    // profile_callback.
    if (profiler_of(self).panicked()) {
        stop_profiling_current_thread(self);
    } else {
        // This replaces threading's Python-level hook for this thread only, so later events on the
        // thread go straight to profile_callback. PyEval_SetProfile returns nothing, so failure is
        // detected through PyErr_Occurred.
        PyEval_SetProfile(profile_callback, self);
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef PROFILER_METHODS[] = {
    VEMO_NOARGS("save", save, "save($self)\n--\n\nCalled from the host to trigger saving the trace."),
    VEMO_NOARGS("build_trace", build_trace, "build_trace($self)\n--\n\nCalled from the host to build the trace."),
    VEMO_NOARGS("release_repr_reuse", release_repr_reuse,
                "release_repr_reuse($self)\n--\n\n"
                "Frees cached reprs once profiling has stopped (they hold no program objects,\n"
                "only memory)."),
    VEMO_FASTCALL_KEYWORDS("register_threading_profiler", register_threading_profiler,
                           "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"
                           "Installed by threading.setprofile: the first event of a new thread installs\n"
                           "the profiler on that thread."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot PROFILER_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Holds the data recorded while profiling. Some attributes are only changed\n"
                    "with the interpreter lock held; others exist once per thread.")},
    {Py_tp_methods, PROFILER_METHODS},
    {Py_tp_getset, PROFILER_GETSET},
    {Py_tp_traverse, reinterpret_cast<void*>(profiler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(profiler_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(profiler_dealloc)},
    {0, nullptr},
};

// Python code cannot instantiate the type; instances come only from tp_alloc in
// py_register_profiler. The GC flag matches the traverse slot.
PyType_Spec PROFILER_SPEC = {
    "vemo._vemo.VemoProfiler",
    sizeof(ProfilerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    PROFILER_SLOTS,
};

// Null until heap_type_once creates the type on first use.
PyTypeObject* PROFILER_TYPE = nullptr;

// config["threading"] is True (a failing lookup or another value: false).
bool threading_wanted(PyObject* config) {
    // A missing key or a failed lookup is cleared and counts as false; only the True singleton
    // enables threading, so 1 or "yes" does not.
    PyRef key = PyRef::steal(PyUnicode_FromString("threading"));
    PyRef value = key ? PyRef::steal(PyObject_GetItem(config, key.get())) : PyRef();
    if (!value) {
        PyErr_Clear();
        return false;
    }
    return value.get() == Py_True;
}

}  // namespace

PyTypeObject* vemo_profiler_type() { return heap_type_once(PROFILER_TYPE, PROFILER_SPEC); }

PyObject* py_register_profiler(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"profiler", nullptr};
    PyObject* host = nullptr;
    if (!parse_args(args, kwargs, "O:register_profiler", keywords, &host)) {
        return nullptr;
    }
    // Callability is checked before the profiler is built, so a rejected host costs nothing.
    if (!PyCallable_Check(host)) {
        PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
        return nullptr;
    }
    PyTypeObject* type = vemo_profiler_type();
    if (type == nullptr) {
        return nullptr;
    }
    std::unique_ptr<VemoProfiler> profiler = VemoProfiler::new_from_python(host);
    if (!profiler) {
        return nullptr;
    }
    // If allocation fails, the unique_ptr still frees the profiler; once released into the
    // instance, any later failure drops self, and dealloc deletes it.
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    reinterpret_cast<ProfilerObject*>(self.get())->profiler = profiler.release();
    // The host's attribute is the reference that keeps the instance alive once self goes out of
    // scope.
    if (PyObject_SetAttrString(host, HOST_ATTRIBUTE, self.get()) < 0) {
        return nullptr;
    }
    // The hook is installed on the calling thread only after the instance is fully set up and
    // stored on the host.
    PyEval_SetProfile(profile_callback, self.get());
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // The config is read from the host a second time here, not kept from new_from_python.
    PyRef config = PyRef::steal(PyObject_GetAttrString(host, "config"));
    if (!config) {
        return nullptr;
    }
    if (threading_wanted(config.get())) {
        PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
        if (!threading) {
            return nullptr;
        }
        PyRef hook = PyRef::steal(PyObject_GetAttrString(self.get(), "register_threading_profiler"));
        if (!hook) {
            return nullptr;
        }
        // threading.setprofile reaches only threads started afterwards; the current thread already
        // received its hook above.
        PyRef done = PyRef::steal(PyObject_CallMethod(threading.get(), "setprofile", "O", hook.get()));
        if (!done) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* py_register_noop_profiler(PyObject*, PyObject*) {
    // No object is passed, since the no-op hook never reads it.
    PyEval_SetProfile(noop_profile, nullptr);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace vemo
