/*
 * Turns the configuration's filter lists into finders and decides whether frames of a code
 * object's file are recorded. File names are matched as UTF-8 bytes; a name with lone surrogates
 * is re-encoded with "surrogatepass" into a caller-owned scratch string. The list rules come from
 * filter_outcome. Only when no list rule decides and the name is empty does the decision walk the
 * live stack, looking at most two callers up from the running frame. Frames are real frame objects
 * or objects reached through their `f_code` and `f_back` attributes.
 */
#include "recording/filters.h"

#include <vector>

#include "base/internal_error.h"
#include "runtime/config.h"

namespace vemo {

// Reads into a local vector first, so `out` keeps its old lists when the entry is invalid.
bool load_filters(PyObject* filters, const char* key, Finders& out) {
    std::vector<std::string> needles;
    if (!read_filter_list(filters, key, needles)) {
        return false;
    }
    out = Finders(needles);
    return true;
}

std::optional<FrameFilters> load_frame_filters(PyObject* config_dict) {
    PyRef filters = lookup_filters(config_dict);
    FrameFilters out;
    // The short-circuit means a bad include list stops before the ignore list is read, so the
    // exception is the include list's.
    if (!load_filters(filters.get(), "include_frames", out.include) ||
        !load_filters(filters.get(), "ignore_frames", out.ignore)) {
        return std::nullopt;
    }
    return out;
}

bool file_name_text(PyObject* file_name, std::string& scratch, std::string_view& out) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(file_name, &size)) {
        out = std::string_view(utf8, static_cast<std::size_t>(size));
        return true;
    }
    // Only an encode error, from lone surrogates, is retried; other failures such as running out
    // of memory stay set and propagate.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        return false;
    }
    PyErr_Clear();
    PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(file_name, "utf-8", "surrogatepass"));
    if (!encoded) {
        return false;
    }
    // `out` points into `scratch`, because `encoded` is released on return; the caller must keep
    // `scratch` alive as long as `out`.
    scratch.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    out = scratch;
    return true;
}

PyRef frame_filename(PyObject* frame) {
    PyRef code;
    // Real frames use the C API; anything else goes through attributes, and a missing one is
    // cleared and reported as an internal error.
    if (PyFrame_Check(frame)) {
        code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
    } else {
        code = PyRef::steal(PyObject_GetAttrString(frame, "f_code"));
        if (!code) {
            PyErr_Clear();
            fail_internal("A frame has a code object.");
        }
    }
    PyRef file_name;
    if (PyCode_Check(code.get())) {
        file_name = PyRef::borrow(reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
    } else {
        file_name = PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename"));
        if (!file_name) {
            PyErr_Clear();
            fail_internal("A code object has a filename.");
        }
    }
    ensure(PyUnicode_Check(file_name.get()), "A filename is a string.");
    return file_name;
}

PyRef frame_back(PyObject* frame) {
    if (PyFrame_Check(frame)) {
        return PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame))));
    }
    PyRef back = PyRef::steal(PyObject_GetAttrString(frame, "f_back"));
    if (!back) {
        PyErr_Clear();
        fail_internal("A frame has an `f_back` attribute.");
    }
    // None becomes an empty reference, so callers test the reference alone, as the loop below
    // does.
    if (back.get() == Py_None) {
        return PyRef();
    }
    return back;
}

bool called_from_attrs_maker(PyObject* frame) {
    PyRef caller = frame_back(frame);
    // Level 0 is the frame's caller and level 1 is that caller's caller. The first non-empty name
    // decides; two empty names in a row, or running out of callers, give false.
    for (int level = 0; caller && level < 2; ++level) {
        PyRef file_name = frame_filename(caller.get());
        std::string scratch;
        std::string_view text;
        if (!file_name_text(file_name.get(), scratch, text)) {
            // Only memory can run out here; no match is the safe answer.
            PyErr_Clear();
            return false;
        }
        if (!text.empty()) {
            return is_attrs_maker_file(text);
        }
        caller = frame_back(caller.get());
    }
    return false;
}

bool code_filter_outcome(PyObject* file_name, const Finders& include, const Finders& ignore, FilterOutcome& out) {
    std::string scratch;
    std::string_view text;
    if (!file_name_text(file_name, scratch, text)) {
        return false;
    }
    // The caller rule is not applied here, so this outcome can be cached per code object.
    out = filter_outcome(text, include, ignore);
    return true;
}

int include_frame(PyObject* file_name, const Finders& include, const Finders& ignore) {
    std::string scratch;
    std::string_view text;
    if (!file_name_text(file_name, scratch, text)) {
        return -1;
    }
    return include_frame_text(text, include, ignore);
}

int include_frame_text(std::string_view text, const Finders& include, const Finders& ignore) {
    switch (filter_outcome(text, include, ignore)) {
        case FilterOutcome::included_by_list:
            return 1;
        case FilterOutcome::excluded:
            return 0;
        case FilterOutcome::no_rule:
            break;
    }
    // With no list rule, a named file is always recorded; only an empty name goes on to the caller
    // rule.
    if (!text.empty()) {
        return 1;
    }
    // Generated code without a file name: look at who runs it. The running
    // frame is the code's own (the event's); its caller is the one to check.
    PyFrameObject* running = PyEval_GetFrame();
    // No Python frame is running, so there is no caller to check; the frame is recorded.
    if (running == nullptr) {
        return 1;
    }
    return called_from_attrs_maker(reinterpret_cast<PyObject*>(running)) ? 0 : 1;
}

}  // namespace vemo
