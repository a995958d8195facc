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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "base/event_kind.h"
#include "base/named_mutex.h"
#include "base/substring_finder.h"
#include "base/ulid.h"
#include "recording/call_frames.h"
#include "support/pyref.h"
#include "values/serializer_state.h"

namespace vemo {

// The event text as an interned str (borrowed, kept for the life of the
// process); null with an exception set when it cannot be made.
PyObject* event_text_object(EventKind event);

// A plugin record: its MessagePack bytes and its record type text (the
// final "type" entry, which `process` may have changed).
struct PluginRecord {
    ByteBuffer bytes;
    PyRef record_type;  // str
};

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
        const values::SerializerState* serializer = nullptr;  // process-wide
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
    bool wants_event(EventKind event) const noexcept {
        return !description_->has_event_list || (description_->event_mask >> event_code(event) & 1) != 0;
    }

    // Whether this processor handles the event: the event list allows it
    // and `call(frame, event text, arg, context)`, when there is one,
    // returns True. `arg` may be null (None). `call` must return exactly a
    // bool, else TypeError.
    int matches_event(PyObject* frame, EventKind event, PyObject* arg) const;

    // The record type text for `event` (borrowed str).
    PyObject* record_type(EventKind event) const noexcept {
        return description_->record_types[event_code(event)].get();
    }

    // Builds this processor's record for a matched event: 1 with `record`
    // filled, 0 when the event list leaves the event out, -1 with a Python
    // exception set. The record holds, in order, "frame_id" (the plugin's
    // own id for the frame's stretch: fresh on entering events, the stored
    // one on leaving events), "timestamp", "user_code_call_site" (from
    // `call_site_frames`, the snapshot of the recorded frames around the
    // event, outermost first), "type", "subtype" when described, then the
    // items of the mapping `process(frame, event text, arg, context)`
    // returns. It is encoded under the processor's budget; a record over it
    // is written entry by entry, each value but the built-in entries under
    // its own budget.
    int process(PyObject* frame, EventKind event, PyObject* arg,
                std::span<const CallFrames::SnapshotEntry> call_site_frames, bool lightweight_repr,
                PluginRecord& record);

    // How many frames have a stored plugin frame id.
    std::size_t frame_id_count();

private:
    FrameId plugin_frame_id(PyObject* frame, EventKind event);

    std::string co_name_;
    SubstringFinder path_matcher_;
    std::shared_ptr<const Description> description_;
    // Frame address to the id of its last entering event; never emptied
    // while the tracer lives.
    NamedMutex frame_ids_mutex_{"plugin frame ids", "mutex poisoned"};
    std::unordered_map<std::uintptr_t, FrameId> frame_ids_;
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
