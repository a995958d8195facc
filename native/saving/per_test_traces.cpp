/*
 * Splits one event's batch of records at its start_test and end_test records, appends each stretch
 * to the thread's store, and saves the trace at each boundary. At a start record, the records
 * before it are appended, the trace is saved unless empty, and the markers of the threads that had
 * buffers are reset. The start record then opens the new trace. At an end record, the records
 * through it are appended, the trace is saved even when empty, and markers through the test
 * sentinel are dropped.
 */
#include "saving/per_test_traces.h"

#include <algorithm>

#include "base/ulid.h"
#include "runtime/thread_hooks.h"
#include "saving/thread_append.h"
#include "saving/trace_saving.h"
#include "storage/trace_name.h"

namespace vemo {

namespace {

// Saves the current trace and goes on under a new trace id. The host's
// Python code run by the save is not recorded.
bool save_and_switch(TraceRecorder& recorder, bool new_trace_is_root, bool skip_when_empty) {
    thread_hooks::SuspendHooks suspended;
    NextTrace next{vemo::trace_id(), new_trace_is_root};
    // Only checked for null; a null result means the save failed with an exception set.
    PyRef saved = PyRef::steal(save_recorded_trace_then(recorder, &next, skip_when_empty));
    return static_cast<bool>(saved);
}

bool start_test(TraceRecorder& recorder, bool new_trace_is_root) {
    // The thread keys are taken before the save so that the reset covers the threads that had
    // buffers when the test started.
    std::vector<std::string> threads;
    for (const auto& [thread, buffer] : recorder.frames_registry_snapshot()) {
        threads.push_back(thread);
    }
    if (!save_and_switch(recorder, new_trace_is_root, true)) {
        return false;
    }
    recorder.reset_markers_for_test(threads);
    return true;
}

bool end_test(TraceRecorder& recorder, bool new_trace_is_root) {
    if (!save_and_switch(recorder, new_trace_is_root, false)) {
        return false;
    }
    recorder.drop_markers_through_test_sentinel();
    return true;
}

}  // namespace

bool has_test_boundary(std::span<const std::string> types) noexcept {
    return std::any_of(types.begin(), types.end(),
                       [](const std::string& t) { return t == START_TEST_RECORD || t == END_TEST_RECORD; });
}

bool push_records_per_test(TraceRecorder& recorder, FlushThreadState& flush, std::vector<ByteBuffer>& batch,
                           std::span<const std::string> types, bool new_trace_is_root) {
    ensure(types.size() == batch.size(), "every record of a batch has a record type");
    // Index of the first record not yet appended. append_until moves records [appended, end) out
    // of batch and advances it, so no record is appended twice.
    std::size_t appended = 0;
    auto append_until = [&](std::size_t end) {
        if (end <= appended) {
            return true;
        }
        std::vector<ByteBuffer> part;
        part.reserve(end - appended);
        for (std::size_t i = appended; i < end; ++i) {
            part.push_back(std::move(batch[i]));
        }
        std::span<const std::string> part_types = types.subspan(appended, end - appended);
        appended = end;
        AppendRange range;
        return push_frame_data(recorder, flush, part, range, part_types);
    };
    // For types [a, start_test, b, end_test, c], record 0 is appended and a new trace starts; then
    // records 1 to 3 are appended and that trace is saved; finally record 4 is appended after the
    // loop.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (types[i] == END_TEST_RECORD) {
            if (!append_until(i + 1) || !end_test(recorder, new_trace_is_root)) {
                return false;
            }
        } else if (types[i] == START_TEST_RECORD) {
            if (!append_until(i) || !start_test(recorder, new_trace_is_root)) {
                return false;
            }
        }
    }
    const bool ok = append_until(batch.size());
    batch.clear();
    return ok;
}

}  // namespace vemo
