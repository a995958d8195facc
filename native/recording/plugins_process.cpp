// PluginProcessor::process: one plugin record for a matched frame event.
#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "base/wall_clock.h"
#include "recording/frame_lines.h"
#include "recording/plugins.h"
#include "support/gil_lock.h"
#include "support/interrupts.h"
#include "values/encoder.h"

namespace vemo {

namespace {

// Keys whose values are the record's own entries: never cut by the budget
// when the record is written entry by entry.
bool is_builtin_key(PyObject* key) {
    static const char* const keys[] = {"path",      "type",      "event",  "qualname", "frame_id",
                                       "timestamp", "user_code_call_site", "co_name",  "subtype"};
    // Only exact str keys match, so a key of a str subclass gets a budget like any plugin value.
    if (!PyUnicode_CheckExact(key)) {
        return false;
    }
    for (const char* text : keys) {
        if (PyUnicode_CompareWithASCIIString(key, text) == 0) {
            return true;
        }
    }
    return false;
}

// collections.abc.Mapping, imported once (borrowed, kept for the process).
PyObject* mapping_abc() {
    // Cached after the first successful lookup. If the import or attribute lookup fails, null is
    // returned with that exception set, and a later call tries again.
    static PyObject* mapping = nullptr;
    if (mapping == nullptr) {
        PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
        if (!module) {
            return nullptr;
        }
        mapping = PyObject_GetAttrString(module.get(), "Mapping");
    }
    return mapping;
}

PyRef id_text(const FrameId& id) {
    // Frame ids are text of exactly ID_TEXT_LENGTH bytes. The result is null with an exception set
    // on failure.
    return PyRef::steal(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(ID_TEXT_LENGTH)));
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    // A null value stands for an earlier failed call whose exception is already set, so callers
    // can build a value and insert it in one condition.
    return value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
}

// {"call_frame_id": id, "line_number": line}; null with an exception set.
PyRef call_site_dict(const FrameId& id, PyRef line_value) {
    PyRef frame_id = id_text(id);
    PyRef site = PyRef::steal(PyDict_New());
    // A null part makes the whole result null, leaving set the exception of whichever step failed.
    if (!site || !line_value || !frame_id || !set_item(site.get(), "call_frame_id", frame_id.get()) ||
        !set_item(site.get(), "line_number", line_value.get())) {
        return {};
    }
    return site;
}

// The "user_code_call_site" value: None, or the calling recorded frame's id
// and current line. The caller is the innermost snapshot entry that is not
// the plugin's own frame stretch, else the one below it.
PyRef call_site_value(std::span<const CallFrames::SnapshotEntry> frames, const FrameId& id) {
    // Worked cases, with P the plugin's own id: [A, P] picks A, [A, B] picks B, and [P] or [P, P]
    // gives None.
    const CallFrames::SnapshotEntry* caller = nullptr;
    std::size_t n = frames.size();
    if (n >= 1 && !(frames[n - 1].id == id)) {
        caller = &frames[n - 1];
    } else if (n >= 2 && !(frames[n - 2].id == id)) {
        caller = &frames[n - 2];
    }
    if (caller == nullptr) {
        return PyRef::borrow(Py_None);
    }
    PyObject* frame = caller->frame.get();
    if (frame == nullptr) {
        // The caller's interpreter frame left without its exit event.
        return call_site_dict(caller->id, PyRef::borrow(Py_None));
    }
    if (!PyFrame_Check(frame)) {
        PyErr_Format(PyExc_TypeError, "a call-site entry must be a frame, not %.200s", Py_TYPE(frame)->tp_name);
        return {};
    }
    // An unknown line becomes None under "line_number". A failed lookup leaves its exception set.
    FrameLine line = frame_line_number(frame);
    if (line.failed) {
        return {};
    }
    // If PyLong_FromLong fails, the null line value makes call_site_dict return null.
    return call_site_dict(caller->id, line.line ? PyRef::steal(PyLong_FromLong(*line.line)) : PyRef::borrow(Py_None));
}

// Merges what `process` returned into the record: a dict, or any
// collections.abc.Mapping, with dict update semantics.
bool merge_result(PyObject* record, PyObject* result) {
    // With update semantics, keys from process() overwrite the built-in entries, including "type",
    // which process() checks again afterwards.
    if (PyDict_Check(result)) {
        return PyDict_Update(record, result) == 0;
    }
    int is_mapping = 0;
    PyObject* mapping = mapping_abc();
    if (mapping == nullptr) {
        return false;
    }
    is_mapping = PyObject_IsInstance(result, mapping);
    // An error from the instance check is reported as unraisable and treated as "not a mapping",
    // so the caller sees the TypeError below instead.
    if (is_mapping < 0) {
        PyErr_WriteUnraisable(result);
        is_mapping = 0;
    }
    if (is_mapping == 0) {
        PyErr_Format(PyExc_TypeError, "a plugin's process() must return a mapping, not %.200s",
                     Py_TYPE(result)->tp_name);
        return false;
    }
    return PyDict_Update(record, result) == 0;
}

// Encodes the record under the processor's budget. A record over the budget
// is written again entry by entry: keys and the built-in entries without a
// budget, every other value with its own.
bool encode_record(const PluginProcessor::Description& description, PyObject* record, bool lightweight_repr,
                   ByteBuffer& out) {
    values::NativeMsgpackEncoder encoder(*description.serializer, lightweight_repr);
    encoder.set_budget(description.max_value_bytes);
    values::EncodeResult encoded = encoder.encode_value(record, out);
    // The pass entry by entry runs only when the whole-record encode succeeded but cut something,
    // and the record is an exact dict. The first output is dropped and rebuilt, so built-in
    // entries are written whole.
    if (encoded.ok() && encoded.truncated && PyDict_CheckExact(record)) {
        out.clear();
        PyRef items = PyRef::steal(PyDict_Items(record));
        if (!items) {
            return false;
        }
        Py_ssize_t count = PyList_GET_SIZE(items.get());
        // A msgpack map header holds at most a 32-bit count.
        if (static_cast<std::uint64_t>(count) >= (std::uint64_t{1} << 32)) {
            PyErr_SetString(PyExc_ValueError, "dict is too large");
            return false;
        }
        msgpack::write_map_header(out, static_cast<std::uint32_t>(count));
        // Stops at the first failed encode. The partial map in out is not used, because the error
        // is raised and false is returned.
        for (Py_ssize_t i = 0; i < count && encoded.ok(); ++i) {
            // items is a fresh list of (key, value) tuples, so it keeps the pairs alive for the
            // borrowed GET_ITEM accesses.
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
            encoded = encoder.encode_unbudgeted(key, out);
            if (encoded.ok()) {
                encoded = is_builtin_key(key) ? encoder.encode_unbudgeted(value, out) : encoder.encode_value(value, out);
            }
        }
    }
    if (!encoded.ok()) {
        std::move(*encoded.error).raise();
        return false;
    }
    return true;
}

}  // namespace

