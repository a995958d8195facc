#include "saving/subtree_flush.h"

#include <optional>
#include <string>
#include <utility>

#include "base/stack_guard.h"
#include "base/ulid.h"
#include "base/wall_clock.h"
#include "diagnostics/error_reporting.h"
#include "runtime/thread_hooks.h"
#include "saving/held_fork_lock.h"
#include "saving/trace_persistence.h"
#include "saving/trace_saving.h"
#include "support/gil_lock.h"
#include "support/storage_error_py.h"

namespace vemo {
namespace {

std::uint64_t minus_clamped(std::uint64_t value, std::uint64_t amount) noexcept {
    return value > amount ? value - amount : 0;
}

// Frames drained out of a thread's store for a flush. Unless disarmed, they
// go back where they were when the guard goes (the save failed); errors of
// putting them back are ignored (the store then failed for good anyway).
class RestoreGuard {
public:
    RestoreGuard(SharedThreadFrameBuffer buffer, std::string key, std::uint64_t start, FrameStore drained)
        : buffer_(std::move(buffer)), key_(std::move(key)), start_(start) {
        parts_.emplace(key_, std::move(drained));
    }
    ~RestoreGuard() {
        if (parts_.empty()) {
            return;
        }
        try {
            NamedMutexGuard lock = lock_attached(buffer_->mutex);
            auto it = parts_.find(key_);
            (void)buffer_->store.insert_store(start_, std::move(it->second));
        } catch (...) {
            // A poisoned store lock: the store is lost to the trace anyway.
        }
    }
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

    const DetachedStores& parts() const {
        ensure(!parts_.empty(), "restore guard disarmed before subtree save completed");
        return parts_;
    }
    const FrameStore& drained() const { return parts().begin()->second; }
    void disarm() noexcept { parts_.clear(); }

private:
    SharedThreadFrameBuffer buffer_;
    std::string key_;
    std::uint64_t start_;
    DetachedStores parts_;
};

// "Vemo could not save a flushed subtree as trace {id}: {type}: {message};
// ..." logged once: flushing stops and the frames stay in the parent.
void report_failed_flush(TraceRecorder& recorder, const std::string& flushed_trace_id, PyObject* error) {
    std::string text = "Vemo could not save a flushed subtree as trace " + flushed_trace_id + ": ";
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(error)));
    std::string part;
    text += type_name && utf8_of(type_name.get(), part) ? part : "?";
    PyRef shown = PyRef::steal(PyObject_Str(error));
    if (shown && utf8_of(shown.get(), part) && !part.empty()) {
        text += ": " + part;
    }
    PyErr_Clear();
    text += "; its frames stay in trace " + recorder.trace_id() + " and subtree flushing is off for this recording";
    recorder.set_subtree_flush_failed();
    log_warning(text, error);
}

enum class FlushStep : std::uint8_t { flushed, stop, failed };

// One run of the thread cut out, saved and replaced by its placeholder.
FlushStep flush_run(TraceRecorder& recorder, FlushThreadState& flush, const std::string& key,
                    const SelectedRun& selected) {
    SubtreeTracker& tracker = recorder.subtree_tracker();
    const FlushRun& run = selected.run;
    HeldSaveLock save_lock(recorder.save_lock());
    // A save that ran while this thread waited took the stores the run was
    // counted in.
    if (flush.capture_identity != recorder.capture_generation() ||
        flush.registry_generation != recorder.registry_generation()) {
        return FlushStep::stop;
    }
    // A forked child records under its parent's trace id until its first
    // save gives it one of its own: nothing it flushes before then may name
    // the parent's trace as the trace it is part of.
    if (recorder.capture()->enter_post_fork_mode()) {
        return FlushStep::stop;
    }
    SharedThreadFrameBuffer buffer = flush.buffer;
    std::optional<RestoreGuard> guard;
    {
        NamedMutexGuard lock = lock_attached(buffer->mutex);
        FrameStore& store = buffer->store;
        if (run.end <= run.start || store.frame_count() < run.end) {
            // Not (or no longer) inside the store: never drained, never
            // picked again.
            tracker.clear_flush_candidate(key, selected.level);
            return FlushStep::flushed;
        }
        StorageResult<FrameStore> drained = store.drain(run.start, run.end);
        if (!drained) {
            raise_storage_error(drained.error());
            return FlushStep::failed;
        }
        guard.emplace(buffer, key, run.start, std::move(drained.value()));
    }

    const std::string flushed_trace_id = trace_id();
    const double now = timestamp();
    const std::uint64_t flushed_bytes = guard->drained().appended_bytes();
    const FrameId placeholder_id = FrameId::make();
    ByteBuffer placeholder = build_subtree_flushed_placeholder(placeholder_id.text(), run.name, flushed_trace_id,
                                                               flushed_bytes, run.count, now);

    TraceMetadataInputs metadata;
    metadata.trace_id = flushed_trace_id;
    metadata.trace_name = trace_name_for_flushed_subtree(recorder, key, guard->drained());
    metadata.current_thread_id = key;
    metadata.timestamp = now;
    metadata.root_trace_id = recorder.trace_id();
    metadata.source = recorder.source();
    metadata.config = &recorder.config();
    metadata.use_monitoring = recorder.use_monitoring();
    // The flushed frames may refer to large values published to the capture
    // they were recorded in.
    const std::vector<SharedValue> values =
        recorder.value_interning().snapshot_value_table_for_capture(*buffer->store.capture());
    ThreadTable threads;
    for (auto& [id, thread] : recorder.thread_objects()) {
        if (id == key) {
            threads.emplace(id, std::move(thread));
        }
    }
    bool saved;
    {
        // The host's database code runs on this thread: none of it is
        // recorded.
        thread_hooks::SuspendHooks suspended;
        saved = save_v3_trace_from_parts(recorder.db_path(), guard->parts(), threads, values, metadata,
                                         recorder.sqlite_busy_timeout());
    }
    if (!saved) {
        PyRef error = PyRef::steal(PyErr_GetRaisedException());
        guard.reset();  // the frames go back
        if (reaches_program(error.get())) {
            PyErr_SetRaisedException(error.release());
            return FlushStep::failed;
        }
        report_failed_flush(recorder, flushed_trace_id, error.get());
        return FlushStep::stop;
    }

    {
        NamedMutexGuard lock = lock_attached(buffer->mutex);
        if (buffer->store.frame_count() < run.start) {
            PyErr_Format(PyExc_RuntimeError, "frame buffer changed while finalizing flushed subtree %s",
                         flushed_trace_id.c_str());
            return FlushStep::failed;
        }
        StorageResult<void> inserted = buffer->store.insert_frame(run.start, placeholder.bytes());
        if (!inserted) {
            raise_storage_error(inserted.error());
            return FlushStep::failed;
        }
        guard->disarm();
    }
    flush.bytes = placeholder.size() + minus_clamped(flush.bytes, flushed_bytes);
    tracker.finish_run(key, selected.level, run, flushed_bytes, placeholder.size());
    recorder.shift_markers_after_flush(key, run.start, run.end);
    return FlushStep::flushed;
}

