/*
 * Prepares a thread's flush state before its records are appended, then appends batches and counts
 * their bytes. The thread is registered lazily: its id is fetched once from the monitor's
 * current-thread function, and its frame buffer is registered again whenever the monitor's
 * registry generation changes. After a successful append, bytes are counted per capture
 * generation, so that flush checking becomes precise once enough bytes have built up.
 */
#include "monitoring/thread_append.h"

#include "recording/frame_writer.h"
#include "runtime/thread_hooks.h"

namespace vemo {

bool ensure_thread_registered(VemoMonitor& monitor, FlushThreadState& flush) {
    if (!flush.thread_id) [[unlikely]] {
        thread_hooks::SuspendHooks suspended;
        PyRef thread = PyRef::steal(PyObject_CallNoArgs(monitor.current_thread_function()));
        if (!thread) {
            return false;
        }
        std::optional<std::string> id = get_thread_id(thread.get());
        if (!id) {
            return false;
        }
        if (!monitor.remember_thread(*id, thread.get())) {
            return false;
        }
        // thread_id is set only after every step above succeeds, so a failed attempt is retried on
        // the next call.
        flush.thread_id = std::make_shared<const std::string>(std::move(*id));
    }
    // A generation mismatch means the cached buffer belongs to an older registry, so it is
    // replaced.
    if (!flush.buffer || flush.registry_generation != monitor.registry_generation()) [[unlikely]] {
        auto [generation, buffer] = monitor.register_thread_frame_buffer(*flush.thread_id);
        flush.registry_generation = generation;
        flush.buffer = std::move(buffer);
    }
    return true;
}

void account_appended_bytes(VemoMonitor& monitor, FlushThreadState& flush, std::uint64_t bytes) {
    if (!monitor.flush_subtree_bytes()) {
        return;
    }
    const std::uint64_t identity = monitor.capture_generation();
    // A new capture restarts the count: with 900 bytes counted under the old capture, the count
    // becomes just this append's bytes.
    if (flush.capture_identity != identity) {
        flush.capture_identity = identity;
        flush.bytes = 0;
        flush.precise = false;
    }
    flush.bytes += bytes;
    // Once set, precise stays true until the capture changes.
    if (flush.bytes >= monitor.flush_check_bytes()) {
        flush.precise = true;
    }
}

bool push_frame_data(VemoMonitor& monitor, FlushThreadState& flush, std::vector<ByteBuffer>& batch,
                     AppendRange& out) {
    bool ok = with_thread_store(monitor, flush, [&](FrameStore& store) {
        ensure(!store.detached(), "cannot append to a detached frame range");
        StorageResult<AppendRange> appended = store.append_many(batch);
        if (!appended) {
            raise_storage_error(appended.error());
            return false;
        }
        out = appended.value();
        return true;
    });
    // Bytes are counted only on success; `out` is not filled otherwise.
    if (ok) {
        account_appended_bytes(monitor, flush, out.bytes_added);
    }
    return ok;
}

}  // namespace vemo
