// The per-OS-thread hook state every tracer callback reads first.
//
// STATE is one byte per OS thread:
//   0x01 WORKER               the thread is one of the recorder's own workers
//   0x02 SUSPENDED            the recorder itself runs Python code on it
//   0x04 ASSIGNMENTS_WAITING  some monitor has assignment work waiting here
// Callbacks record nothing while WORKER or SUSPENDED is set.
//
// Invariant: after any function below returns, ASSIGNMENTS_WAITING is set
// exactly when some entry of this thread's waiting list has non-zero bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/initial_exec.h"

namespace vemo::thread_hooks {

inline constexpr std::uint8_t WORKER = 0x01;
inline constexpr std::uint8_t SUSPENDED = 0x02;
inline constexpr std::uint8_t ASSIGNMENTS_WAITING = 0x04;
inline constexpr std::uint8_t HOOKS_OFF = WORKER | SUSPENDED;

// Bits of a waiting entry (their meaning belongs to assignment recording).
inline constexpr std::uint8_t PENDING_CURRENT = 0x01;
inline constexpr std::uint8_t PENDING_DEFERRED = 0x02;

extern constinit VEMO_INITIAL_EXEC thread_local std::uint8_t STATE;

// Process-wide owner ids for monitors; starts at 1, never reused.
extern std::atomic<std::uint64_t> NEXT_OWNER;

// Shared between a monitor (which stores false when it is destroyed) and
// the waiting entries of every thread it has used.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

inline bool hooks_off() noexcept { return (STATE & HOOKS_OFF) != 0; }

inline std::uint64_t take_owner_id() noexcept { return NEXT_OWNER.fetch_add(1, std::memory_order_relaxed); }

// Sets (`set` true) or clears `bits` of this thread's entry for `owner`,
// creating the entry when bits are set for the first time (after dropping
// the entries of destroyed monitors), then recomputes ASSIGNMENTS_WAITING.
// Skipped silently during thread teardown or when re-entered.
void set_assignment(const AliveFlag& alive, std::uint64_t owner, std::uint8_t bits, bool set);

// Removes the entries of destroyed monitors and recomputes
// ASSIGNMENTS_WAITING. Skipped like set_assignment.
void drop_dead_assignments();

// The bits of this thread's entry for `owner` (0 when there is none).
std::uint8_t waiting_bits(std::uint64_t owner);

// Number of entries of this thread's waiting list, dead or alive.
std::size_t waiting_len();

// Marks the thread as running the recorder's own Python code for the
// guard's extent. Nested guards leave the outermost one in charge.
class SuspendHooks {
public:
    SuspendHooks() noexcept : was_suspended_((STATE & SUSPENDED) != 0) { STATE |= SUSPENDED; }
    ~SuspendHooks() {
        if (!was_suspended_) {
            STATE &= static_cast<std::uint8_t>(~SUSPENDED);
        }
    }
    SuspendHooks(const SuspendHooks&) = delete;
    SuspendHooks& operator=(const SuspendHooks&) = delete;

private:
    bool was_suspended_;
};

}  // namespace vemo::thread_hooks
