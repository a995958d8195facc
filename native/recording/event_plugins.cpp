#include "recording/event_plugins.h"

#include <optional>
#include <string>

#include "recording/call_frames.h"
#include "recording/filters.h"
#include "recording/plugins.h"

namespace vemo {

bool collect_plugin_records(const PluginTable& plugins, CallFrames& call_frames, std::string_view co_name,
                            PyObject* code, PyObject* frame, EventKind kind, PyObject* argument,
                            bool lightweight_repr, std::vector<ByteBuffer>& batch) {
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
            return false;
        }
        if (matches == 0) {
            continue;
        }
        if (!snapshot) {
            snapshot = call_frames.snapshot_call_site_frames(call_frames.size());
        }
        PluginRecord record;
        int made = processor->process(frame, kind, argument, *snapshot, lightweight_repr, record);
        if (made < 0) {
            return false;
        }
        if (made > 0) {
            batch.push_back(std::move(record.bytes));
        }
    }
    return true;
}

}  // namespace vemo
