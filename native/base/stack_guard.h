// The per-thread stack guard: decides, per tracer event, whether the calling
// thread has C stack enough to record the event normally, to record it
// without values, or not at all, and keeps enough bookkeeping that the exit
// of a skipped frame is skipped too. Also `StackSkips`, a tracer's count of
// skipped events.
//
// Offers:
//   check_stack_with(kind, key)      the per-callback entry point
//   needs_decision(r)                whether a figure leaves the fast path
//   near_end_decision(kind, key, r)  the guard's decision for a given figure
//   values_omitted()                 read by the frame writers
//   forget_entry(key)                undo an abandoned recorded enter
//   room_to_flush(), remaining()     free-stack questions
//   StackEntries + decide()          the decision logic on plain data
//   StackSkips                       per-tracer skip count
//
// Interpreter-free: keys are frame or code addresses, nothing is
// dereferenced. Everything here touches only the calling thread's guard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_kind.h"
#include "base/initial_exec.h"

namespace vemo::stack_guard {

// Free-stack thresholds, in bytes.
inline constexpr std::size_t FAST_PATH_FLOOR = 0x88000;    // 544 KiB: at or above, no decision
inline constexpr std::size_t TRACKING_CEILING = 0x80000;   // 512 KiB: enters at or above are not tracked
inline constexpr std::size_t RESERVE = 0x40000;            // 256 KiB: enters and insides below are skipped
inline constexpr std::size_t FLUSH_FLOOR = 0x30000;        // 192 KiB: exits below lose their values
inline constexpr std::size_t SKIP_FLOOR = 0x20000;         // 128 KiB: exits below are skipped
inline constexpr std::size_t STALE_MARGIN = 0x8000;        // 32 KiB

// The figure remaining() gives when the thread's stack cannot be measured.
inline constexpr std::size_t UNMEASURED = std::numeric_limits<std::size_t>::max();

enum class StackEventKind : std::uint8_t {
    enter = 0,   // call, resume, throw
    exit = 1,    // return, yield, unwind
    inside = 2,  // an event inside a frame (instruction events)
};

// The stack event kind of a frame event.
inline constexpr StackEventKind stack_event_kind(EventKind event) noexcept {
    return enters_frame(event) ? StackEventKind::enter : StackEventKind::exit;
}

struct StackEvent {
    StackEventKind kind;
    std::uintptr_t key;
};

enum class StackDecision : std::uint8_t {
    record = 0,
    omit_values = 1,  // record, with values_omitted() true for the callback
    skip = 2,         // do nothing; count it in the tracer's StackSkips
};

struct StackEntry {
    std::uintptr_t key;
    std::size_t remaining;  // free stack when the entry was pushed
};

// Frames the guard tracks, innermost last. Entries below `kept` belong to
// recorded frames, those at or above it to skipped ones.
struct StackEntries {
    std::vector<StackEntry> list;
    std::size_t kept = 0;

