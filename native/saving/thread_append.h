// Appending a thread's records to its frame store: the thread's
// registration (its identifier text, computed once per slot, and its store
// for the current frames-registry generation), the store's lock, and the
// byte accounting that feeds subtree flushing.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "saving/trace_recorder.h"
#include "support/gil_lock.h"
#include "support/storage_error_py.h"

namespace vemo {

// Registers the thread (its identifier text and its store) when it is not
// registered for the current registry generation. False with an exception
// set.
bool register_thread_slot(TraceRecorder& recorder, FlushThreadState& flush);

// Arms the precise check once the thread's count reached
// `flush_check_bytes`.
void start_precise_count(TraceRecorder& recorder, FlushThreadState& flush);

// Counts `bytes` appended by this thread (restarting the count when the
// capture changed) and arms the precise check at `flush_check_bytes`.
inline void account_appended_bytes(TraceRecorder& recorder, FlushThreadState& flush, std::uint64_t bytes) {
    if (!recorder.flush_subtree_bytes()) {
        return;
    }
    const std::uint64_t identity = recorder.capture_generation();
    if (flush.capture_identity != identity) [[unlikely]] {
        flush.capture_identity = identity;
        flush.bytes = 0;
        flush.precise = false;
    }
    flush.bytes += bytes;
    if (!flush.precise && flush.bytes >= recorder.flush_check_bytes()) [[unlikely]] {
        start_precise_count(recorder, flush);
    }
}

// Locks the thread's store for the current registry generation: re-registers
// when the registry was replaced meanwhile. False with an exception set.
template <class Body>
[[gnu::always_inline]] inline bool with_thread_store(TraceRecorder& recorder, FlushThreadState& flush, Body&& body) {
    for (;;) {
        // A slot with a buffer knows its thread identifier text too (it is
        // set first, and both are cleared together).
        if (!flush.buffer || flush.registry_generation != recorder.registry_generation()) [[unlikely]] {
            if (!register_thread_slot(recorder, flush)) {
                return false;
            }
        }
        // The slot keeps the buffer alive (only this thread replaces it).
        ThreadFrameBuffer& buffer = *flush.buffer;
        lock_attached_unguarded(buffer.mutex);
        if (recorder.registry_generation() != flush.registry_generation) [[unlikely]] {
            buffer.mutex.raw().unlock();
            continue;  // the registry was replaced while we waited
        }
        // Poisoned when an internal error unwinds through the body, as a
        // NamedMutexGuard would, without its per-lock bookkeeping.
        bool result;
        try {
            result = body(buffer.store);
        } catch (...) {
            buffer.mutex.poison();
            buffer.mutex.raw().unlock();
            throw;
        }
        buffer.mutex.raw().unlock();
        return result;
    }
}

// Encodes one record straight into the thread's store (`encode(ByteBuffer&)
// -> bool`, false with a Python exception set). The range appended goes to
// `out`. False with an exception set; nothing of a failed record remains.
template <class Encode>
[[gnu::always_inline]] inline bool append_record_in_place(TraceRecorder& recorder, FlushThreadState& flush,
                                                          Encode&& encode, AppendRange& out) {
    bool ok = with_thread_store(recorder, flush, [&](FrameStore& store) __attribute__((always_inline)) {
        ensure(!store.detached(), "cannot append to a detached frame range");
        InPlaceResult result = store.append_in_place(encode);
        if (AppendRange* range = std::get_if<AppendRange>(&result)) {
            out = *range;
            return true;
        }
        if (StorageError* error = std::get_if<StorageError>(&result)) {
            flush.store_failed = store.writer_failed();
            raise_storage_error(*error);
        }
        return false;
    });
    if (ok) {
        account_appended_bytes(recorder, flush, out.bytes_added);
    }
    return ok;
}

// Appends a batch of encoded records (`batch` is left empty). With `types`
// (the record type of each record), the plugin records that can name the
// trace are observed into the store's trace-name index. False with an
// exception set.
bool push_frame_data(TraceRecorder& recorder, FlushThreadState& flush, std::vector<ByteBuffer>& batch,
                     AppendRange& out, std::span<const std::string> types = {});

}  // namespace vemo
