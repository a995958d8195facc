// The bookkeeping behind subtree flushing, per thread: a stack of the calls
// that are open on the thread, each with the longest run of finished calls
// directly inside it that is still in the thread's frame store (the
// candidate to be cut out and saved as a trace of its own). Plain data and
// functions; the recorder keeps one stack per thread behind its own mutex
// (subtree_flush.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace vemo {

// A run of finished calls that follow each other directly inside one call:
// frames start .. end - 1 of the thread's store.
struct FlushRun {
    std::string name;  // the first call's co_name
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;

    bool operator==(const FlushRun&) const = default;
};

// One open call of a thread.
struct OpenSubtree {
    std::string co_name;
    std::optional<FlushRun> candidate;
    std::uint64_t start_index = 0;    // the call's first frame
    std::uint64_t bytes_at_open = 0;  // the thread's byte count before it
    // The running frame (its address, only compared): a call is closed by
    // the leaving event of the frame that opened it.
    std::uintptr_t frame = 0;
};

// Bottom first; the bottom entry is the "<root>" sentinel, never popped.
using SubtreeStack = std::vector<OpenSubtree>;

inline constexpr std::string_view ROOT_SUBTREE_NAME = "<root>";

// A stack holding only the sentinel.
SubtreeStack new_subtree_stack();

// The innermost entry opened by `frame`, taken off the stack with the
// entries above it (calls whose leaving was never recorded: their runs go
// with them); nothing when no entry above the sentinel was opened by it
// (a frame entered before its thread was watched).
std::optional<OpenSubtree> pop_open_subtree(SubtreeStack& stack, std::uintptr_t frame);

// A call that finished (frames start .. end - 1, `bytes` long) inside the
// top entry: it extends the top's candidate when it follows it directly,
// and replaces it otherwise. A call of 0 bytes is ignored. An empty stack
// (no sentinel) is an internal error.
void record_closed_segment(SubtreeStack& stack, std::uint64_t start, std::uint64_t end, std::uint64_t bytes,
                           std::string_view name);

struct SelectedRun {
    std::size_t level = 0;  // the stack entry holding the run
    FlushRun run;
};

// The largest candidate of the stack, the one nearest the sentinel on a tie.
std::optional<SelectedRun> select_flush_candidate(const SubtreeStack& stack);

// Drops the candidate at `level` (it was flushed, or cannot be).
void clear_flush_candidate(SubtreeStack& stack, std::size_t level);

// The run was cut out of the store and one placeholder record of
// `placeholder_bytes` took its place (at `run.start`): entries and
// candidates that lie after the run move down by (run length - 1) frames,
// and the byte counts taken after it by the bytes that left.
void shift_after_flush(SubtreeStack& stack, const FlushRun& run, std::uint64_t flushed_bytes,
                       std::uint64_t placeholder_bytes);

// The placeholder record that stands for a flushed run in its thread's
// frames: a map of "type" = "subtree_flushed", "frame_id", "co_name",
// "flushed_trace_id", "flushed_bytes", "flushed_segment_count" and
// "timestamp", in that order.
ByteBuffer build_subtree_flushed_placeholder(std::string_view frame_id, std::string_view name,
                                             std::string_view flushed_trace_id, std::uint64_t flushed_bytes,
                                             std::uint64_t segment_count, double timestamp);

}  // namespace vemo
