// Frame records: one MessagePack map per recorded frame event (call,
// return, unwind, resume, yield, throw), appended straight to the end of the
// caller's ByteBuffer (a frame store's open arena, or a scratch buffer) with
// no intermediate copy.
//
// What this header offers the tracers:
// - `FrameEvent` / `RecordSettings`: the inputs of one record (the per-code
//   `CodeMetadataView` lives with the code metadata, recording/code_metadata.h);
// - `write_frame_with_serializer_inner` / `write_frame_with_cached_code_metadata`:
//   one full record (identical bytes), naming the frame through the frame
//   path cache, or through the tracer's cached code metadata
//   (`CodeMetadataView`); on an exit event of a thread whose stack guard is
//   omitting values, the values-omitted record instead;
// - `write_kept_one_pass_frame_record` / `write_frame_with_cached_code_metadata_values`:
//   the same record for an event whose values are not omitted, in one pass
//   from the thread's kept head (`KeptHead`, `find_kept_head`) when its
//   values are inert or objects shown as their default text
//   (values/default_text.h), else through the general writer;
// - `write_frame_without_values`: the values-omitted record for a frame;
// - `write_frame_record`: the full record, given the frame's naming entries
//   already computed (`FrameNames`), with the values encoded under the
//   budget, the per-local budgets of exact-dict locals, the hidden ".0"
//   iterable of comprehensions, `__builtins__` dropped, and a RecursionError
//   from encoding turned into the values-omitted record (an argument and
//   fast locals that are all inert and within the budget are written
//   without an encoder, with the same bytes);
// - `write_frame_record_without_values`: the 11-entry values-omitted record;
// - `without_values_at_recursion_limit`: the decision between the two after
//   a failed encode;
// - `get_thread_id`: the text that names a Python thread.
//
// A record's layout, in order: "path", "co_name", "qualname", "event",
// "frame_id", "arg" or "exception", "locals", "timestamp", "type" ("frame"),
// "user_code_call_site", and in the values-omitted form "values_omitted"
// ("stack_limit").
//
// Everything here runs on the traced thread with the interpreter lock held.
// Fallible functions return false with a Python exception set; on failure
// the bytes after the buffer's length at entry are undefined and the caller
// cuts the buffer back. Broken invariants (over-long texts, a failing
// `__builtins__` lookup, a clock before the epoch) are internal errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/event_kind.h"
#include "base/msgpack_encoding.h"
#include "recording/call_frames.h"
#include "recording/code_metadata.h"
#include "support/pyref.h"
#include "values/serializer_state.h"
#include "values/value_interning.h"

namespace vemo::values {
class ReprReuseCaches;
}

