// get_thread_id: the text that names a Python thread in frame stores,
// thread records and trace names.
#include <cstdio>
#include <string>

#include "recording/frame_writer.h"

namespace vemo {

namespace {

// The three outcomes of read_id; Absent sends get_thread_id on to the next attribute.
enum class IdRead { Found, Absent, Failed };

// Reads the id attribute `name` of `thread`: a non-negative int is found,
// a missing attribute or None is absent, anything else fails.
IdRead read_id(PyObject* thread, const char* name, unsigned long long& id) {
    // Only AttributeError counts as absent. Any other error, such as one raised by a property, is
    // returned as Failed with its exception kept.
    PyRef value = PyRef::steal(PyObject_GetAttrString(thread, name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return IdRead::Absent;
        }
        return IdRead::Failed;
    }
    if (value.get() == Py_None) {
        return IdRead::Absent;
    }
    if (!PyLong_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "thread %s must be an int or None, not %.200s", name,
                     Py_TYPE(value.get())->tp_name);
        return IdRead::Failed;
    }
    id = PyLong_AsUnsignedLongLong(value.get());
    // PyLong_AsUnsignedLongLong raises OverflowError for negative values too, so both -1 and 2**64
    // become this ValueError.
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Format(PyExc_ValueError, "thread %s must be a non-negative int that fits in 64 bits, not %R",
                         name, value.get());
        }
        return IdRead::Failed;
    }
    return IdRead::Found;
}

}  // namespace

// Tries native_id, then ident, and the first found wins: native_id 4242 gives "native_4242", while
// native_id None with ident 7 gives "ident_7". Any failure stops the search with the exception
// set.
std::optional<std::string> get_thread_id(PyObject* thread) {
    unsigned long long id = 0;
    for (const char* attribute : {"native_id", "ident"}) {
        switch (read_id(thread, attribute, id)) {
            case IdRead::Found:
                return (attribute[0] == 'n' ? std::string("native_") : std::string("ident_")) + std::to_string(id);
            case IdRead::Failed:
                return std::nullopt;
            case IdRead::Absent:
                break;
        }
    }
    // With neither id, a warning naming the thread is written to stdout, and a fixed text shared
    // by all such threads is returned.
    std::string name = "<unknown>";
    PyRef value = PyRef::steal(PyObject_GetAttrString(thread, "name"));
    if (!value) {
        // A name that cannot be read is ignored, and the warning shows "<unknown>".
        PyErr_Clear();
    } else if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "thread name must be a str, not %.200s", Py_TYPE(value.get())->tp_name);
        return std::nullopt;
    } else {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (text == nullptr) {
            return std::nullopt;
        }
        name.assign(text, static_cast<std::size_t>(size));
    }
    std::string line = "Vemo warning: thread has no id: " + name + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return std::string("no_thread_id");
}

}  // namespace vemo
