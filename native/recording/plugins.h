// Plugins: the host package describes, as plain data, framework functions
// whose events become records of their own (a test starting, a web request,
// a database query). Each description becomes one `PluginProcessor` per
// code name it watches; the tracer keys them by code name in its
// `default_include_frames` table and, for each event of code with that
// name, asks each processor in order whether it matches and lets it build
// its record.
//
// Everything here needs the interpreter lock. Functions returning bool or
// int follow the interpreter's convention (false / -1 with an exception
// set); broken invariants are internal errors (C++ exceptions).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/substring_finder.h"
#include "support/pyref.h"

namespace vemo {

// Frame event codes and their texts: 0 call, 1 return, 2 unwind, 3 resume,
// 4 yield, 5 throw. Calls, resumes and throws enter a frame.
inline constexpr int EVENT_KIND_COUNT = 6;
inline constexpr std::string_view EVENT_TEXTS[EVENT_KIND_COUNT] = {"call",   "return", "unwind",
                                                                  "resume", "yield",  "throw"};
inline constexpr bool event_enters_frame(int event) noexcept { return event == 0 || event == 3 || event == 5; }

// The event text as an interned str (borrowed, kept for the life of the
// process); null with an exception set when it cannot be made.
PyObject* event_text_object(int event);

class PluginProcessor {
public:
    // What one plugin description says; shared by the processors of all
    // its code names.
    struct Description {
        std::string path_fragment;
        std::array<PyRef, EVENT_KIND_COUNT> record_types;  // str, by event code
        PyRef subtype;                                     // str or null
        PyRef call;                                        // callable or null
        PyRef process;                                     // callable or null
        std::uint8_t event_mask = 0;                       // bit per event code
        bool has_event_list = false;
        PyRef context;                                     // the description's dict
        std::optional<std::uint64_t> max_value_bytes;
    };

    PluginProcessor(std::string co_name, std::shared_ptr<const Description> description);
    PluginProcessor(const PluginProcessor&) = delete;
    PluginProcessor& operator=(const PluginProcessor&) = delete;

    const std::string& co_name() const noexcept { return co_name_; }
    const SubstringFinder& path_matcher() const noexcept { return path_matcher_; }
    const Description& description() const noexcept { return *description_; }

    // Whether the description's path fragment occurs in `file_name`.
    bool path_matches(std::string_view file_name) const noexcept { return path_matcher_.matches(file_name); }

    // Whether the description's event list lets `event` make a record.
    bool wants_event(int event) const noexcept {
        return !description_->has_event_list || (description_->event_mask >> event & 1) != 0;
    }

    // Whether this processor handles the event: the event list allows it
    // and `call(frame, event text, arg, context)`, when there is one,
    // returns True. `arg` may be null (None). `call` must return exactly a
    // bool, else TypeError.
    int matches_event(PyObject* frame, int event, PyObject* arg) const;

    // The record type text for `event` (borrowed str).
    PyObject* record_type(int event) const noexcept { return description_->record_types[event].get(); }

private:
    std::string co_name_;
    SubstringFinder path_matcher_;
    std::shared_ptr<const Description> description_;
};

using PluginProcessors = std::vector<std::shared_ptr<PluginProcessor>>;

// The tracer's `default_include_frames`: code name to its processors, in
// the order of the host's list and, within one description, of its code
// names. Built once at tracer construction and never changed afterwards,
// so lookups need no lock (a processor's own mutable state, its frame id
// map, has its own mutex).
class PluginTable {
public:
    // The processors for a code name, or null when there are none.
    const PluginProcessors* find(std::string_view co_name) const noexcept;
    // The same for a `co_name` str; null also when the name has no UTF-8
    // form (no processor can be registered for such a name).
    const PluginProcessors* find(PyObject* co_name) const noexcept;

    // Whether a processor is registered for `co_name` whose path fragment
    // occurs in `file_name`: the per-code flag a tracer can cache, since
    // neither input changes for a code object.
    bool has_processor_for(std::string_view co_name, std::string_view file_name) const noexcept;

    bool empty() const noexcept { return by_name_.empty(); }
    std::size_t name_count() const noexcept { return by_name_.size(); }

    // Code name to the path fragments of its processors, in order: the
    // table as far as filtering is concerned (for the idle filter and for
    // comparing two tables).
    std::map<std::string, std::vector<std::string>, std::less<>> path_table() const;

    void add(std::shared_ptr<PluginProcessor> processor);

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, PluginProcessors, NameHash, std::equal_to<>> by_name_;
};

// Builds the table from `vemo.plugins.load_plugin_data(config)`. `config`
// is the configuration dict. A description that is not valid fails the
// load with the Python exception (nullopt); a host package that does not
// provide a callable `load_plugin_data` returning a list is an internal
// error.
std::optional<PluginTable> load_plugins(PyObject* config);

}  // namespace vemo
