/*
 * Tells whether an identity was captured in the current process or inherited through fork. capture
 * registers the pthread_atfork child handler once, then stores the fork generation if registering
 * succeeded, or else the process id. is_current_process compares the stored value with the live
 * counter or getpid().
 */
#include "storage/fork_identity.h"

#include <pthread.h>
#include <unistd.h>


namespace vemo {

extern "C" void advance_process_fork_generation() noexcept {
    PROCESS_FORK_GENERATION.fetch_add(1, std::memory_order_relaxed);
}

void ProcessForkGeneration::register_atfork() noexcept {
    // A function-local static is initialised once per process image; a
    // child inherits the finished initialisation and its registration.
    static const bool REGISTER_PROCESS_ATFORK = [] {
        PROCESS_ATFORK_STATUS.store(pthread_atfork(nullptr, nullptr, advance_process_fork_generation),
                                    std::memory_order_seq_cst);
        return true;
    }();
    (void)REGISTER_PROCESS_ATFORK;
}

ProcessForkGeneration ProcessForkGeneration::capture() noexcept {
    register_atfork();
    if (PROCESS_ATFORK_STATUS.load(std::memory_order_seq_cst) == 0) {
        return {PROCESS_FORK_GENERATION.load(std::memory_order_seq_cst), 0, true};
    }
    return {0, getpid(), false};
}

bool ProcessForkGeneration::is_current_process() const noexcept {
    if (atfork_registered) {
        // In a child the handler has already raised the counter, so a generation captured in the
        // parent no longer matches.
        return generation == PROCESS_FORK_GENERATION.load(std::memory_order_seq_cst) && pid == 0;
    }
    return pid == getpid() && generation == 0;
}

}  // namespace vemo
