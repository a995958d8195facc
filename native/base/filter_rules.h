// The file-name rules that decide whether frames of a code object are
// recorded: the user's include and ignore lists and the built-in exclusions
// (the standard library and installed packages, frozen modules, the host
// package's own files, code compiled from strings, generated code). They
// look at the file name alone, so callers evaluate them once per code
// object. The one rule that depends on the calling frame (generated code
// with an empty file name, called from attrs) is checked by the caller with
// `is_attrs_maker_file`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/substring_finder.h"

namespace vemo {

// The built-in finders, built once per process on first use (thread-safely)
// and read-only afterwards.
struct BuiltinMatchers {
    Finders library_finders;         // the standard library and installed packages
    SubstringFinder frozen_finder;   // frozen modules (the import machinery)
    SubstringFinder vemo_dir_finder; // a directory named after the host package
    SubstringFinder exec_finder;     // code compiled from a string
};
const BuiltinMatchers& builtin_matchers();

// The host package's own module file names and subpackage directory names
// (each directory name ends in "/"), relative to the package directory.
// Generated at build time from the package's sources, sorted.
std::span<const std::string_view> host_package_files() noexcept;

// True when `file_name` is one of the host package's own files: somewhere a
// directory named "vemo" is followed by an entry of `host_package_files`.
bool vemo_filter(std::string_view file_name) noexcept;

// What the file-name rules say about a file, without the caller rule.
enum class FilterOutcome : std::uint8_t {
    included_by_list = 0,  // an include finder matched: recorded, whatever else
    excluded = 1,          // a built-in exclusion or an ignore finder matched
    no_rule = 2,           // nothing matched: recorded, unless the caller rule applies
};

FilterOutcome filter_outcome(std::string_view file_name, const Finders& include, const Finders& ignore) noexcept;

// The caller rule: code with an empty file name whose caller's file (or,
// when that is empty too, the caller's caller's) is attrs' code generator
// is not recorded.
bool is_attrs_maker_file(std::string_view caller_file_name) noexcept;

}  // namespace vemo
