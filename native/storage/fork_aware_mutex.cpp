#include "storage/fork_aware_mutex.h"

namespace vemo {

ForkAwareMutex::ForkAwareMutex() : identity_(ProcessForkGeneration::capture()), inner_(std::make_shared<std::mutex>()) {}

std::shared_ptr<std::mutex> ForkAwareMutex::for_this_process() {
    NamedMutexGuard guard = lock_plain(outer_);
    if (!identity_.is_current_process()) {
        identity_ = ProcessForkGeneration::capture();
        // The inherited inner lock may be held by a thread that does not
        // exist here. It is left alone (never unlocked nor destroyed by us):
        // whoever still holds a reference releases it.
        inner_ = std::make_shared<std::mutex>();
    }
    return inner_;
}

}  // namespace vemo
