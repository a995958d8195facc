/*
 * Registers the calling thread with the recorder, arms the precise byte check, and appends batches
 * of records to the thread's frame store. The identifier text is computed once and kept in the
 * slot. The store is fetched again whenever the registry generation changes. push_frame_data
 * appends under the store lock and counts the bytes only after that lock is released.
 */
#include "saving/thread_append.h"

#include "recording/frame_writer.h"
#include "runtime/thread_hooks.h"
#include "storage/trace_name.h"

#include <algorithm>

namespace vemo {

namespace {

// The calling thread's id text, remembered with its thread object. A thread
// that threading does not know is not given one: threading.current_thread()
// would make it a _DummyThread, which stays in threading's tables (3.12)
// where the program would never have had one.
std::optional<std::string> register_current_thread(TraceRecorder& recorder) {
    // Hooks stay suspended for the whole function, covering every Python call made below.
    thread_hooks::SuspendHooks suspended;
    PyRef active = PyRef::steal(PyObject_GetAttrString(recorder.threading_module(), "_active"));
    // A missing _active attribute is not an error here; the code falls back to calling
    // current_thread().
    if (!active) {
        PyErr_Clear();
    }
    PyObject* known = nullptr;
    if (active && PyDict_Check(active.get())) {
        PyRef ident = PyRef::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        // PyDict_GetItemRef hands back a new reference in known, or null when absent, and it is
        // stolen into a PyRef below; a lookup error returns with its exception set.
        if (!ident || PyDict_GetItemRef(active.get(), ident.get(), &known) < 0) {
            return std::nullopt;
        }
        // A thread absent from _active is recorded as a daemon foreign thread, keyed by its native
        // id, without creating a Python thread object.
        if (known == nullptr) {
            ThreadSnapshot snapshot;
            snapshot.ident = PyThread_get_thread_ident();
            snapshot.native_id = PyThread_get_thread_native_id();
            snapshot.daemon = true;
            std::string id = "native_" + std::to_string(*snapshot.native_id);
            recorder.remember_foreign_thread(id, std::move(snapshot));
            return id;
        }
    }
    PyRef thread = known != nullptr ? PyRef::steal(known)
                                    : PyRef::steal(PyObject_CallNoArgs(recorder.current_thread_function()));
    if (!thread) {
        return std::nullopt;
    }
    std::optional<std::string> id = get_thread_id(thread.get());
    // The id is returned only once the recorder has accepted the thread object.
    if (!id || !recorder.remember_thread(*id, thread.get())) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

bool register_thread_slot(TraceRecorder& recorder, FlushThreadState& flush) {
    if (!flush.thread_id) {
        std::optional<std::string> id = register_current_thread(recorder);
        if (!id) {
            return false;
        }
        // Set before the buffer is registered, so a slot holding a buffer also holds its id.
        flush.thread_id = std::make_shared<const std::string>(std::move(*id));
    }
    if (!flush.buffer || flush.registry_generation != recorder.registry_generation()) {
        auto [generation, buffer] = recorder.register_thread_frame_buffer(*flush.thread_id);
        flush.registry_generation = generation;
        flush.buffer = std::move(buffer);
    }
    return true;
}

void start_precise_count(TraceRecorder& recorder, FlushThreadState& flush) {
    // Set before the forget, which is skipped for a slot that has no id yet.
    flush.precise = true;
    // Watching starts with no open calls of an earlier count (a thread that
    // had the same identifier text before this one).
    if (flush.thread_id) {
        recorder.subtree_tracker().forget_thread(*flush.thread_id);
    }
}

bool push_frame_data(TraceRecorder& recorder, FlushThreadState& flush, std::vector<ByteBuffer>& batch,
                     AppendRange& out, std::span<const std::string> types) {
    // Name observations are gathered only when some record type can name the trace.
    const bool observe = std::any_of(types.begin(), types.end(), [](const std::string& t) { return names_traces(t); });
    bool ok = with_thread_store(recorder, flush, [&](FrameStore& store) {
        ensure(!store.detached(), "cannot append to a detached frame range");
        std::optional<TraceNameIndex> observations;
        if (observe && store.name_index()) {
            // Collected before the append, from the frame count at which the batch will start.
            // They are merged only after the append succeeds, so a failed append leaves the index
            // untouched.
            observations = collect_name_observations(batch, types, store.frame_count());
        }
        StorageResult<AppendRange> appended = store.append_many(batch);
        if (!appended) {
            // Remembers whether the store's writer failed, then turns the storage error into a
            // Python exception.
            flush.store_failed = store.writer_failed();
            raise_storage_error(appended.error());
            return false;
        }
        if (observe) {
            TraceNameIndex::merge(store.name_index(), std::move(observations));
        }
        out = appended.value();
        return true;
    });
    if (ok) {
        // Counted outside the store lock and only after a successful append; this may arm the
        // precise check.
        account_appended_bytes(recorder, flush, out.bytes_added);
    }
    return ok;
}

}  // namespace vemo
