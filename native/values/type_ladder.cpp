/*
 * Decides, per type, whether a value goes straight to the repr path. classify does the work:
 * attribute-access descriptors, structural base types, then the date, decimal and queryset classes
 * named in the host globals. is_plain fronts it with a per-thread cache keyed by type address and
 * the lightweight flag, and checked against the globals generation and the type's version tag. Two
 * dictionary watchers raise that generation: one on the globals, one on the module table. The
 * globals are read only while every key is an exact str, which is rechecked once per generation.
 */
#include "values/type_ladder.h"

#include <memory>

#include "base/thread_table.h"
#include "values/names.h"

namespace vemo::values::type_ladder {

std::atomic<std::uint64_t> GLOBALS_GENERATION{1};

namespace {

// Whether every key of the globals is an exact str, as computed at
// generation STR_KEYS_GENERATION. Only then can the globals be read without
// running Python code (a key of another type could compare by calling it).
std::atomic<bool> GLOBALS_STR_KEYS{false};
// Starts at 0 while GLOBALS_GENERATION starts at 1, so the first globals_have_str_keys call always
// scans.
std::atomic<std::uint64_t> STR_KEYS_GENERATION{0};

struct CacheEntry {
    PyTypeObject* type;
    std::uint64_t generation;
    std::uint32_t version;
    bool lightweight;
    bool plain;
};

using CacheTable = ThreadTable<CacheEntry, 256>;

// Events without a key (such as a clear) also raise the generation. Returning 0 reports success to
// the dict watcher machinery.
int globals_changed(PyDict_WatchEvent, PyObject*, PyObject* key, PyObject*) noexcept {
    if (key != nullptr && key == names::IN_VEMO_PROFILER) {
        return 0;
    }
    GLOBALS_GENERATION.fetch_add(1, std::memory_order_release);
    return 0;
}

// Any change that may add or remove Django's query module: that key, or a
// change of the whole table.
int modules_changed(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) noexcept {
    // A keyed insert, change or delete matters only for the query module's name, which is matched
    // by identity first and then as an exact str of equal length and content. A keyless event, a
    // clone or a deallocation counts as a change of the whole table.
    if (key != nullptr && event != PyDict_EVENT_CLONED && event != PyDict_EVENT_DEALLOCATED) {
        bool module = key == names::QUERYSET_MODULE ||
                      (PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(names::QUERYSET_MODULE) &&
                       PyUnicode_Compare(key, names::QUERYSET_MODULE) == 0);
        if (!module) {
            return 0;
        }
    }
    GLOBALS_GENERATION.fetch_add(1, std::memory_order_release);
    return 0;
}

// The scan stops at the first key that is not an exact str. The flag is stored before the
// generation, and the generation is stored with release order, so a reader whose acquire load sees
// the new generation also sees the matching flag.
bool globals_have_str_keys(PyObject* globals, std::uint64_t generation) noexcept {
    if (STR_KEYS_GENERATION.load(std::memory_order_acquire) == generation) {
        return GLOBALS_STR_KEYS.load(std::memory_order_relaxed);
    }
    bool all = true;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(globals, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            all = false;
            break;
        }
    }
    GLOBALS_STR_KEYS.store(all, std::memory_order_relaxed);
    STR_KEYS_GENERATION.store(generation, std::memory_order_release);
    return all;
}

enum class Global { Absent, Present, Failed };

// Reads a global whose key is an exact str from globals whose keys all are:
// no Python code runs.
Global read_global(PyObject* globals, PyObject* name, PyRef& out) noexcept {
    // PyDict_GetItemRef gives 1 with a strong reference, 0 with null, or -1 on error, and `out`
    // owns the result in each case. The error is cleared so that no caller raises.
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(globals, name, &value);
    out = PyRef::steal(value);
    if (found < 0) {
        PyErr_Clear();
        return Global::Failed;
    }
    return found ? Global::Present : Global::Absent;
}

}  // namespace

bool watch_globals(PyObject* globals) noexcept {
    int id = PyDict_AddWatcher(globals_changed);
    if (id < 0) {
        PyErr_Clear();
        return false;
    }
    // If the dict cannot be watched, the watcher id is released again. The error is cleared both
    // before and after, since clearing the watcher may set one of its own.
    if (PyDict_Watch(id, globals) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return false;
    }
    return true;
}

bool watch_modules(PyObject* modules) noexcept {
    int id = PyDict_AddWatcher(modules_changed);
    if (id < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_Watch(id, modules) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return false;
    }
    return true;
}

