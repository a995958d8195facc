/*
 * Finds the module name text of a frame's globals and caches it per exact-dict globals in the
 * direct-mapped table of module_names.h. A lookup first checks the slot for the globals' address.
 * On a miss it reads the name through module_name_from_globals. A name that is not exactly a str
 * goes through str() and is not cached. An exact str is cached once a dict watcher covers the
 * dict. The watcher callback empties the slot when "__name__" may have changed, and each drop or
 * replacement moves GENERATION on, so ModuleNameSeen holders check again.
 */
#include "recording/module_names.h"

#include <cstdint>

#include "recording/frame_path.h"
#include "support/frame_layout.h"
#include "support/running_frame.h"

namespace vemo {

namespace {

using module_names_detail::Entry;
using module_names_detail::slot_of;

// The watcher's id; -1 before it is registered, -2 when it could not be.
int WATCHER = -1;

// Interned on the first call and kept; null when interning failed, which watcher_ready turns into
// caching off for good.
PyObject* dunder_name() {
    static PyObject* name = PyUnicode_InternFromString("__name__");
    return name;
}


// Empties the slot only when it still holds this dict, since another globals may share the slot
// through the address hash and must keep its entry.
void forget(PyObject* globals) noexcept {
    Entry& entry = slot_of(globals);
    if (entry.globals == globals) {
        entry.globals = nullptr;
        Py_CLEAR(entry.name);
        ++module_names_detail::GENERATION;
    }
}

// Drops a dict's cached name when "__name__" may have changed (a key that
// is not exactly a str could compare equal to it) or the dict itself goes.
int globals_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
        case PyDict_EVENT_DELETED:
            // Only an exact str other than "__name__" is known to be unrelated; the identity test
            // is the fast path for the interned key. Clear, clone and dealloc events fall through
            // to forget.
            if (key != dunder_name() && PyUnicode_CheckExact(key) &&
                PyUnicode_CompareWithASCIIString(key, "__name__") != 0) {
                return 0;
            }
            break;
        default:
            break;
    }
    forget(dict);
    return 0;
}

bool watcher_ready() noexcept {
    if (WATCHER == -1) {
        if (dunder_name() == nullptr) {
            PyErr_Clear();
            WATCHER = -2;
            return false;
        }
        // Registered lazily and once; a failure leaves -2, so registration is never retried and
        // nothing is cached.
        WATCHER = PyDict_AddWatcher(globals_changed);
        if (WATCHER < 0) {
            PyErr_Clear();
            WATCHER = -2;
        }
    }
    return WATCHER >= 0;
}

// Caches `name` (exactly a str) for `globals` (exactly a dict).
void remember(PyObject* globals, PyObject* name) noexcept {
    if (!watcher_ready()) {
        return;
    }
    // The dict is watched before its entry is written, so any later change to its name reaches
    // forget.
    if (PyDict_Watch(WATCHER, globals) < 0) {
        PyErr_Clear();
        return;
    }
    Entry& entry = slot_of(globals);
    // Writing the slot evicts whatever globals held it; the old name is released only after the
    // entry is updated.
    PyObject* old = entry.name;
    entry.globals = globals;
    entry.name = Py_NewRef(name);
    ++module_names_detail::GENERATION;
    Py_XDECREF(old);
}

}  // namespace

PyRef qualname_module_text(PyObject* frame) {
    // A frame object's `f_globals` is its interpreter frame's globals; read
    // them without an attribute lookup.
    PyObject* direct = PyFrame_Check(frame) && frame_layout::layout_usable()
                           ? frame_layout::frame_globals(reinterpret_cast<PyFrameObject*>(frame))
                           : nullptr;
    // Borrowed from the interpreter frame when the layout allows; a new reference from
    // PyFrame_GetGlobals; otherwise an attribute lookup for objects that are not frames.
    PyRef globals = direct != nullptr ? PyRef::borrow(direct)
                    : PyFrame_Check(frame)
                        ? PyRef::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame)))
                        : PyRef::steal(PyObject_GetAttrString(frame, "f_globals"));
    if (!globals) {
        return PyRef();
    }
    return qualname_module_text_of_globals(globals.get());
}

PyRef qualname_module_text_running(void* running) {
#ifdef VEMO_RUNNING_FRAMES
    PyObject* globals = static_cast<frame_layout::WalkFrame*>(running)->f_globals;
    if (globals != nullptr) [[likely]] {
        return qualname_module_text_of_globals(globals);
    }
#endif
    PyObject* frame = frame_object_of(running);
    return frame == nullptr ? PyRef() : qualname_module_text(frame);
}

PyRef qualname_module_text_of_globals(PyObject* globals_object) {
    PyRef globals = PyRef::borrow(globals_object);
    // Only exact dicts are cached, since only they are watched here.
    const bool cacheable = PyDict_CheckExact(globals.get());
    if (cacheable) {
        const Entry& entry = slot_of(globals.get());
        if (entry.globals == globals.get()) [[likely]] {
            return PyRef::borrow(entry.name);
        }
    }
    PyRef module = module_name_from_globals(globals.get());
    if (!module) {
        return PyRef();
    }
    // The str() result is returned uncached; the next call converts again.
    if (!PyUnicode_CheckExact(module.get())) {
        return PyRef::steal(PyObject_Str(module.get()));
    }
    if (cacheable) {
        remember(globals.get(), module.get());
    }
    return module;
}

}  // namespace vemo