// Keyed by the frame's address. An event that enters a frame mints a new id and replaces any old
// entry, so a reused address gets a fresh id. Other events reuse the stored id, or get a one-off
// id when the frame was never entered.
FrameId PluginProcessor::plugin_frame_id(PyObject* frame, EventKind event) {
    NamedMutexGuard guard = lock_attached(frame_ids_mutex_);
    auto key = reinterpret_cast<std::uintptr_t>(frame);
    if (enters_frame(event)) {
        FrameId id = FrameId::make();
        frame_ids_.insert_or_assign(key, id);
        return id;
    }
    auto it = frame_ids_.find(key);
    return it != frame_ids_.end() ? it->second : FrameId::make();
}

std::size_t PluginProcessor::frame_id_count() {
    NamedMutexGuard guard = lock_attached(frame_ids_mutex_);
    return frame_ids_.size();
}

// Returns 0 when the event is not wanted, 1 with record filled, and -1 with an exception set. The
// dict is built as frame_id, timestamp, call site, type and optional subtype, then process()
// output is merged over it.
int PluginProcessor::process(PyObject* frame, EventKind event, PyObject* arg,
                             std::span<const CallFrames::SnapshotEntry> call_site_frames, bool lightweight_repr,
                             PluginRecord& record) {
    if (!wants_event(event)) {
        return 0;
    }
    const Description& description = *description_;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    FrameId id = plugin_frame_id(frame, event);
    PyRef frame_id = id_text(id);
    PyRef stamp = PyRef::steal(PyFloat_FromDouble(timestamp()));
    if (!set_item(dict.get(), "frame_id", frame_id.get()) || !set_item(dict.get(), "timestamp", stamp.get())) {
        return -1;
    }
    PyRef site = call_site_value(call_site_frames, id);
    if (!set_item(dict.get(), "user_code_call_site", site.get()) ||
        !set_item(dict.get(), "type", record_type(event))) {
        return -1;
    }
    if (description.subtype && !set_item(dict.get(), "subtype", description.subtype.get())) {
        return -1;
    }
    if (description.process) {
        PyObject* text = event_text_object(event);
        if (text == nullptr) {
            return -1;
        }
        // process() is called with four positional arguments: frame, event text, arg (None when
        // there is none) and the shared context.
        PyObject* args[] = {frame, text, arg != nullptr ? arg : Py_None, description.context.get()};
        PyRef result;
        {
            DeferredInterrupt deferred;
            result = PyRef::steal(PyObject_Vectorcall(description.process.get(), args, 4, nullptr));
        }
        if (!result || !merge_result(dict.get(), result.get())) {
            return -1;
        }
    }
    PyObject* type = nullptr;
    // Read back because process() may have replaced "type". The new reference is then owned by
    // type_text.
    int found = PyDict_GetItemStringRef(dict.get(), "type", &type);
    if (found < 0) {
        return -1;
    }
    // "type" was set before the merge, and a dict update never removes keys, so the lookup always
    // finds it.
    ensure(found == 1, "type is always set");
    PyRef type_text = PyRef::steal(type);
    if (!PyUnicode_Check(type_text.get())) {
        PyErr_Format(PyExc_TypeError, "a plugin record's \"type\" must be a str, not %.200s",
                     Py_TYPE(type_text.get())->tp_name);
        return -1;
    }
    ByteBuffer bytes;
    if (!encode_record(description, dict.get(), lightweight_repr, bytes)) {
        return -1;
    }
    // record is written only on success; every failure above leaves it untouched.
    record.bytes = std::move(bytes);
    record.record_type = std::move(type_text);
    return 1;
}

}  // namespace vemo