// Without a watched table, loading cannot be ruled out, so the answer is true. Any pending
// exception is saved and restored around the lookup. A failed lookup leaves found at -1, which
// also counts as loaded.
bool queryset_module_loaded(const SerializerState& state) noexcept {
    if (state.modules == nullptr) {
        return true;
    }
    PyObject* saved = PyErr_GetRaisedException();
    int found = PyDict_Contains(state.modules, names::QUERYSET_MODULE);
    if (found < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(saved);
    return found != 0;
}

bool classify(const SerializerState& state, PyTypeObject* type, bool lightweight) noexcept {
    // __class__ must resolve to object's own descriptor, and attribute lookup must be the generic
    // one, the type getattro, or resolve __getattribute__ to object's descriptor.
    if (compat::type_lookup(type, names::CLASS) != state.object_class) {
        return false;
    }
    bool standard_access = type->tp_getattro == PyObject_GenericGetAttr || type->tp_getattro == state.type_getattro ||
                           compat::type_lookup(type, names::GETATTRIBUTE) == state.object_getattribute;
    if (!standard_access) {
        return false;
    }
    // Bool and int subclasses fall under PyLong_Type here.
    for (PyTypeObject* structural : {&PyTuple_Type, &PySet_Type, &PyFrozenSet_Type, &PyDict_Type, &PyLong_Type}) {
        if (PyType_IsSubtype(type, structural)) {
            return false;
        }
    }
    PyObject* globals = state.globals.get();
    for (PyObject* name : {names::DATETIME, names::DATE, names::TIME, names::DECIMAL}) {
        PyRef cls;
        switch (read_global(globals, name, cls)) {
            case Global::Failed:
                return false;
            case Global::Absent:
                continue;
            case Global::Present:
                // A global bound to something other than an exact type, or a type this one derives
                // from, makes the type not plain.
                if (Py_TYPE(cls.get()) != &PyType_Type ||
                    PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls.get()))) {
                    return false;
                }
        }
    }
    if (lightweight) {
        return true;
    }
    PyRef checked;
    if (read_global(globals, names::QUERYSET_CHECKED, checked) != Global::Present) {
        return false;
    }
    // Plain only when the flag is exactly False and the module table lacks the query module; any
    // other non-True value is not plain.
    if (checked.get() != Py_True) {
        // Not known yet: no queryset class exists while its module is not
        // loaded (and the module table's watcher drops this answer when it
        // comes).
        return checked.get() == Py_False && !queryset_module_loaded(state);
    }
    PyRef queryset;
    if (read_global(globals, names::QUERYSET, queryset) != Global::Present) {
        return false;
    }
    // None means no queryset class exists, so nothing can match.
    if (queryset.get() == Py_None) {
        return true;
    }
    return Py_TYPE(queryset.get()) == &PyType_Type &&
           !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(queryset.get()));
}

bool is_plain(const SerializerState& state, PyTypeObject* type, bool lightweight) noexcept {
    if (!state.globals_watched) {
        return false;
    }
    std::uint64_t generation = GLOBALS_GENERATION.load(std::memory_order_acquire);
    if (!globals_have_str_keys(state.globals.get(), generation)) {
        return false;
    }
    auto address = reinterpret_cast<std::uintptr_t>(type);
    // Example: at address 0x1000, (0x100 ^ 0x1 ^ 0) & 255 gives slot 1; with lightweight set,
    // 0x101 ^ 1 = 0x100 gives slot 0.
    std::size_t index =
        ((address >> 4) ^ (address >> 12) ^ static_cast<std::uintptr_t>(lightweight)) & (CacheTable::size - 1);
    CacheEntry* table = CacheTable::get();
    // With no table for this thread, every call classifies without caching.
    if (table == nullptr) [[unlikely]] {
        return classify(state, type, lightweight);
    }
    CacheEntry& entry = table[index];
    std::uint32_t version = type->tp_version_tag;
    // A version tag of 0 means the type has none, so the entry is never trusted. A modified type
    // gets a new tag, so its old entry misses.
    if (version != 0 && entry.type == type && entry.generation == generation && entry.version == version &&
        entry.lightweight == lightweight) {
        return entry.plain;
    }
    bool plain = classify(state, type, lightweight);
    // Looking attributes up may have given the type its version tag.
    version = type->tp_version_tag;
    if (version != 0) {
        entry = CacheEntry{type, generation, version, lightweight, plain};
    }
    return plain;
}

}  // namespace vemo::values::type_ladder