namespace vemo {

class CodeLines;
class FramePathCache;
class LocalKeys;
struct EncodedNames;

// How the caller supplies the record's sixth entry.
enum class FrameArgKind : std::uint8_t {
    None = 0,       // "arg": nil
    Value = 1,      // "arg": the given object
    Exception = 2,  // "exception": the given exception
};

inline constexpr std::string_view frame_arg_key(FrameArgKind kind) noexcept {
    return kind == FrameArgKind::Exception ? "exception" : "arg";
}

// The record's view of a call site found by CallFrames (valid while
// `site` lives).
inline msgpack::CallSite call_site_view(const CallSite& site) noexcept {
    return msgpack::CallSite{site.call_frame_id.text(), site.line_number};
}

// One frame event as the tracer saw it.
struct FrameEvent {
    // The frame object (borrowed); may be null while `running` is set.
    PyObject* frame = nullptr;
    EventKind event = EventKind::CALL;
    FrameArgKind arg_kind = FrameArgKind::None;
    PyObject* arg = nullptr;    // borrowed; ignored for FrameArgKind::None
    std::string_view co_name;
    std::string_view frame_id;  // 30 bytes (FrameId::text())
    std::optional<msgpack::CallSite> call_site;
    // The running interpreter frame (RunningFrame::running), or null.
    void* running = nullptr;
};

// The event's frame object (borrowed; made when the event has only its
// interpreter frame); null with an exception set when it cannot be made.
PyObject* event_frame_object(const FrameEvent& event);

// The tracer's settings that shape a record's values.
struct RecordSettings {
    const values::SerializerState* serializer = nullptr;
    bool lightweight_repr = false;
    bool omit_return_locals = false;
    std::optional<std::uint64_t> max_value_bytes;  // per value; none: no limit
    values::ReprReuseCaches* repr_reuse = nullptr;  // the tracer's repr caches
    // Large texts and byte strings met again are written once per trace and
    // referred to by id (none: always in full).
    std::optional<values::ValueInterningContext> interning{};
};

// The record entries that name the frame, computed by the caller.
struct FrameNames {
    // "path": `path` as is when it already ends in ":line" (`line_included`),
    // else `path`, ":" and `line` (or "None").
    std::string_view path;
    bool line_included = false;
    std::optional<std::int32_t> line;
    // "qualname": nil without `qualname`; else the text, or
    // `qualname_module` "." `qualname` when a module is given.
    std::optional<std::string_view> qualname;
    std::optional<std::string_view> qualname_module;
    // When not empty: the "co_name" and "qualname" entries already encoded
    // (the event's co_name and the fields above are then not read for them).
    std::string_view encoded_names;
    // When not empty: the "path", "co_name" and "qualname" entries already
    // encoded (nothing above is read).
    std::string_view encoded_head;
    // The code's hint that its frames' locals were last found not inert
    // (values/inert_value.h), so that writing them without the encoder is
    // not tried first; may be null. Only a hint: the bytes are the same
    // either way.
    std::atomic<bool>* locals_not_inert = nullptr;
    // The code's local names encoded as keys, or null.
    const LocalKeys* local_keys = nullptr;
};


// One full frame record for `event` (the values-omitted form on an exit
// event while the thread's stack guard omits values). The frame's path and
// line come from `paths`, its qualified name from its code and globals.
bool write_frame_with_serializer_inner(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                       FramePathCache& paths);

// The same record, named through the tracer's cached code metadata: only
// the current line and the module name are read from the frame.
bool write_frame_with_cached_code_metadata(ByteBuffer& out, const FrameEvent& event,
                                           const RecordSettings& settings, FramePathCache& paths,
                                           const CodeMetadataView& view);

// The thread's kept head for an event: its code's encoded names and the
// head they hold for the frame's current line (`names` null: none).
struct KeptHead {
    EncodedNames* names = nullptr;
    EncodedNames::Head* head = nullptr;
};

// The thread's kept head for `event`: a running frame without a frame
// object whose line the code's table gives, in a module whose name is
// cached and matches the thread's encoded names, at a line whose head they
// hold (found by the frame's instruction position when the head kept it).
// False (nothing changed but which head is tried first and the position a
// head keeps) otherwise.
bool find_kept_head(const FrameEvent& event, const CodeMetadataView& view, KeptHead& kept);

// The steady state's record, for an event whose record holds its values
// whatever the thread's stack guard says (the guard is not omitting
// values): with the thread's kept head for it (found into `kept`, else
// `kept.names` null) and an argument and fast locals that are inert, or
// outside lightweight mode objects shown as their default text (an
// instance of a plain class with object's repr, values/default_text.h),
// within the budget, the whole record in one pass (true). False, with `out`
// as on entry, otherwise: then write_frame_with_cached_code_metadata_values
// writes it, with the same `kept` (when a value stopped it, the code's next
// records skip the attempt: LocalKeys::skipped_attempts). Runs no Python
// code and sets no exception.
bool write_kept_one_pass_frame_record(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                      const CodeMetadataView& view, KeptHead& kept);
// The same, timestamped `now` (the event's clock reading as a timestamp).
bool write_kept_one_pass_frame_record(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                      const CodeMetadataView& view, KeptHead& kept, double now);

// The rest of write_kept_one_pass_frame_record's case: the record named
// through `kept` when it holds a head, else through `view`.
bool write_frame_with_cached_code_metadata_values(ByteBuffer& out, const FrameEvent& event,
                                                  const RecordSettings& settings, FramePathCache& paths,
                                                  const CodeMetadataView& view, const KeptHead& kept);

// The values-omitted record for `event` (its argument is not read), named
// through `view` when given, else through `paths`. False with an exception
// set when the path, qualified name or line cannot be computed.
bool write_frame_without_values(ByteBuffer& out, const FrameEvent& event, FramePathCache& paths,
                                const CodeMetadataView* view);

// Appends the "co_name" and "qualname" entries of a code whose qualified
// name is `module` "." `co_qualname`, as a record holds them.
void encode_names_block(ByteBuffer& out, std::string_view co_name, std::string_view module,
                        std::string_view co_qualname);

// Appends the "path" entry as a record holds it: `path`, ":" and the
// line's digits, or "None" without a line.
void encode_path_entry(std::string& out, std::string_view path, std::optional<std::int32_t> line);

// What the writers report besides the bytes.
struct FrameRecordOutcome {
    // The encoder wrote a value it has no native encoding for (feeds the
    // native-encoding flags of the path and code metadata caches).
    bool unsupported_leaf_seen = false;
    // The record is the values-omitted form (a RecursionError while
    // encoding the values).
    bool values_omitted = false;
};

// Appends one full frame record for `event`. When encoding the argument or
// the locals fails, the record is rewound and the error goes through
// `without_values_at_recursion_limit`.
bool write_frame_record(ByteBuffer& out, const FrameNames& names, const FrameEvent& event,
                        const RecordSettings& settings, FrameRecordOutcome& outcome);

// After a record's values needed the encoder's fallback, or were objects
// shown as their default text: the code's values no longer count as
// encoding natively.
void note_unsupported_leaf(const CodeMetadataView& view);

// Appends the values-omitted record: argument slot nil, "locals" an empty
// map, and "values_omitted": "stack_limit" after the call site. Never fails
// (beyond internal errors).
void write_frame_record_without_values(ByteBuffer& out, const FrameNames& names, std::string_view arg_key,
                                       EventKind event, std::string_view co_name, std::string_view frame_id,
                                       const std::optional<msgpack::CallSite>& call_site);

// After `error` (an owned exception) was raised while preparing or encoding
// a record's values: an exception that must reach the program is raised
// again (false); a RecursionError, or an error whose __context__ is one,
// becomes the values-omitted record (true, error dropped); any other error
// is raised again (false).
bool without_values_at_recursion_limit(PyRef error, ByteBuffer& out, const FrameNames& names,
                                       std::string_view arg_key, EventKind event, std::string_view co_name,
                                       std::string_view frame_id,
                                       const std::optional<msgpack::CallSite>& call_site);

// The text naming a Python thread (what `threading.current_thread()`
// returns): "native_<native_id>", else "ident_<ident>", else "no_thread_id"
// after printing "Vemo warning: thread has no id: <name>" to standard
// output. Nullopt with an exception set when an id is neither None nor a
// non-negative int, when reading one fails with anything but
// AttributeError, or when the name is not a str.
std::optional<std::string> get_thread_id(PyObject* thread);

}  // namespace vemo
