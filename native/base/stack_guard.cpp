/*
 * Decides, per thread, how to treat each event that happens close to the end of the C stack:
 * record it, skip it, or record it without values. check_stack_with takes a cheap path when
 * needs_decision finds enough room. Otherwise near_end_decision runs decide on the thread's entry
 * list, guarded against re-entry, and the result may switch the thread-local omitting_values flag
 * and hand back its old value for a later restore. refresh_slow recomputes FAST.slow after each
 * change, which lets forget_entry return at once when nothing is tracked.
 */
#include "base/stack_guard.h"

#include <pthread.h>

#include <algorithm>

#include "base/initial_exec.h"
#include "base/internal_error.h"

namespace vemo::stack_guard {

namespace {

// Returned whenever the stack bounds cannot be read or do not contain the current frame.
constexpr std::uintptr_t LIMIT_UNKNOWN = std::numeric_limits<std::uintptr_t>::max();

using detail::FAST;

// Owns the thread's entry list. Its destructor marks FAST as destroyed and slow, so later calls on
// this thread go through ensure_alive instead of using the destroyed list.
struct GuardStorage {
    StackEntries entries;
    ~GuardStorage() {
        FAST.destroyed = true;
        FAST.slow = true;
    }
};

thread_local GuardStorage STORAGE;

void refresh_slow() noexcept {
    // After destruction `slow` stays true, so forget_entry reaches ensure_alive and fails instead
    // of returning early.
    if (FAST.destroyed) {
        FAST.slow = true;
        return;
    }
    FAST.slow = FAST.omitting_values || !STORAGE.entries.list.empty();
}

void ensure_alive() {
    if (FAST.destroyed) [[unlikely]] {
        fail_internal("stack guard used after its thread's storage was destroyed");
    }
}

StackDecision exit_thresholds(std::size_t remaining) noexcept {
    // The thresholds are tested in this order, so an exit below SKIP_FLOOR is skipped even though
    // it is also below FLUSH_FLOOR.
    if (remaining < SKIP_FLOOR) {
        return StackDecision::skip;
    }
    if (remaining < FLUSH_FLOOR) {
        return StackDecision::omit_values;
    }
    return StackDecision::record;
}

}  // namespace

// Keeps entered frames as (key, remaining) pairs on a stack. Entries at index `kept` and above
// were pushed by skipped enters, which is how an exit learns whether its enter was skipped.
StackDecision decide(StackEntries& entries, StackEventKind kind, std::uintptr_t key, std::size_t remaining) {
    auto& list = entries.list;
    // Entries pushed with much less room than there is now belong to frames
    // that were left without an exit the guard saw.
    while (!list.empty()) {
        std::size_t then = list.back().remaining;
        // then + STALE_MARGIN is capped at UNMEASURED so the sum cannot overflow. An entry is
        // dropped only when the stack now has more than STALE_MARGIN bytes beyond the room it had
        // at entry.
        std::size_t with_margin = then > UNMEASURED - STALE_MARGIN ? UNMEASURED : then + STALE_MARGIN;
        if (with_margin >= remaining) {
            break;
        }
        list.pop_back();
    }
    // Popping can leave `kept` above the list size, so it is clamped.
    entries.kept = std::min(entries.kept, list.size());

    switch (kind) {
        case StackEventKind::enter:
            // A skipped enter is still pushed, so its exit can be matched and skipped too.
            if (remaining < RESERVE || entries.inside_skipped_frame()) {
                list.push_back({key, remaining});
                return StackDecision::skip;
            }
            // With at least TRACKING_CEILING left, the frame is recorded without an entry. Its
            // exit then finds no key and is graded by exit_thresholds.
            if (remaining >= TRACKING_CEILING) {
                return StackDecision::record;
            }
            list.push_back({key, remaining});
            entries.kept = list.size();
            return StackDecision::record;
        case StackEventKind::exit: {
            // Searches from the top for the innermost entry with this key. It drops that entry
            // along with every entry above it, since those frames were left without a seen exit.
            for (std::size_t i = list.size(); i-- > 0;) {
                if (list[i].key == key) {
                    std::size_t old_kept = entries.kept;
                    list.resize(i);
                    entries.kept = std::min(i, old_kept);
                    // An index at or above `kept` means the enter was skipped, so the exit is
                    // skipped to match.
                    if (i >= old_kept) {
                        return StackDecision::skip;
                    }
                    return exit_thresholds(remaining);
                }
            }
            if (entries.inside_skipped_frame()) {
                return StackDecision::skip;
            }
            return exit_thresholds(remaining);
        }
        case StackEventKind::inside:
            if (entries.inside_skipped_frame() || remaining < RESERVE) {
                return StackDecision::skip;
            }
            return StackDecision::record;
    }
    // Reached only with a value outside the enumerators.
    fail_internal("unknown stack event kind");
}

void OmittingValues::restore() const noexcept {
    FAST.omitting_values = value;
    refresh_slow();
}

// Reports the lowest address of the thread's stack, as given by the GNU pthread_getattr_np, after
// checking that the current frame lies inside it.
std::uintptr_t os_stack_limit() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return LIMIT_UNKNOWN;
    }
    void* low = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size == 0) {
        return LIMIT_UNKNOWN;
    }
    auto base = reinterpret_cast<std::uintptr_t>(low);
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A caller running on a stack of its own making (outside the one the
    // thread attributes describe) cannot be measured this way.
    if (here < base || here - base > size) {
        return LIMIT_UNKNOWN;
    }
    // A base of 0 is reported as 1, so the result is never 0.
    return base == 0 ? 1 : base;
}

