// A mutex with a name and a poison flag. When an internal error unwinds
// through a holder, the data the mutex guards may be half-updated, so the
// mutex is marked poisoned and every later lock fails with the internal
// error "<name> mutex poisoned" (or with the message given at construction,
// for the few locks whose failure text does not follow that pattern).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/internal_error.h"

namespace vemo {

class NamedMutex {
public:
    explicit NamedMutex(const char* name) noexcept : name_(name) {}
    // `poisoned_message` replaces "<name> mutex poisoned".
    NamedMutex(const char* name, const char* poisoned_message) noexcept
        : name_(name), poisoned_message_(poisoned_message) {}
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    const char* name() const noexcept { return name_; }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

    // Raw access for the guards below.
    std::mutex& raw() noexcept { return mutex_; }
    void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

    // Throws the internal error "<name> mutex poisoned" or the message given
    // at construction.
    [[noreturn]] void fail_poisoned() const;

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    const char* name_;
    const char* poisoned_message_ = nullptr;
};

// Scoped ownership of a NamedMutex that is already locked. Poisons the mutex
// when it is released by an exception unwinding the holder's scope.
class NamedMutexGuard {
public:
    NamedMutexGuard(NamedMutex& mutex, std::adopt_lock_t) noexcept
        : mutex_(&mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}
    NamedMutexGuard(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
    NamedMutexGuard(NamedMutexGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    ~NamedMutexGuard() { unlock(); }

    void unlock() noexcept {
        if (mutex_ == nullptr) {
            return;
        }
        if (std::uncaught_exceptions() > exceptions_at_entry_) {
            mutex_->poison();
        }
        mutex_->raw().unlock();
        mutex_ = nullptr;
    }

private:
    NamedMutex* mutex_;
    int exceptions_at_entry_;
};

// Locks without the interpreter (threads that never run Python code).
inline NamedMutexGuard lock_plain(NamedMutex& mutex) {
    mutex.raw().lock();
    if (mutex.poisoned()) [[unlikely]] {
        mutex.raw().unlock();
        mutex.fail_poisoned();
    }
    return NamedMutexGuard(mutex, std::adopt_lock);
}

}  // namespace vemo
