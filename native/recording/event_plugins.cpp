/*
 * Runs the plugin processors registered for a code's name on one event, appending each produced
 * record's bytes and type name to the caller's vectors. Each processor is checked against the file
 * path, then asked whether the event matches. The call-site frame snapshot is taken lazily, once,
 * for the first processor that processes. A processor failure ends collection with the exception
 * set, or, when failures allows, is logged or held while the loop goes on.
 */
#include "recording/event_plugins.h"

#include <optional>
#include <string>

#include "diagnostics/error_reporting.h"
#include "recording/call_frames.h"
#include "recording/filters.h"
#include "recording/plugins.h"
#include "runtime/config.h"

namespace vemo {

namespace {

// After a processor failed: true to go on with the next processor (the
// failure logged, or held), false to end the collection with it.
bool survive_failure(PluginFailures* failures, PyObject* code, PyObject* frame) {
    // Without a failures record or skip_failed, the exception stays set and the caller stops.
    if (failures == nullptr || !failures->skip_failed) {
        return false;
    }
    // Takes the exception off the thread; each path below either restores it or consumes it.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (reaches_program(exception.get())) {
        if (!failures->hold_interrupts) {
            PyErr_SetRaisedException(exception.release());
            return false;
        }
        // Only the first such exception is held; later ones are dropped.
        if (!failures->held) {
            failures->held = std::move(exception);
        }
        return true;
    }
    // Any other exception is logged with the event text and cleared.
    log_unexpected_profile_exception(exception.get(), code, failures->event_text, frame);
    return true;
}

}  // namespace

bool collect_plugin_records(const PluginTable& plugins, CallFrames& call_frames, std::string_view co_name,
                            PyObject* code, PyObject* frame, EventKind kind, PyObject* argument,
                            bool lightweight_repr, std::vector<ByteBuffer>& batch,
                            std::vector<std::string>& types, PluginFailures* failures) {
    // No processors for this name means there is nothing to do, which counts as success.
    const PluginProcessors* processors = plugins.find(co_name);
    if (processors == nullptr) {
        return true;
    }
    std::string scratch;
    std::string_view file_text;
    if (!file_name_text(reinterpret_cast<PyCodeObject*>(code)->co_filename, scratch, file_text)) {
        return false;
    }
    std::optional<std::vector<CallFrames::SnapshotEntry>> snapshot;
    for (const std::shared_ptr<PluginProcessor>& processor : *processors) {
        if (!processor->path_matches(file_text)) {
            continue;
        }
        int matches = processor->matches_event(frame, kind, argument);
        if (matches < 0) {
            if (survive_failure(failures, code, frame)) {
                continue;
            }
            return false;
        }
        if (matches == 0) {
            continue;
        }
        // Shared by every later processor in this call.
        if (!snapshot && !call_frames.snapshot_call_site_frames(call_frames.size(), snapshot.emplace())) {
            return false;
        }
        PluginRecord record;
        int made = processor->process(frame, kind, argument, *snapshot, lightweight_repr, record);
        if (made < 0) {
            if (survive_failure(failures, code, frame)) {
                continue;
            }
            return false;
        }
        if (made > 0) {
            std::string type;
            // Fails before pushing, so batch and types always stay at matching indices.
            if (!utf8_of(record.record_type.get(), type)) {
                return false;
            }
            batch.push_back(std::move(record.bytes));
            types.push_back(std::move(type));
        }
    }
    return true;
}

}  // namespace vemo