namespace detail {

// constinit, so it needs no runtime initialization, and ~GuardStorage can still write to it.
constinit VEMO_INITIAL_EXEC thread_local FastState FAST;

std::uintptr_t measure_stack_limit() noexcept {
    const std::uintptr_t limit = os_stack_limit();
    // The limit is stored even when it is LIMIT_UNKNOWN.
    FAST.stack_limit = limit;
    return limit;
}

}  // namespace detail

StackDecision near_end_decision(StackEventKind kind, std::uintptr_t key, std::size_t remaining) {
    ensure_alive();
    // in_use blocks re-entry while decide works on STORAGE. It is cleared both on return and when
    // decide throws, but `slow` is refreshed only on success.
    if (FAST.in_use) [[unlikely]] {
        fail_internal("stack guard re-entered while in use");
    }
    FAST.in_use = true;
    StackDecision decision;
    try {
        decision = decide(STORAGE.entries, kind, key, remaining);
    } catch (...) {
        FAST.in_use = false;
        throw;
    }
    FAST.in_use = false;
    refresh_slow();
    return decision;
}

StackCheck check_stack_with(StackEventKind kind, std::uintptr_t key, std::size_t remaining) {
    StackEvent event{kind, key};
    // With enough room, as judged by needs_decision, no thread state is touched.
    if (!needs_decision(remaining)) [[likely]] {
        return {event, StackDecision::record, std::nullopt};
    }
    // omit_values turns the flag on and returns its old value for OmittingValues::restore. A
    // record while omitting turns the flag off and returns true, so restore turns it back on.
    StackDecision decision = near_end_decision(kind, key, remaining);
    switch (decision) {
        case StackDecision::skip:
            return {event, decision, std::nullopt};
        case StackDecision::omit_values: {
            OmittingValues saved{FAST.omitting_values};
            FAST.omitting_values = true;
            refresh_slow();
            return {event, decision, saved};
        }
        case StackDecision::record:
            if (FAST.omitting_values) {
                FAST.omitting_values = false;
                refresh_slow();
                return {event, decision, OmittingValues{true}};
            }
            return {event, decision, std::nullopt};
    }
    fail_internal("unknown stack decision");
}

StackCheck check_stack_with(StackEventKind kind, std::uintptr_t key) {
    return check_stack_with(kind, key, remaining());
}

bool values_omitted() noexcept { return FAST.omitting_values; }

void forget_entry(std::uintptr_t key) {
    // With `slow` false, no entries exist and values are not being omitted, so there is nothing to
    // drop.
    if (!FAST.slow) {
        return;  // nothing tracked
    }
    ensure_alive();
    StackEntries& entries = STORAGE.entries;
    if (entries.list.empty()) {
        return;
    }
    std::size_t last = entries.list.size() - 1;
    // Drops the top entry only if it matches `key` and was recorded (index below `kept`). Any
    // other entry is left for decide's stale pass.
    if (last < entries.kept && entries.list[last].key == key) {
        entries.list.pop_back();
        entries.kept = last;
        refresh_slow();
    }
}

bool room_to_flush() noexcept {
    std::size_t free_stack = remaining();
    // True when the stack is unmeasured or the integer quotient exceeds 2, which means at least 3
    // * 65536 = 196608 bytes are free.
    return free_stack == UNMEASURED || free_stack / 65536 > 2;
}

const StackEntries& thread_entries() {
    ensure_alive();
    return STORAGE.entries;
}

void StackSkips::note() noexcept {
    // The two relaxed updates are separate, so a reader may see one without the other.
    last_remaining_.store(remaining(), std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

std::string nothing_recorded_message(std::string_view trace_id, std::uint64_t count, std::size_t last_remaining) {
    std::string text = "Vemo recorded no frames in trace ";
    text += trace_id;
    text += ": it skipped ";
    text += std::to_string(count);
    text += " events as too close to the end of the C stack (";
    // Division truncates; e.g. last_remaining 20000 prints as 19 KiB.
    text += std::to_string(last_remaining / 1024);
    text += " KiB left where it keeps ";
    text += std::to_string(RESERVE / 1024);
    text +=
        " KiB in reserve). A thread needs a stack of more than twice that to be traced. If this one has that, "
        "this is a bug in Vemo: please report it with your platform and Python version.";
    return text;
}

}  // namespace vemo::stack_guard
