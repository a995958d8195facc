/*
 * Saves a subtree of one thread's frames as a trace of its own. open_trace_point pushes a marker
 * at the index of the thread's last frame. close_trace_point pops it, copies the frames from that
 * index under the buffer's mutex, and passes them with the thread's object and its value table to
 * save_trace_point, which saves them through save_v3_trace_from_parts. drop_trace_point pops the
 * marker without saving. Registry generation checks, made under the buffer lock, skip the open or
 * the save when the registry changed in between.
 */
#include "saving/trace_points.h"

#include <utility>

#include "base/ulid.h"
#include "base/wall_clock.h"
#include "runtime/thread_hooks.h"
#include "saving/trace_persistence.h"
#include "support/gil_lock.h"
#include "support/storage_error_py.h"

namespace vemo {

bool save_trace_point(TraceRecorder& recorder, const std::string& thread_id, std::vector<ByteBuffer> records,
                      std::span<const SharedValue> values, const std::string& co_name) {
    // The frames go through a store of their own that never streams: the
    // saver copies them into the new trace's file.
    std::shared_ptr<TraceCapture> scratch = TraceCapture::for_trace(recorder.db_path(), vemo::trace_id(), 0.0);
    scratch->keep_in_memory();
    DetachedStores stores;
    // Token 0 belongs to this scratch store only, because save_v3_trace_from_parts assigns the new
    // trace's tokens from 1.
    FrameStore& store = stores.emplace(thread_id, FrameStore(scratch, 0)).first->second;
    if (StorageResult<AppendRange> appended = store.append_many(records); !appended) {
        raise_storage_error(appended.error());
        return false;
    }

    ThreadTable threads;
    // Only the entry of the saved thread goes into the thread table.
    for (auto& [key, thread] : recorder.thread_objects()) {
        if (key == thread_id) {
            threads.emplace(key, std::move(thread));
        }
    }
    TraceMetadataInputs inputs;
    inputs.trace_id = vemo::trace_id();
    inputs.trace_name = co_name;
    inputs.current_thread_id = thread_id;
    inputs.timestamp = vemo::timestamp();
    inputs.root_trace_id = recorder.trace_id();
    inputs.source = recorder.source();
    inputs.config = &recorder.config();
    inputs.use_monitoring = recorder.use_monitoring();
    // The thread hooks stay suspended for as long as the save runs.
    thread_hooks::SuspendHooks suspended;
    return save_v3_trace_from_parts(recorder.db_path(), std::move(stores), threads, values, inputs,
                                    recorder.sqlite_busy_timeout());
}

void open_trace_point(TraceRecorder& recorder, FlushThreadState& flush) {
    if (!flush.thread_id || !flush.buffer) {
        return;
    }
    // Read before taking the lock and compared again after, so a registry change while waiting for
    // the mutex skips the marker.
    const std::uint64_t generation = recorder.registry_generation();
    SharedThreadFrameBuffer buffer = flush.buffer;
    NamedMutexGuard lock = lock_attached(buffer->mutex);
    const std::uint64_t count = buffer->store.frame_count();
    if (count == 0 || flush.registry_generation != generation || recorder.registry_generation() != generation) {
        return;
    }
    // The marker points at the last frame already present; for example, with 5 frames it stores
    // index 4.
    recorder.push_marker(*flush.thread_id, MarkerKind{false, count - 1, generation});
}

void drop_trace_point(TraceRecorder& recorder, FlushThreadState& flush) {
    if (flush.thread_id) {
        // The marker is discarded and nothing is saved.
        recorder.pop_trace_point_marker(*flush.thread_id);
    }
}

bool close_trace_point(TraceRecorder& recorder, FlushThreadState& flush, const std::string& co_name) {
    // Every skipped case returns true; false always comes with a Python exception set.
    if (!flush.thread_id || !flush.buffer) {
        return true;
    }
    std::optional<MarkerKind> marker = recorder.pop_trace_point_marker(*flush.thread_id);
    if (!marker) {
        return true;
    }
    std::vector<ByteBuffer> records;
    std::shared_ptr<TraceCapture> capture;
    {
        SharedThreadFrameBuffer buffer = flush.buffer;
        NamedMutexGuard lock = lock_attached(buffer->mutex);
        // A marker from another registry generation refers to frames that no longer match, so
        // nothing is saved.
        if (recorder.registry_generation() != marker->registry_generation ||
            flush.registry_generation != marker->registry_generation) {
            return true;
        }
        const std::uint64_t count = buffer->store.frame_count();
        // No frame remains at or after the marker, so there is nothing to copy.
        if (marker->frame_index >= count) {
            return true;
        }
        StorageResult<std::vector<ByteBuffer>> copied = buffer->store.copy_range(marker->frame_index, count);
        if (!copied) {
            raise_storage_error(copied.error());
            return false;
        }
        records = std::move(copied.value());
        // The capture is read under the same lock as the copied records.
        capture = buffer->store.capture();
        // Checked again after the copy, so a registry change during the copy discards the records.
        if (recorder.registry_generation() != marker->registry_generation) {
            return true;
        }
    }
    // The copied records may refer to large values published to the
    // thread's capture; the new trace carries them too.
    std::vector<SharedValue> values;
    if (capture) {
        // The value table is taken after the buffer lock is released.
        values = recorder.value_interning().snapshot_value_table_for_capture(*capture);
    }
    return save_trace_point(recorder, *flush.thread_id, std::move(records), values, co_name);
}

}  // namespace vemo
