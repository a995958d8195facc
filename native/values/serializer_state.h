// The process-wide, read-only state every value encoder works from: the
// host module's globals, the host MessagePack library's entry points, the
// descriptors and slots the type ladder compares against, the native reprs
// and the nesting limit of the host library.
//
// It is created once, on first use, and lives for the rest of the process:
// encoders hold a plain reference to it.
#pragma once

#include <cstdint>

#include "support/pyref.h"
#include "values/builtin_reprs.h"

namespace vemo::values {

struct SerializerState {
    PyRef globals;    // vemo.serialize.__dict__
    PyRef ext_type;   // msgpack.ExtType
    PyRef timestamp;  // msgpack.Timestamp
    PyRef packb;      // msgpack.packb
    PyTypeObject* method_type = nullptr;
    PyObject* object_class = nullptr;         // object's "__class__" descriptor
    PyObject* object_getattribute = nullptr;  // object's "__getattribute__" descriptor
    getattrofunc type_getattro = nullptr;
    getattrofunc method_getattro = nullptr;
    BuiltinReprs builtin_reprs;
    // Nesting the host library allows: 511 before msgpack 1.2, 1024 since.
    std::uint32_t depth_limit = 1024;
    bool globals_watched = false;
    // The interpreter's module table (sys.modules), watched for Django's
    // query module; null when the watcher could not be installed.
    PyObject* modules = nullptr;
};

// The process-wide serializer state, created on first use. Null with a
// Python exception set when creating it failed; nothing is kept then and
// the next call tries again. Waiting for another thread's creation
// releases the interpreter lock.
const SerializerState* serializer_state();

}  // namespace vemo::values
