/*
 * Keeps, per thread, a stack of open calls, each with the run of adjacent finished calls inside it
 * that could be flushed. Finished calls fold into the top entry's candidate.
 * select_flush_candidate picks the largest run. After the run is cut out, shift_after_flush
 * renumbers whatever lies after it. The placeholder builder encodes the msgpack record that
 * replaces the run.
 */
#include "saving/subtree_stack.h"

#include "base/internal_error.h"
#include "base/msgpack_write.h"

namespace vemo {
namespace {

// Subtraction floored at 0, so a shift larger than the value cannot wrap around.
std::uint64_t minus_clamped(std::uint64_t value, std::uint64_t amount) noexcept {
    return value > amount ? value - amount : 0;
}

// value + (new_total - old_total), at least 0.
std::uint64_t rebased(std::uint64_t value, std::uint64_t old_total, std::uint64_t new_total) noexcept {
    // Branches on the sign of the change so neither subtraction wraps: with value 1000, old_total
    // 600 and new_total 80, the value drops by 520 to 480.
    return new_total >= old_total ? value + (new_total - old_total) : minus_clamped(value, old_total - new_total);
}

}  // namespace

SubtreeStack new_subtree_stack() {
    SubtreeStack stack;
    // The sentinel has no frame and starts at frame 0 with 0 bytes; it collects finished calls
    // that have no recorded enclosing call.
    stack.push_back(OpenSubtree{std::string(ROOT_SUBTREE_NAME), std::nullopt, 0, 0, 0});
    return stack;
}

std::optional<OpenSubtree> pop_open_subtree(SubtreeStack& stack, std::uintptr_t frame) {
    // Searches from the top down and stops above level 0, so the sentinel is never matched or
    // removed; resize drops the match and every entry above it.
    for (std::size_t level = stack.size(); level-- > 1;) {
        if (stack[level].frame == frame) {
            OpenSubtree entry = std::move(stack[level]);
            stack.resize(level);
            return entry;
        }
    }
    return std::nullopt;
}

void record_closed_segment(SubtreeStack& stack, std::uint64_t start, std::uint64_t end, std::uint64_t bytes,
                           std::string_view name) {
    ensure(!stack.empty(), "root sentinel missing");
    if (bytes == 0) {
        return;
    }
    std::optional<FlushRun>& candidate = stack.back().candidate;
    // Only a call starting exactly where the candidate ends joins it: candidate 3..7 and a call
    // 7..9 give 3..9 with count 2, keeping the first call's name.
    if (candidate && candidate->end == start) {
        candidate->end = end;
        candidate->bytes += bytes;
        candidate->count += 1;
        return;
    }
    candidate = FlushRun{std::string(name), start, end, bytes, 1};
}

std::optional<SelectedRun> select_flush_candidate(const SubtreeStack& stack) {
    std::optional<SelectedRun> best;
    for (std::size_t level = 0; level < stack.size(); ++level) {
        const std::optional<FlushRun>& candidate = stack[level].candidate;
        // Strict comparison keeps the lowest-level candidate on a tie.
        if (candidate && (!best || candidate->bytes > best->run.bytes)) {
            best = SelectedRun{level, *candidate};
        }
    }
    return best;
}

void clear_flush_candidate(SubtreeStack& stack, std::size_t level) {
    if (level < stack.size()) {
        stack[level].candidate.reset();
    }
}

void shift_after_flush(SubtreeStack& stack, const FlushRun& run, std::uint64_t flushed_bytes,
                       std::uint64_t placeholder_bytes) {
    // The run's frames became one.
    const std::uint64_t removed_frames = run.end - run.start - 1;
    for (OpenSubtree& entry : stack) {
        // Only what starts at or after the run's end moves; entries opened before the run keep
        // their start and byte count.
        if (entry.start_index >= run.end) {
            entry.start_index = minus_clamped(entry.start_index, removed_frames);
            entry.bytes_at_open = rebased(entry.bytes_at_open, flushed_bytes, placeholder_bytes);
        }
        if (entry.candidate && entry.candidate->start >= run.end) {
            entry.candidate->start = minus_clamped(entry.candidate->start, removed_frames);
            entry.candidate->end = minus_clamped(entry.candidate->end, removed_frames);
        }
    }
}

ByteBuffer build_subtree_flushed_placeholder(std::string_view frame_id, std::string_view name,
                                             std::string_view flushed_trace_id, std::uint64_t flushed_bytes,
                                             std::uint64_t segment_count, double timestamp) {
    ByteBuffer out;
    // The header count must match the seven key/value pairs written below.
    msgpack::write_map_header(out, 7);
    msgpack::write_str(out, "type");
    msgpack::write_str(out, "subtree_flushed");
    msgpack::write_str(out, "frame_id");
    msgpack::write_str(out, frame_id);
    msgpack::write_str(out, "co_name");
    msgpack::write_str(out, name);
    msgpack::write_str(out, "flushed_trace_id");
    msgpack::write_str(out, flushed_trace_id);
    msgpack::write_str(out, "flushed_bytes");
    msgpack::write_uint(out, flushed_bytes);
    msgpack::write_str(out, "flushed_segment_count");
    msgpack::write_uint(out, segment_count);
    msgpack::write_str(out, "timestamp");
    msgpack::write_float64(out, timestamp);
    return out;
}

}  // namespace vemo
