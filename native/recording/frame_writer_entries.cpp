// The tracers' entry points of the frame writer: they name the frame (path,
// line, qualified name), through the frame path cache or the tracer's
// cached code metadata, then write the record and feed back whether its
// values encoded natively.
#include "base/internal_error.h"
#include "base/stack_guard.h"
#include "recording/code_metadata.h"
#include "recording/frame_lines.h"
#include "recording/frame_locals.h"
#include "recording/frame_path.h"
#include "recording/frame_writer.h"
#include "recording/module_names.h"
#include "support/running_frame.h"

namespace vemo {

namespace {

// UTF-8 view of a str owned by the caller; nullopt with an exception set
// when it has none.
std::optional<std::string_view> utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = compat::str_utf8(text, &size);
    if (data == nullptr) {
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// The texts of a record named through the thread's kept head: the names,
// and the encoded names they view, in use until the record is written.
struct KeptNames {
    FrameNames names;
    EncodedNames* names_in_use = nullptr;

    KeptNames() = default;
    KeptNames(const KeptNames&) = delete;
    KeptNames& operator=(const KeptNames&) = delete;
    ~KeptNames() {
        if (names_in_use != nullptr) {
            --names_in_use->users;
        }
    }
};

// The texts a record is named with, and the objects that own them.
struct ComputedNames : KeptNames {
    std::string path_with_line;
    PyRef qualname;  // a str: the whole qualified name, or the module name
    bool native_eligible = false;
    std::uintptr_t code_identity = 0;
    // names_in_use: the thread's encoded names that names.encoded_names
    // views, or null with `own_names` when those were in use for another
    // module name.
    std::string own_names;
};

// Without cached metadata: the path with its line from the cache, the
// qualified name from the frame's code and globals.
bool names_from_frame(PyObject* frame, FramePathCache& paths, ComputedNames& computed) {
    std::optional<FramePathCache::PathAndEligibility> path = paths.frame_path_and_native_eligibility(frame);
    if (!path) {
        return false;
    }
    computed.path_with_line = std::move(path->path_with_line);
    computed.native_eligible = path->native_eligible;
    computed.code_identity = path->code_identity;
    computed.names.path = computed.path_with_line;
    computed.names.line_included = true;
    computed.qualname = get_qualname(frame);
    if (!computed.qualname) {
        return false;
    }
    std::optional<std::string_view> text = utf8_view(computed.qualname.get());
    if (!text) {
        return false;
    }
    computed.names.qualname = text;
    return true;
}

// The "co_name" and "qualname" entries of `view`'s code for the module name
// `module` (exactly a str when it is the cached one), from the thread's
// encoded names when they were made for the same object, else encoded now
// and kept there (or used for this record alone while a record being
// written still uses the kept ones); with them, when they are the kept
// ones, the record's whole head for `line`.
bool encoded_names_for(const CodeMetadataView& view, std::string_view co_name, PyRef module,
                       std::optional<std::int32_t> line, ComputedNames& computed) {
    EncodedNames& names = *view.names;
    if (names.module.get() != module.get() || names.bytes.empty()) [[unlikely]] {
        std::optional<std::string_view> text = utf8_view(module.get());
        if (!text) {
            return false;
        }
        ByteBuffer block;
        encode_names_block(block, co_name, *text, *view.co_qualname);
        if (names.users != 0) {
            computed.own_names.assign(block.view());
            computed.names.encoded_names = computed.own_names;
            return true;
        }
        names.replace_names(std::move(module), block.view());
    }
    const std::int64_t key = line ? *line : -1;
    EncodedNames::Head* head = names.head_for(key);
    if (head == nullptr && names.users == 0) {
        head = &names.replace_head(key);
        encode_path_entry(head->bytes, view.relative_path, line);
        head->bytes.append(names.bytes);
    }
    ++names.users;
    computed.names_in_use = &names;
    computed.names.encoded_names = names.bytes;
    if (head != nullptr) {
        computed.names.encoded_head = head->bytes;
    }
    return true;
}

// The names of a record written with the kept head `kept`, in use until
// `computed` goes.
void use_kept_head(const KeptHead& kept, const CodeMetadataView& view, KeptNames& computed) {
    ++kept.names->users;
    computed.names_in_use = kept.names;
    computed.names.path = view.relative_path;
    computed.names.line = static_cast<std::int32_t>(kept.head->line);
    computed.names.encoded_names = kept.names->bytes;
    computed.names.encoded_head = kept.head->bytes;
    computed.names.locals_not_inert = &view.lines->locals_not_inert();
    computed.names.local_keys = view.lines->local_keys();
}

// With cached metadata: the cached path and the current line; the
// qualified name is the module name joined to the cached `co_qualname`, or
// derived from the frame when the code has none.
bool names_from_view(const FrameEvent& event, std::string_view co_name, const CodeMetadataView& view,
                     ComputedNames& computed) {
    if (KeptHead kept; find_kept_head(event, view, kept)) [[likely]] {
        use_kept_head(kept, view, computed);
        return true;
    }
    FrameLine line = event.running != nullptr ? running_frame_line(event.running, view.lines)
                                              : frame_line_number_with(event.frame, view.lines);
    if (line.failed) {
        return false;
    }
    if (view.lines != nullptr) {
        computed.names.locals_not_inert = &view.lines->locals_not_inert();
        computed.names.local_keys = view.lines->local_keys();
    }
    computed.names.path = view.relative_path;
    computed.names.line = line.line;
    if (!view.co_qualname) {
        PyObject* frame = event_frame_object(event);
        computed.qualname = frame == nullptr ? PyRef() : get_qualname(frame);
    } else {
        computed.qualname = event.running != nullptr ? qualname_module_text_running(event.running)
                                                     : qualname_module_text(event.frame);
    }
    if (!computed.qualname) {
        return false;
    }
    if (view.co_qualname && view.names != nullptr) {
        return encoded_names_for(view, co_name, std::move(computed.qualname), line.line, computed);
    }
    std::optional<std::string_view> text = utf8_view(computed.qualname.get());
    if (!text) {
        return false;
    }
    if (view.co_qualname) {
        computed.names.qualname_module = text;
        computed.names.qualname = view.co_qualname;
    } else {
        computed.names.qualname = text;
    }
    return true;
}

bool compute_names(const FrameEvent& event, FramePathCache& paths, const CodeMetadataView* view,
                   ComputedNames& computed) {
    if (view != nullptr) {
        return names_from_view(event, event.co_name, *view, computed);
    }
    PyObject* frame = event_frame_object(event);
    return frame != nullptr && names_from_frame(frame, paths, computed);
}

// The record named through the thread's kept head `kept`, once its values
// were found not to be written without the encoder.
[[gnu::always_inline]] inline bool write_with_kept_names(ByteBuffer& out, const FrameEvent& event,
                                                         const RecordSettings& settings, const CodeMetadataView& view,
                                                         const KeptHead& kept) {
    FrameRecordOutcome outcome;
    KeptNames names;
    use_kept_head(kept, view, names);
    if (!write_frame_record(out, names.names, event, settings, outcome)) {
        return false;
    }
    if (outcome.unsupported_leaf_seen) {
        note_unsupported_leaf(view);
    }
    return true;
}

// The record named from scratch: the path, line and qualified name
// computed through `view` when given, else through `paths`.
bool write_named(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings, FramePathCache& paths,
                 const CodeMetadataView* view) {
    ComputedNames computed;
    if (!compute_names(event, paths, view, computed)) {
        return false;
    }
    FrameRecordOutcome outcome;
    if (!write_frame_record(out, computed.names, event, settings, outcome)) {
        return false;
    }
    if (outcome.unsupported_leaf_seen) {
        if (view != nullptr) {
            note_unsupported_leaf(*view);
        } else if (computed.native_eligible) {
            paths.mark_native_msgpack_unsupported(computed.code_identity);
        }
    }
    return true;
}

bool write_full(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings, FramePathCache& paths,
                const CodeMetadataView* view) {
    if (leaves_frame(event.event) && stack_guard::values_omitted()) {
        return write_frame_without_values(out, event, paths, view);
    }
    if (view != nullptr) {
        // The steady state: the thread's kept head, and values written in
        // the same pass when they are inert.
        KeptHead kept;
        if (write_kept_one_pass_frame_record(out, event, settings, *view, kept)) [[likely]] {
            return true;
        }
        if (kept.names != nullptr) {
            return write_with_kept_names(out, event, settings, *view, kept);
        }
    }
    return write_named(out, event, settings, paths, view);
}

}  // namespace

void note_unsupported_leaf(const CodeMetadataView& view) {
    if (view.native_encoding != nullptr && view.native_encoding->load(std::memory_order_relaxed)) {
        view.native_encoding->store(false, std::memory_order_relaxed);
    }
}

PyObject* event_frame_object(const FrameEvent& event) {
    return event.frame != nullptr ? event.frame : frame_object_of(event.running);
}

bool write_frame_with_serializer_inner(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                       FramePathCache& paths) {
    return write_full(out, event, settings, paths, nullptr);
}

bool write_frame_with_cached_code_metadata(ByteBuffer& out, const FrameEvent& event,
                                           const RecordSettings& settings, FramePathCache& paths,
                                           const CodeMetadataView& view) {
    return write_full(out, event, settings, paths, &view);
}

bool write_frame_with_cached_code_metadata_values(ByteBuffer& out, const FrameEvent& event,
                                                  const RecordSettings& settings, FramePathCache& paths,
                                                  const CodeMetadataView& view, const KeptHead& kept) {
    if (kept.names != nullptr) {
        return write_with_kept_names(out, event, settings, view, kept);
    }
    return write_named(out, event, settings, paths, &view);
}

bool write_frame_without_values(ByteBuffer& out, const FrameEvent& event, FramePathCache& paths,
                                const CodeMetadataView* view) {
    ComputedNames computed;
    if (!compute_names(event, paths, view, computed)) {
        return false;
    }
    write_frame_record_without_values(out, computed.names, frame_arg_key(event.arg_kind), event.event,
                                      event.co_name, event.frame_id, event.call_site);
    return true;
}

}  // namespace vemo
