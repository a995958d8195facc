#include "values/serializer_state.h"

#include <atomic>
#include <memory>

#include "base/internal_error.h"
#include "base/named_mutex.h"
#include "support/gil_lock.h"
#include "values/names.h"
#include "values/type_ladder.h"
#include "base/initial_exec.h"

namespace vemo::values {

namespace {

// The state, published once and never freed: encoders on any thread may
// hold it, and Python references in it must not be released after the
// interpreter is gone.
std::atomic<const SerializerState*> SERIALIZER{nullptr};

// Serialises creation. Creating the state imports modules, which runs
// Python code and may switch threads; a thread that waits here releases
// the interpreter lock meanwhile.
NamedMutex SERIALIZER_INIT("serializer init");

// Set while this thread creates the state: a traced import that encodes a
// value on the same thread must not wait for itself.
constinit VEMO_INITIAL_EXEC thread_local bool CREATING = false;

bool read_depth_limit(PyObject* msgpack, std::uint32_t& out) {
    PyRef version = PyRef::steal(PyObject_GetAttrString(msgpack, "version"));
    if (!version) {
        return false;
    }
    std::uint32_t parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(version.get(), i));
        if (!item) {
            return false;
        }
        unsigned long value = PyLong_AsUnsignedLong(item.get());
        if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            return false;
        }
        if (value > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "msgpack.version part does not fit in 32 bits");
            return false;
        }
        parts[i] = static_cast<std::uint32_t>(value);
    }
    bool recent = parts[0] > 1 || (parts[0] == 1 && parts[1] >= 2);
    out = recent ? 1024 : 511;
    return true;
}

SerializerState* create_state() {
    if (!names::init()) {
        return nullptr;
    }
    PyRef host = PyRef::steal(PyImport_ImportModule("vemo.serialize"));
    if (!host) {
        return nullptr;
    }
    PyRef msgpack = PyRef::steal(PyImport_ImportModule("msgpack"));
    if (!msgpack) {
        return nullptr;
    }
    auto state = std::make_unique<SerializerState>();
    if (!read_depth_limit(msgpack.get(), state->depth_limit)) {
        return nullptr;
    }
    state->object_getattribute = compat::type_lookup(&PyBaseObject_Type, names::GETATTRIBUTE);
    state->object_class = compat::type_lookup(&PyBaseObject_Type, names::CLASS);
    // Borrowed from object's dictionary, which lives as long as the process.
    ensure(state->object_getattribute != nullptr && state->object_class != nullptr,
           "object defines __getattribute__ and __class__");
    PyRef method = PyRef::steal(PyMethod_New(Py_None, Py_None));
    if (!method) {
        return nullptr;
    }
    state->method_type = Py_TYPE(method.get());
    state->type_getattro = PyType_Type.tp_getattro;
    state->method_getattro = state->method_type->tp_getattro;
    state->ext_type = PyRef::steal(PyObject_GetAttrString(msgpack.get(), "ExtType"));
    if (!state->ext_type) {
        return nullptr;
    }
    state->timestamp = PyRef::steal(PyObject_GetAttrString(msgpack.get(), "Timestamp"));
    if (!state->timestamp) {
        return nullptr;
    }
    state->packb = PyRef::steal(PyObject_GetAttrString(msgpack.get(), "packb"));
    if (!state->packb) {
        return nullptr;
    }
    state->builtin_reprs = BuiltinReprs::create();
    // Last, so that a failed attempt leaves no watcher behind.
    PyObject* globals = PyModule_GetDict(host.get());
    state->globals = PyRef::borrow(globals);
    state->globals_watched = type_ladder::watch_globals(globals);
    PyObject* modules = PyImport_GetModuleDict();
    if (state->globals_watched && modules != nullptr && type_ladder::watch_modules(modules)) {
        state->modules = modules;
    }
    return state.release();
}

}  // namespace

const SerializerState* serializer_state() {
    const SerializerState* state = SERIALIZER.load(std::memory_order_acquire);
    if (state != nullptr) [[likely]] {
        return state;
    }
    if (CREATING) {
        PyErr_SetString(PyExc_RuntimeError, "the value serializer is still being created on this thread");
        return nullptr;
    }
    NamedMutexGuard guard = lock_attached(SERIALIZER_INIT);
    state = SERIALIZER.load(std::memory_order_acquire);
    if (state != nullptr) {
        return state;
    }
    CREATING = true;
    SerializerState* created = nullptr;
    try {
        created = create_state();
    } catch (...) {
        CREATING = false;
        throw;
    }
    CREATING = false;
    if (created != nullptr) {
        SERIALIZER.store(created, std::memory_order_release);
    }
    return created;
}

}  // namespace vemo::values
