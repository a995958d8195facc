#include "saving/trace_saving.h"

#include <mutex>
#include <utility>

#include "base/ulid.h"
#include "diagnostics/error_reporting.h"
#include "saving/held_fork_lock.h"
#include "saving/trace_persistence.h"
#include "storage/fork_aware_mutex.h"
#include "storage/trace_name.h"
#include "support/gil_lock.h"
#include "support/storage_error_py.h"

namespace vemo {
namespace {

// "Failed to save trace {trace_id} to file: {type name}: {str(error)}"
// (": <exception str() failed>" after the type name when str() fails).
std::string save_failure_message(const std::string& trace_id, PyObject* error) {
    std::string message = "Failed to save trace " + trace_id + " to file: ";
    std::string text;
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(error)));
    message += type_name && utf8_of(type_name.get(), text) ? text : "?";
    PyRef shown = PyRef::steal(PyObject_Str(error));
    if (shown && utf8_of(shown.get(), text)) {
        message += ": " + text;
    } else {
        message += ": <exception str() failed>";
    }
    PyErr_Clear();
    return message;
}

bool nothing_recorded(const TraceInputs& inputs) {
    for (const auto& [key, buffer] : inputs.stores) {
        NamedMutexGuard guard = lock_attached(buffer->mutex);
        if (buffer->store.frame_count() != 0) {
            return false;
        }
    }
    return true;
}

// The stores' buffers, all locked, in key order (the order the registry
// keeps). Recording threads only ever hold their own buffer's lock.
class LockedStores {
public:
    explicit LockedStores(const ThreadFrameBuffers& stores) {
        guards_.reserve(stores.size());
        frames_.reserve(stores.size());
        for (const auto& [key, buffer] : stores) {
            guards_.push_back(lock_plain(buffer->mutex));
            frames_.push_back(ThreadFrames{key, &buffer->store});
        }
    }
    std::span<const ThreadFrames> frames() const noexcept { return frames_; }

private:
    std::vector<NamedMutexGuard> guards_;
    std::vector<ThreadFrames> frames_;
};

// Without the interpreter lock: the layout of every store, then the end of
// the capture's file, which is moved to its final name.
std::optional<StorageError> finish_streaming(const TraceInputs& inputs, PreparedTrace prepared) {
    std::vector<ThreadLayout> layouts;
    layouts.reserve(inputs.stores.size());
    for (const auto& [key, buffer] : inputs.stores) {
        NamedMutexGuard guard = lock_plain(buffer->mutex);
        StorageResult<ThreadLayout> layout = buffer->store.layout();
        if (!layout) {
            return std::move(layout).error();
        }
        layouts.push_back(std::move(layout.value()));
    }
    StorageResult<void> finished =
        inputs.capture->finish(std::move(prepared.threads), std::move(prepared.metadata), std::move(layouts));
    if (!finished) {
        return std::move(finished).error();
    }
    return std::nullopt;
}

// The shared values the taken stores refer to. A thread that was encoding
// a record into one of them when they were taken publishes its values
// before it lets go of its store, and a thread that waited for a store
// finds the registry replaced once it has it and moves on to a new store:
// so after each store was locked once, the old capture's published ids are
// final.
std::vector<SharedValue> take_shared_values(TraceRecorder& recorder, TraceInputs& inputs) {
    for (const auto& [key, buffer] : inputs.stores) {
        NamedMutexGuard barrier = lock_attached(buffer->mutex);
    }
    inputs.value_ids = inputs.capture->published_value_ids();
    return recorder.value_interning().snapshot_ids(inputs.value_ids);
}

// Without the interpreter lock: the whole container in memory.
StorageResult<ByteBuffer> build_in_memory(const TraceInputs& inputs, const ThreadTokens& tokens,
                                          const PreparedTrace& prepared, std::span<const SharedValue> values) {
    LockedStores locked(inputs.stores);
    return build_container_bytes(inputs.trace_id, inputs.timestamp, locked.frames(), tokens, values,
                                 prepared.threads, prepared.metadata.bytes());
}

