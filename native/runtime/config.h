// The configuration dict a tracer is built from: the snapshot of its
// top-level entries, the conversions of the keys this module reads, and the
// copy of the configuration recorded with each trace.
//
// Functions returning bool follow the interpreter's convention: false means
// a Python exception is set. All of them need the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pyref.h"

namespace vemo {

inline constexpr std::uint64_t MEBIBYTE = 1024 * 1024;
inline constexpr std::uint64_t DEFAULT_MAX_VALUE_BYTES = 64 * MEBIBYTE;
inline constexpr std::uint64_t DEFAULT_FLUSH_SUBTREE_BYTES = 500 * MEBIBYTE;
inline constexpr std::size_t DEFAULT_SQLITE_BUSY_TIMEOUT = 60;

// The key of the always-true entry that marks a recorded configuration as
// written by this module.
inline constexpr const char* RECORDED_BY_NATIVE_KEY = "native_recorder";

// Keys left out of the recorded configuration.
inline constexpr std::string_view UNRECORDED_KEYS[] = {"filters", "auto_emit", "processors", "trace_points",
                                                      "flush_subtree_mb"};

class Config {
public:
    // Snapshots the top-level entries of `dict` (a dict or dict subclass).
    // Every key must be a str: the first one that is not raises TypeError.
    static std::optional<Config> from_dict(PyObject* dict);

    // The value of `key` (borrowed), or null when absent.
    PyObject* get(std::string_view key) const noexcept;

    // The recorded configuration as (key, value) pairs: the snapshot minus
    // UNRECORDED_KEYS, then "use_monitoring", then the marker entry (each
    // replacing an entry of the same name).
    std::vector<std::pair<std::string, PyRef>> recorded_entries(bool use_monitoring) const;

    // The recorded configuration of a monitor trace, as a new dict.
    PyRef to_py_dict() const;

    const std::vector<std::pair<std::string, PyRef>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, PyRef>> entries_;
};

// Looks `key` up in the configuration dict itself: 1 and a new reference
// when present, 0 when absent, -1 with an exception set.
int config_lookup(PyObject* config_dict, const char* key, PyRef& out);

// A bool key, converted strictly (only True and False are accepted);
// absent keys give `fallback`.
bool read_bool_key(PyObject* config_dict, const char* key, bool fallback, bool& out);

// `max_value_mb` as an optional byte limit (nullopt: no limit).
bool resolve_max_value_bytes(PyObject* config_dict, std::optional<std::uint64_t>& out);

// `sqlite_busy_timeout`: an int of 0 or more (default 60).
bool read_sqlite_busy_timeout(PyObject* config_dict, std::size_t& out);

// `flush_subtree_mb` as an optional byte threshold (nullopt: flushing off).
bool parse_flush_subtree_mb(PyObject* config_dict, std::optional<std::uint64_t>& out);

// The buffered-byte figure from which a thread's flush check is armed.
std::uint64_t flush_check_bytes(std::optional<std::uint64_t> flush_subtree_bytes) noexcept;

// The `filters` entry (a new reference, or null when absent). The lookup
// cannot fail; if it does, that is an internal error.
PyRef lookup_filters(PyObject* config_dict);

// `filters[key]` as a list of str. A failing lookup (no `filters`, a
// non-mapping, a missing key) gives an empty list; a value that is not a
// sequence of str raises TypeError.
bool read_filter_list(PyObject* filters, const char* key, std::vector<std::string>& out);

// The trace-point names of `trace_points["on_return"]`. Never fails: every
// lookup error and every item that is not a str is skipped.
std::set<std::string> read_trace_point_names(PyObject* config_dict);

// The UTF-8 text of a str object; false with an exception set when it has
// no UTF-8 form (lone surrogates).
bool utf8_of(PyObject* str, std::string& out);

// The UTF-8 texts of the items of `sequence` (a PySequence_Fast result);
// false with an exception set when one has none, or with TypeError
// "{what} must be a sequence of str, but holds {type}" for an item that is
// not a str. `out` is left empty on failure.
bool utf8_items(PyObject* sequence, const char* what, std::vector<std::string>& out);

}  // namespace vemo