    bool inside_skipped_frame() const noexcept { return list.size() > kept; }
};

// The decision for one event with `remaining` bytes of free stack; updates
// `entries`. Pure: no thread state involved.
StackDecision decide(StackEntries& entries, StackEventKind kind, std::uintptr_t key, std::size_t remaining);

// The value of the thread's omitting-values flag to put back after a
// callback that changed it.
struct OmittingValues {
    bool value;
    void restore() const noexcept;
};

struct StackCheck {
    StackEvent event;
    StackDecision decision;
    std::optional<OmittingValues> restore;  // present when the flag was changed
};

// Puts the omitting-values flag back when the scope ends, if the check
// changed it.
class RestoreOmittingValues {
public:
    explicit RestoreOmittingValues(std::optional<OmittingValues> saved) noexcept : saved_(saved) {}
    ~RestoreOmittingValues() {
        if (saved_) {
            saved_->restore();
        }
    }
    RestoreOmittingValues(const RestoreOmittingValues&) = delete;
    RestoreOmittingValues& operator=(const RestoreOmittingValues&) = delete;

private:
    std::optional<OmittingValues> saved_;
};

// The free-stack figure for the address `here` on a stack whose lowest
// usable address is `limit` (0 = not measured is not accepted here).
inline std::size_t remaining_at(std::uintptr_t here, std::uintptr_t limit) noexcept {
    if (limit == std::numeric_limits<std::uintptr_t>::max()) {
        return UNMEASURED;
    }
    return here > limit ? here - limit : 0;
}

// The lowest usable address of the calling thread's stack from its thread
// attributes; never 0; all ones when it cannot be found.
std::uintptr_t os_stack_limit() noexcept;

namespace detail {

// What the per-callback check reads: trivially destructible, so it stays
// readable while the thread's other storage is torn down.
struct FastState {
    std::uintptr_t stack_limit = 0;  // 0 = not measured yet, all ones = cannot be measured
    bool omitting_values = false;
    bool slow = false;       // entries tracked, values omitted, or storage destroyed
    bool destroyed = false;  // the entries are gone
    bool in_use = false;
};

extern constinit VEMO_INITIAL_EXEC thread_local FastState FAST;

[[gnu::noinline]] std::uintptr_t measure_stack_limit() noexcept;

}  // namespace detail

// The calling thread's free stack in bytes: 0 when below the measured
// limit, UNMEASURED when the limit cannot be measured. The limit is
// measured on the thread's first call. Inlined: every callback asks.
[[gnu::always_inline]] inline std::size_t remaining() noexcept {
    std::uintptr_t limit = detail::FAST.stack_limit;
    if (limit == 0) [[unlikely]] {
        limit = detail::measure_stack_limit();
    }
    return remaining_at(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), limit);
}

// The per-callback check: with plenty of stack, nothing tracked and values
// not being omitted, records without deciding; otherwise runs
// near_end_decision and sets or clears the omitting-values flag to match
// the decision (handing back the old value to restore). On skip the caller
// notes the skip in its StackSkips and does nothing else. Using the guard
// after the thread's storage was destroyed is an internal error.
StackCheck check_stack_with(StackEventKind kind, std::uintptr_t key);

// The same with a free-stack figure the caller measured (for tracers that
// choose the key from the figure; see needs_decision).
StackCheck check_stack_with(StackEventKind kind, std::uintptr_t key, std::size_t remaining);

// Whether an event at this free-stack figure goes through the guard's
// decision at all (false: it is recorded without one).
inline bool needs_decision(std::size_t remaining) noexcept {
    return remaining < FAST_PATH_FLOOR || detail::FAST.slow;
}

// Runs decide() on the calling thread's guard.
StackDecision near_end_decision(StackEventKind kind, std::uintptr_t key, std::size_t remaining);

// Whether exit events of this thread are being written without values.
bool values_omitted() noexcept;

// Removes the innermost entry when it is a recorded one with this key: for
// an event the guard counted as recorded that the tracer then abandoned.
void forget_entry(std::uintptr_t key);

// Whether there is stack enough to flush a subtree (at least 192 KiB, or
// the limit cannot be measured).
bool room_to_flush() noexcept;

// The calling thread's guard entries, for inspection.
const StackEntries& thread_entries();

// A tracer's count of events skipped for lack of stack, shared by its
// threads.
class StackSkips {
public:
    // Counts one skip and remembers the free stack at it.
    void note() noexcept;
    // The count since the last take, resetting it to 0.
    std::uint64_t take() noexcept { return count_.exchange(0, std::memory_order_acq_rel); }
    // The free stack measured at the most recent skip.
    std::size_t last_remaining() const noexcept { return last_remaining_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::size_t> last_remaining_{0};
};

// The warning for a trace in which nothing was recorded because `count`
// events were skipped, the last with `last_remaining` bytes left.
std::string nothing_recorded_message(std::string_view trace_id, std::uint64_t count, std::size_t last_remaining);

}  // namespace vemo::stack_guard
