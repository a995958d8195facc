// A tracer's frame filters: the include and ignore lists read from the
// configuration, and the decision whether frames of a code object are
// recorded. The file-name rules themselves are interpreter-free
// (base/filter_rules.h); this layer reads names out of Python objects and
// applies the one rule that looks at the calling frame.
//
// All functions need the interpreter lock. Those returning bool or int
// follow the interpreter's convention (false / -1 with an exception set)
// unless stated otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/filter_rules.h"
#include "base/substring_finder.h"
#include "support/pyref.h"

namespace vemo {

// A tracer's lists, fixed at its construction.
struct FrameFilters {
    Finders include;
    Finders ignore;

    bool operator==(const FrameFilters&) const = default;
};

// `filters[key]` as finders, one per str, in order. `filters` is the
// configuration's "filters" entry or null. A failing lookup gives an empty
// list; a value that is not a sequence of str raises TypeError.
bool load_filters(PyObject* filters, const char* key, Finders& out);

// Both lists of a configuration dict: "include_frames", then
// "ignore_frames". Nullopt with an exception set when either is invalid.
std::optional<FrameFilters> load_frame_filters(PyObject* config_dict);

// The bytes a file-name str is matched on: its UTF-8 text, or, for a name
// holding lone surrogates (undecodable bytes of the file system), its
// "surrogatepass" encoding kept in `scratch`.
bool file_name_text(PyObject* file_name, std::string& scratch, std::string_view& out);

// `frame.f_code.co_filename` as a new reference. Failing steps are internal
// errors; they cannot happen for real frames.
PyRef frame_filename(PyObject* frame);

// `frame.f_back` as a new reference, or null when there is none (no
// exception set). A missing attribute is an internal error.
PyRef frame_back(PyObject* frame);

// The caller rule for code with an empty file name running in `frame`: true
// when the caller's file (or, when that name is empty too, the caller's
// caller's) is attrs' code generator. No caller means no match.
bool called_from_attrs_maker(PyObject* frame);

// Whether frames of code from `file_name` (a code object's co_filename, a
// str) are recorded: 1 or 0, -1 with an exception set. The caller rule is
// applied to the running frame, so call it from the event of that code.
int include_frame(PyObject* file_name, const Finders& include, const Finders& ignore);

// The same for a file name already read with `file_name_text`.
int include_frame_text(std::string_view text, const Finders& include, const Finders& ignore);

// The cacheable part of the decision (every rule but the caller rule), for
// tracers that apply the caller rule at each event themselves.
bool code_filter_outcome(PyObject* file_name, const Finders& include, const Finders& ignore, FilterOutcome& out);

}  // namespace vemo