// The thread and metadata records of the taken inputs (after the
// nothing-recorded warning).
std::optional<PreparedTrace> prepare(TraceRecorder& recorder, const TraceInputs& inputs, const ThreadTokens& tokens) {
    warn_if_nothing_recorded(recorder.stack_skips(), inputs.trace_id, nothing_recorded(inputs));
    TraceMetadataInputs metadata;
    metadata.trace_id = inputs.trace_id;
    metadata.trace_name = trace_name_for_full_capture(recorder, inputs);
    metadata.current_thread_id = recorder.creating_thread_id();
    metadata.timestamp = inputs.timestamp;
    metadata.root_trace_id = inputs.root_trace_id;
    metadata.source = recorder.source();
    metadata.config = &recorder.config();
    metadata.use_monitoring = recorder.use_monitoring();
    // Thread records for the threads whose frames are in this trace; a
    // thread that recorded only into earlier traces has no store here.
    ThreadTable threads;
    for (const auto& [key, thread] : inputs.threads) {
        if (tokens.contains(key)) {
            threads.emplace(key, thread.clone());
        }
    }
    return prepare_v3_trace_from_parts(metadata, threads, tokens);
}

// Lets go of the taken stores and the old capture without the interpreter
// lock: a capture whose writer is still running is stopped and its
// temporary file removed, which may wait for the writer.
void release_stores(TraceInputs& inputs) {
    GilReleased released;
    if (inputs.capture) {
        inputs.capture->keep_in_memory();
    }
    inputs.stores.clear();
    inputs.capture.reset();
}

bool write_trace(TraceRecorder& recorder, TraceInputs& inputs) {
    ThreadTokens tokens = snapshot_thread_tokens(inputs);
    std::optional<PreparedTrace> prepared = prepare(recorder, inputs, tokens);
    if (!prepared) {
        return false;
    }
    if (!inputs.capture->keeps_in_memory()) {
        std::optional<StorageError> failure;
        {
            GilReleased released;
            failure = finish_streaming(inputs, std::move(*prepared));
        }
        if (failure) {
            raise_storage_error(*failure);
            return false;
        }
        return save_trace_metadata(recorder.db_path(), inputs.trace_id, recorder.sqlite_busy_timeout(), true);
    }
    std::vector<SharedValue> values = take_shared_values(recorder, inputs);
    std::optional<StorageResult<ByteBuffer>> built;
    {
        GilReleased released;
        built.emplace(build_in_memory(inputs, tokens, *prepared, values));
    }
    if (!*built) {
        raise_storage_error(built->error());
        return false;
    }
    return save_v3_container_bytes(recorder.db_path(), inputs.trace_id, built->value().bytes(),
                                   recorder.sqlite_busy_timeout());
}

}  // namespace

TraceInputs take_trace_inputs(TraceRecorder& recorder, const NextTrace* next_trace) {
    HeldForkLock trace_lock(recorder.trace_lock());
    TraceInputs inputs;
    inputs.trace_id = recorder.trace_id();
    inputs.root_trace_id = recorder.root_trace_id();
    inputs.timestamp = recorder.timestamp();
    inputs.stores = recorder.replace_frames_registry();

    // A capture made before a fork belongs to the parent's trace: the child
    // keeps its frames in memory and saves them under a trace id of its own.
    std::shared_ptr<TraceCapture> current = recorder.capture();
    const bool foreign = current->enter_post_fork_mode();
    if (foreign) {
        std::string fresh = vemo::trace_id();
        recorder.set_trace_id(fresh);
        recorder.set_root_trace_id(fresh);
        inputs.trace_id = fresh;
        inputs.root_trace_id = std::move(fresh);
    }
    std::string next_id = inputs.trace_id;
    if (next_trace != nullptr) {
        // Per-test traces: what follows is recorded under a trace id of its
        // own.
        next_id = next_trace->trace_id;
        recorder.set_trace_id(next_id);
        if (next_trace->as_root) {
            recorder.set_root_trace_id(next_id);
        }
    }
    std::shared_ptr<TraceCapture> next = TraceCapture::for_trace(recorder.db_path(), next_id, inputs.timestamp);
    if (foreign || current->keeps_in_memory()) {
        next->keep_in_memory();
    }
    inputs.capture = recorder.replace_capture(std::move(next));
    recorder.reset_subtree_tracking();
    inputs.value_ids = inputs.capture->published_value_ids();
    for (auto& [key, thread] : recorder.thread_objects()) {
        inputs.threads.emplace(key, std::move(thread));
    }
    return inputs;
}

