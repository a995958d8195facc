/*
 * Holds process-wide name objects that the encoder reads directly through the header's globals.
 * init fills each still-null slot of ENTRIES with an interned str, then builds the two
 * keyword-name tuples, and only then sets READY. If a step fails, every slot made so far stays
 * set, so a later call creates only the missing ones. Until a call returns true, any slot may
 * still be null.
 */
#include "values/names.h"

namespace vemo::values::names {

PyObject* MODULE = nullptr;
PyObject* QUALNAME = nullptr;
PyObject* NAME = nullptr;
PyObject* CLASS = nullptr;
PyObject* GETATTRIBUTE = nullptr;
PyObject* IN_VEMO_PROFILER = nullptr;
PyObject* DATETIME = nullptr;
PyObject* DATE = nullptr;
PyObject* TIME = nullptr;
PyObject* DECIMAL = nullptr;
PyObject* QUERYSET_CHECKED = nullptr;
PyObject* QUERYSET = nullptr;
PyObject* GET_QUERYSET_CLASS = nullptr;
PyObject* QUERYSET_MODULE = nullptr;
PyObject* QUERY_FREE_REPR = nullptr;
PyObject* DATABASE_ACCESS_BLOCKED = nullptr;
PyObject* ISOFORMAT = nullptr;
PyObject* BIT_LENGTH = nullptr;
PyObject* TO_BYTES = nullptr;
PyObject* RESULT_CACHE = nullptr;
PyObject* MODEL = nullptr;
PyObject* REASON = nullptr;
PyObject* BIG = nullptr;
PyObject* SIGNED_KWNAMES = nullptr;
PyObject* STRICT_TYPES_KWNAMES = nullptr;

namespace {

// Pairs a global's address with its text, so one loop can fill every interned name.
struct Entry {
    PyObject** slot;
    const char* text;
};

const Entry ENTRIES[] = {
    {&MODULE, "__module__"},
    {&QUALNAME, "__qualname__"},
    {&NAME, "__name__"},
    {&CLASS, "__class__"},
    {&GETATTRIBUTE, "__getattribute__"},
    {&IN_VEMO_PROFILER, "IN_VEMO_PROFILER"},
    {&DATETIME, "datetime"},
    {&DATE, "date"},
    {&TIME, "time"},
    {&DECIMAL, "Decimal"},
    {&QUERYSET_CHECKED, "_QuerySet_checked"},
    {&QUERYSET, "_QuerySet"},
    {&GET_QUERYSET_CLASS, "_get_queryset_class"},
    {&QUERYSET_MODULE, "django.db.models.query"},
    {&QUERY_FREE_REPR, "_query_free_repr"},
    {&DATABASE_ACCESS_BLOCKED, "DatabaseAccessBlocked"},
    {&ISOFORMAT, "isoformat"},
    {&BIT_LENGTH, "bit_length"},
    {&TO_BYTES, "to_bytes"},
    {&RESULT_CACHE, "_result_cache"},
    {&MODEL, "model"},
    {&REASON, "reason"},
    {&BIG, "big"},
};

// Set only after every slot and both tuples exist; later calls then return at once.
bool READY = false;

}  // namespace

bool init() {
    if (READY) {
        return true;
    }
    for (const Entry& entry : ENTRIES) {
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return false;
            }
        }
    }
    if (SIGNED_KWNAMES == nullptr) {
        // "(s)" builds a one-element tuple holding the str "signed". It is made apart from ENTRIES
        // because it is a tuple, not an interned str.
        SIGNED_KWNAMES = Py_BuildValue("(s)", "signed");
        if (SIGNED_KWNAMES == nullptr) {
            return false;
        }
    }
    if (STRICT_TYPES_KWNAMES == nullptr) {
        STRICT_TYPES_KWNAMES = Py_BuildValue("(s)", "strict_types");
        if (STRICT_TYPES_KWNAMES == nullptr) {
            return false;
        }
    }
    READY = true;
    return true;
}

}  // namespace vemo::values::names
