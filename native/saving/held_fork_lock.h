// Holding a tracer's fork-aware lock (its trace lock or its save lock) from
// a thread that holds the interpreter lock: this process's inner mutex, taken
// without keeping other threads out of the interpreter while it waits.
//
// A thread that holds a save lock is marked as saving, so that a flush that
// its own recording triggers meanwhile (a finalizer of the program running
// during the save) leaves the lock alone instead of waiting for itself.
#pragma once

#include <memory>
#include <mutex>

#include "storage/fork_aware_mutex.h"
#include "support/gil_lock.h"

namespace vemo {

class HeldForkLock {
public:
    explicit HeldForkLock(ForkAwareMutex& mutex) : inner_(mutex.for_this_process()) {
        if (!inner_->try_lock()) {
            GilReleased released;
            inner_->lock();
        }
    }
    ~HeldForkLock() { inner_->unlock(); }
    HeldForkLock(const HeldForkLock&) = delete;
    HeldForkLock& operator=(const HeldForkLock&) = delete;

private:
    std::shared_ptr<std::mutex> inner_;
};

// A save lock held by this thread.
class HeldSaveLock {
public:
    explicit HeldSaveLock(ForkAwareMutex& mutex) : lock_(mutex) { ++DEPTH; }
    ~HeldSaveLock() { --DEPTH; }
    HeldSaveLock(const HeldSaveLock&) = delete;
    HeldSaveLock& operator=(const HeldSaveLock&) = delete;

    static bool held_by_this_thread() noexcept { return DEPTH != 0; }

private:
    static inline thread_local unsigned DEPTH = 0;
    HeldForkLock lock_;
};

}  // namespace vemo