std::optional<std::string> trace_name_for_full_capture(TraceRecorder& recorder, const TraceInputs& inputs) {
    if (std::optional<std::string> current = recorder.current_name()) {
        return current;
    }
    std::optional<std::string> name;
    auto owner = inputs.stores.find(recorder.creating_thread_id());
    if (owner != inputs.stores.end()) {
        NamedMutexGuard guard = lock_attached(owner->second->mutex);
        FrameStore& store = owner->second->store;
        const std::uint64_t count = store.frame_count();
        if (const std::optional<TraceNameIndex>& index = store.name_index()) {
            name = name_from_index(*index, count);
        } else {
            name = name_from_frames(store, count);
        }
    }
    recorder.set_current_name(name);
    return name;
}

std::optional<std::string> trace_name_for_flushed_subtree(TraceRecorder&, const std::string&, const FrameStore& frames) {
    return name_from_frames(frames, frames.frame_count());
}

ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs) {
    ThreadTokens tokens;
    for (const auto& [key, buffer] : inputs.stores) {
        NamedMutexGuard guard = lock_attached(buffer->mutex);
        tokens.emplace(key, buffer->store.token());
    }
    return tokens;
}

PyObject* save_recorded_trace(TraceRecorder& recorder) {
    // With one trace per test, what follows the last test often holds
    // nothing; no empty trace is left for it.
    return save_recorded_trace_then(recorder, nullptr, recorder.one_trace_per_test());
}

PyObject* save_recorded_trace_then(TraceRecorder& recorder, const NextTrace* next_trace, bool skip_when_empty) {
    if (recorder.panicked()) {
        Py_RETURN_NONE;
    }
    HeldSaveLock save_lock(recorder.save_lock());
    TraceInputs inputs = take_trace_inputs(recorder, next_trace);
    if (skip_when_empty && nothing_recorded(inputs)) {
        if (next_trace != nullptr) {
            recorder.set_current_name(recorder.name());
        }
        release_stores(inputs);
        Py_RETURN_NONE;
    }
    const bool saved = write_trace(recorder, inputs);
    PyObject* error = saved ? nullptr : PyErr_GetRaisedException();
    if (next_trace != nullptr) {
        // The name resolved for the saved trace is not the next one's.
        recorder.set_current_name(recorder.name());
    }
    release_stores(inputs);
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    PyRef raised = PyRef::steal(error);
    if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) {
        PyErr_SetRaisedException(raised.release());
        return nullptr;
    }
    // The program goes on; the trace file is what is lost.
    log_warning(save_failure_message(inputs.trace_id, error), nullptr);
    Py_RETURN_NONE;
}

PyObject* build_recorded_trace(TraceRecorder& recorder) {
    if (recorder.panicked()) {
        return stopped_after_panic_error();
    }
    // Like save(): a subtree flush in progress finishes before the stores
    // are taken, so its frames are neither missing nor doubled.
    HeldSaveLock save_lock(recorder.save_lock());
    TraceInputs inputs = take_trace_inputs(recorder);
    ThreadTokens tokens = snapshot_thread_tokens(inputs);
    std::optional<PreparedTrace> prepared = prepare(recorder, inputs, tokens);
    if (!prepared) {
        PyRef error = PyRef::steal(PyErr_GetRaisedException());
        release_stores(inputs);
        PyErr_SetRaisedException(error.release());
        return nullptr;
    }
    std::vector<SharedValue> values = take_shared_values(recorder, inputs);
    std::optional<StorageResult<ByteBuffer>> built;
    {
        GilReleased released;
        built.emplace(build_in_memory(inputs, tokens, *prepared, values));
    }
    release_stores(inputs);
    if (!*built) {
        return raise_storage_error(built->error());
    }
    const ByteBuffer& bytes = built->value();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace vemo
