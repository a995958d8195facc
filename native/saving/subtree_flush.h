// Subtree flushing: keeping each thread's share of a trace bounded. Once a
// thread has buffered `flush_subtree_bytes`, the largest run of finished
// calls in its frame store is cut out, saved as a trace of its own (the
// parent's id as its root trace id) and replaced by one placeholder record
// ("subtree_flushed") naming that trace, until the thread is down to half
// the threshold.
//
// Both tracers feed it after each append of an event's records
// (`track_subtree_batch`): a call opens a subtree, a return closes the
// innermost one and offers it as a candidate, a batch of plugin records
// without a frame record is a finished piece by itself. Only batches of a
// thread that has reached `flush_check_bytes` are tracked.
//
// The flush runs on the traced thread inside its callback, with the
// interpreter lock held (released while the flushed trace is written). Lock
// order: in-progress set (released before the loop), subtree stacks
// (released after selection), save lock, the thread's frame store.
#pragma once

#include <string_view>

#include "base/event_kind.h"
#include "saving/trace_recorder.h"
#include "storage/frame_store.h"

namespace vemo {

// What an event's batch of records does to the thread's open calls.
enum class SubtreeStep : std::uint8_t {
    opens,     // a frame record entering a frame (call, resume, throw)
    closes,    // a frame record leaving a frame (return, unwind, yield)
    complete,  // plugin records alone
};

inline SubtreeStep subtree_step(EventKind kind, bool has_frame_record) noexcept {
    if (!has_frame_record) {
        return SubtreeStep::complete;
    }
    return enters_frame(kind) ? SubtreeStep::opens : SubtreeStep::closes;
}

// After the batch `batch` (its frames and bytes) was appended to the
// thread's store and counted: the subtree bookkeeping and, after a finished
// piece, the flush. Does nothing while flushing is off or the thread has not
// reached `flush_check_bytes`. `co_name` names the event's code and `frame`
// is its running frame (which pairs a call's leaving with its opening,
// however many inner leavings went unrecorded). False with
// an exception set that must reach the program; a flushed subtree that
// cannot be saved is logged once and leaves the frames where they were.
bool track_tracked_batch(TraceRecorder& recorder, FlushThreadState& flush, SubtreeStep step, const AppendRange& batch,
                         std::string_view co_name, const void* frame);

inline bool track_subtree_batch(TraceRecorder& recorder, FlushThreadState& flush, SubtreeStep step,
                                const AppendRange& batch, std::string_view co_name, const void* frame) {
    // `precise` is only ever set while flushing is on.
    return !flush.precise || track_tracked_batch(recorder, flush, step, batch, co_name, frame);
}

// The flush itself for the calling thread, when its byte count has reached
// the threshold. Same result as above.
bool maybe_flush_subtrees(TraceRecorder& recorder, FlushThreadState& flush);

}  // namespace vemo
