// How a frame record names its code: the "path" (the code's file relative
// to the directory the tracer was created in, with the current line) and
// the "qualname" (module name and qualified name).
//
// Offers:
//   FramePathCache              per-tracer cache of relative paths by code object
//   format_path_with_line       "path:42" or "path:None"
//   get_qualname(frame)         "module.Class.method"
//   get_qualname_module(frame)  the frame's module name object
//   module_name_from_globals    the same from a globals mapping
//
// Everything here needs the interpreter lock. Functions returning PyRef
// give null with a Python exception set on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/named_mutex.h"
#include "support/pyref.h"

namespace vemo {

// The path, a colon and the line in decimal, or the path and ":None".
std::string format_path_with_line(std::string_view path, std::optional<std::int32_t> line);

// The module name found in `globals`: its "__name__" item (looked up
// without raising for an exact dict, through __getitem__ otherwise, with any
// failure counting as absent), or the str "<unknown>". May be any object.
PyRef module_name_from_globals(PyObject* globals);

// module_name_from_globals of the frame's `f_globals`; null with an
// exception set when `f_globals` cannot be read.
PyRef get_qualname_module(PyObject* frame);

// The str "module.qualname" for the frame's code; null with an exception
// set when `f_code`, `co_qualname`, `f_globals` or a str() fails.
PyRef get_qualname(PyObject* frame);

class FramePathCache {
public:
    // The base directory is the process's current working directory now;
    // failing to read it is the internal error "Current directory is invalid".
    FramePathCache();
    // For tests and callers that know their base directory.
    explicit FramePathCache(std::string base_directory);
    ~FramePathCache();
    FramePathCache(const FramePathCache&) = delete;
    FramePathCache& operator=(const FramePathCache&) = delete;

    const std::string& base_directory() const noexcept { return base_; }

    // `file_name` relative to the base directory, normalised lexically.
    std::string relative_path(std::string_view file_name) const;

    struct PathAndEligibility {
        std::string path_with_line;
        bool native_eligible;
        std::uintptr_t code_identity;
    };
    // The frame's path with its current line, whether its code's values are
    // still believed to encode natively, and the code's identity; nullopt
    // with a Python exception set on failure.
    std::optional<PathAndEligibility> frame_path_and_native_eligibility(PyObject* frame);

    // The path with line alone; nullopt with an exception set on failure.
    std::optional<std::string> format_frame_path(PyObject* frame);

    // Records that values of this code needed the encoder's fallback.
    void mark_native_msgpack_unsupported(std::uintptr_t code_identity);

    std::size_t size();

private:
    struct Entry {
        PyRef code;  // keeps the key alive
        std::string path;
        bool native_eligible = true;
    };
    std::string base_;
    NamedMutex mutex_{"frame path cache"};
    std::unordered_map<std::uintptr_t, Entry> entries_;
};

}  // namespace vemo
