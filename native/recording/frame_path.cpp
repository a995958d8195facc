/*
 * Turns Python frames into "path:line" strings and module-qualified names. FramePathCache resolves
 * each code object's co_filename once, relative to a base directory (the working directory at
 * construction unless one is given). It keeps that path and a flag for the native msgpack writer
 * in a map keyed by the code object's address, under a mutex, while the line number is read fresh
 * on every call. get_qualname joins the frame globals' __name__ with the code's co_qualname.
 */
#include "recording/frame_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/internal_error.h"
#include "base/lexical_path.h"
#include "recording/frame_lines.h"
#include "support/gil_lock.h"

namespace vemo {

namespace {

std::string current_directory() {
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE when the buffer is too small; the buffer doubles from 4096 bytes,
    // and any other error, or growth past 1 MiB, is an internal failure.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            fail_internal("Current directory is invalid");
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace

std::string format_path_with_line(std::string_view path, std::optional<std::int32_t> line) {
    std::string out(path);
    out += ':';
    out += line ? std::to_string(*line) : "None";
    return out;
}

namespace {

// The interned "__name__", made on first use and kept for the life of the
// process; null (and no exception) when making it failed.
PyObject* dunder_name() {
    static PyObject* name = nullptr;
    if (name == nullptr) {
        name = PyUnicode_InternFromString("__name__");
        if (name == nullptr) {
            // The failure is cleared so callers fall back to a string-keyed lookup instead.
            PyErr_Clear();
        }
    }
    return name;
}

}  // namespace

// Falls back to "<unknown>" when globals is null, lacks __name__, or its lookup fails; lookup
// errors are cleared rather than raised.
PyRef module_name_from_globals(PyObject* globals) {
    PyRef name;
    if (globals != nullptr) {
        PyObject* key = dunder_name();
        if (PyDict_CheckExact(globals)) {
            PyObject* found = nullptr;
            // For an exact dict a missing key gives 0 with found left null, so name stays null and
            // "<unknown>" is used.
            int present = key != nullptr ? PyDict_GetItemRef(globals, key, &found)
                                         : PyDict_GetItemStringRef(globals, "__name__", &found);
            if (present < 0) {
                PyErr_Clear();
            }
            name = PyRef::steal(found);
        } else {
            PyRef made = key != nullptr ? PyRef::borrow(key) : PyRef::steal(PyUnicode_FromString("__name__"));
            // Other mappings go through PyObject_GetItem, whose KeyError is cleared below.
            name = made ? PyRef::steal(PyObject_GetItem(globals, made.get())) : PyRef();
            if (!name) {
                PyErr_Clear();
            }
        }
    }
    if (!name) {
        name = PyRef::steal(PyUnicode_FromString("<unknown>"));
    }
    return name;
}

PyRef get_qualname_module(PyObject* frame) {
    // A frame object's `f_globals` is its interpreter frame's globals; read
    // them without an attribute lookup.
    PyRef globals = PyFrame_Check(frame) ? PyRef::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame)))
                                         : PyRef::steal(PyObject_GetAttrString(frame, "f_globals"));
    if (!globals) {
        return PyRef();
    }
    return module_name_from_globals(globals.get());
}

// Example: module "pkg.mod" and qualname "C.f" give "pkg.mod.C.f"; null, with the exception of the
// failing lookup, when either part cannot be read.
PyRef get_qualname(PyObject* frame) {
    PyRef code = PyRef::steal(PyObject_GetAttrString(frame, "f_code"));
    PyRef qualname = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_qualname")) : PyRef();
    if (!qualname) {
        return PyRef();
    }
    PyRef module = get_qualname_module(frame);
    if (!module) {
        return PyRef();
    }
    return PyRef::steal(PyUnicode_FromFormat("%S.%S", module.get(), qualname.get()));
}

FramePathCache::FramePathCache() : base_(current_directory()) {}

FramePathCache::FramePathCache(std::string base_directory) : base_(std::move(base_directory)) {}

FramePathCache::~FramePathCache() = default;

std::string FramePathCache::relative_path(std::string_view file_name) const { return relative_to(base_, file_name); }

std::optional<FramePathCache::PathAndEligibility> FramePathCache::frame_path_and_native_eligibility(PyObject* frame) {
    PyRef code = PyRef::steal(PyObject_GetAttrString(frame, "f_code"));
    if (!code) {
        return std::nullopt;
    }
    // The cache key is the code object's address.
    auto identity = reinterpret_cast<std::uintptr_t>(code.get());
    std::string path;
    bool eligible = true;
    {
        // Lookup and insertion happen under one lock, so concurrent first calls for the same code
        // insert a single entry.
        NamedMutexGuard guard = lock_attached(mutex_);
        auto found = entries_.find(identity);
        if (found != entries_.end()) {
            path = found->second.path;
            eligible = found->second.native_eligible;
        } else {
            PyRef file_name = PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename"));
            if (!file_name) {
                return std::nullopt;
            }
            // A co_filename that is not a str raises TypeError, and nothing is cached for that
            // code.
            if (!PyUnicode_Check(file_name.get())) {
                PyErr_Format(PyExc_TypeError, "co_filename should be a str, not %.200s",
                             Py_TYPE(file_name.get())->tp_name);
                return std::nullopt;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(file_name.get(), &size);
            if (text == nullptr) {
                return std::nullopt;
            }
            path = relative_path(std::string_view(text, static_cast<std::size_t>(size)));
            // New entries start eligible; only mark_native_msgpack_unsupported turns the flag off.
            entries_.emplace(identity, Entry{code.clone(), path, true});
        }
    }
    // The line is read outside the lock on every call, since a frame's line changes while its
    // code's path does not.
    FrameLine line = frame_line_number(frame);
    if (line.failed) {
        return std::nullopt;
    }
    return PathAndEligibility{format_path_with_line(path, line.line), eligible, identity};
}

std::optional<std::string> FramePathCache::format_frame_path(PyObject* frame) {
    auto result = frame_path_and_native_eligibility(frame);
    if (!result) {
        return std::nullopt;
    }
    return std::move(result->path_with_line);
}

void FramePathCache::mark_native_msgpack_unsupported(std::uintptr_t code_identity) {
    NamedMutexGuard guard = lock_attached(mutex_);
    auto found = entries_.find(code_identity);
    // An identity with no entry is ignored.
    if (found != entries_.end()) {
        found->second.native_eligible = false;
    }
}

std::size_t FramePathCache::size() {
    NamedMutexGuard guard = lock_attached(mutex_);
    return entries_.size();
}

}  // namespace vemo
