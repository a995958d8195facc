// Interned attribute and global names used by the value encoder, created
// once with the serializer state and kept for the life of the process.
#pragma once

#include "support/python.h"

namespace vemo::values::names {

// Dunder attributes.
extern PyObject* MODULE;        // "__module__"
extern PyObject* QUALNAME;      // "__qualname__"
extern PyObject* NAME;          // "__name__"
extern PyObject* CLASS;         // "__class__"
extern PyObject* GETATTRIBUTE;  // "__getattribute__"

// Globals of the host module `vemo.serialize`.
extern PyObject* IN_VEMO_PROFILER;
extern PyObject* DATETIME;
extern PyObject* DATE;
extern PyObject* TIME;
extern PyObject* DECIMAL;
extern PyObject* QUERYSET_CHECKED;    // "_QuerySet_checked"
extern PyObject* QUERYSET;            // "_QuerySet"
extern PyObject* GET_QUERYSET_CLASS;  // "_get_queryset_class"
extern PyObject* QUERYSET_MODULE;     // "django.db.models.query"
extern PyObject* QUERY_FREE_REPR;     // "_query_free_repr"
extern PyObject* DATABASE_ACCESS_BLOCKED;

// Methods and attributes of values.
extern PyObject* ISOFORMAT;
extern PyObject* BIT_LENGTH;
extern PyObject* TO_BYTES;
extern PyObject* RESULT_CACHE;  // "_result_cache"
extern PyObject* MODEL;
extern PyObject* REASON;
extern PyObject* BIG;
extern PyObject* SIGNED_KWNAMES;        // ("signed",)
extern PyObject* STRICT_TYPES_KWNAMES;  // ("strict_types",)

// Creates the names on the first call; false with an exception set when
// that fails (the next call makes the names still missing).
bool init();

}  // namespace vemo::values::names
