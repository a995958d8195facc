// A lock that a forked child can always take. The lock itself (the inner
// mutex) is replaced by a fresh one the first time it is asked for in a
// process other than the one that made it, so a lock held by a parent
// thread at fork time, a thread the child does not have, cannot block the
// child. The tracers' trace and save locks are of this kind.
#pragma once

#include <memory>
#include <mutex>

#include "base/named_mutex.h"
#include "storage/fork_identity.h"

namespace vemo {

class ForkAwareMutex {
public:
    ForkAwareMutex();
    ForkAwareMutex(const ForkAwareMutex&) = delete;
    ForkAwareMutex& operator=(const ForkAwareMutex&) = delete;

    // The inner lock for the current process; the caller locks it for as
    // long as it needs it. The outer lock is held only while the inner one
    // is checked and, in a forked child, replaced. A poisoned outer lock is
    // the internal error "fork-aware mutex poisoned".
    std::shared_ptr<std::mutex> for_this_process();

private:
    NamedMutex outer_{"fork-aware"};
    ProcessForkGeneration identity_;     // guarded by outer_
    std::shared_ptr<std::mutex> inner_;  // guarded by outer_
};

}  // namespace vemo