// Takes the thread out of the in-progress set however the flush ends.
class FlushInProgress {
public:
    FlushInProgress(SubtreeTracker& tracker, const std::string& key) : tracker_(tracker), key_(key) {}
    ~FlushInProgress() {
        try {
            tracker_.finish_flush(key_);
        } catch (...) {
            // A poisoned set: the tracker is reset with the next save.
        }
    }
    FlushInProgress(const FlushInProgress&) = delete;
    FlushInProgress& operator=(const FlushInProgress&) = delete;

private:
    SubtreeTracker& tracker_;
    const std::string& key_;
};

}  // namespace

bool maybe_flush_subtrees(TraceRecorder& recorder, FlushThreadState& flush) {
    const std::optional<std::uint64_t> threshold = recorder.flush_subtree_bytes();
    if (!threshold || flush.bytes < *threshold || recorder.subtree_flush_failed() || !flush.thread_id ||
        !flush.buffer || HeldSaveLock::held_by_this_thread()) {
        return true;
    }
    const std::string& key = *flush.thread_id;
    SubtreeTracker& tracker = recorder.subtree_tracker();
    if (!tracker.begin_flush(key)) {
        return true;
    }
    FlushInProgress in_progress(tracker, key);
    const std::uint64_t target = *threshold / 2;
    while (flush.bytes > target) {
        std::optional<SelectedRun> selected = tracker.select_flush_candidate(key);
        if (!selected) {
            break;
        }
        const FlushStep step = flush_run(recorder, flush, key, *selected);
        if (step == FlushStep::failed) {
            return false;
        }
        if (step == FlushStep::stop) {
            break;
        }
    }
    return true;
}

bool track_tracked_batch(TraceRecorder& recorder, FlushThreadState& flush, SubtreeStep step, const AppendRange& batch,
                         std::string_view co_name, const void* frame) {
    if (!recorder.flush_subtree_bytes() || !flush.precise || !flush.thread_id ||
        flush.capture_identity != recorder.capture_generation()) {
        return true;
    }
    SubtreeTracker& tracker = recorder.subtree_tracker();
    const std::string& key = *flush.thread_id;
    switch (step) {
        case SubtreeStep::opens:
            tracker.push_open_subtree(key, OpenSubtree{std::string(co_name), std::nullopt, batch.start,
                                                       minus_clamped(flush.bytes, batch.bytes_added),
                                                       reinterpret_cast<std::uintptr_t>(frame)});
            return true;
        case SubtreeStep::closes: {
            std::optional<OpenSubtree> entry = tracker.pop_open_subtree(key, reinterpret_cast<std::uintptr_t>(frame));
            if (!entry) {
                return true;
            }
            tracker.record_closed_segment(key, entry->start_index, batch.end,
                                          minus_clamped(flush.bytes, entry->bytes_at_open), entry->co_name);
            break;
        }
        case SubtreeStep::complete:
            tracker.record_closed_segment(key, batch.start, batch.end, batch.bytes_added, co_name);
            break;
    }
    if (stack_guard::values_omitted() || !stack_guard::room_to_flush()) {
        return true;
    }
    return maybe_flush_subtrees(recorder, flush);
}

}  // namespace vemo
