// Telling whether an object was made in this process or inherited through
// fork(). A child handler registered with pthread_atfork raises a
// process-wide generation counter; an object remembers the identity of the
// process that made it and compares it with the current one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace vemo {

// Raised by 1 in the child after every fork; only grows.
inline std::atomic<std::uint64_t> PROCESS_FORK_GENERATION{0};

// The result of registering the child handler (0 = registered); -1 until the
// registration ran.
inline std::atomic<int> PROCESS_ATFORK_STATUS{-1};

// The child handler: runs in a fresh child before any other code.
extern "C" void advance_process_fork_generation() noexcept;

// The identity of a process as one object saw it when it was made.
struct ProcessForkGeneration {
    std::uint64_t generation = 0;
    pid_t pid = 0;
    bool atfork_registered = false;

    // Registers the child handler, once per process image.
    static void register_atfork() noexcept;

    // The identity of the current process. Registers the handler first, so
    // every identity taken is covered by it (or, when registering failed,
    // by the process id).
    static ProcessForkGeneration capture() noexcept;

    // Whether this identity is the current process's.
    bool is_current_process() const noexcept;

    bool operator==(const ProcessForkGeneration&) const = default;
};

}  // namespace vemo
