// A mutex with a name and a poison flag. When an internal error unwinds
// through a holder, the data the mutex guards may be half-updated, so the
// mutex is marked poisoned and every later lock fails with the internal
// error "<name> mutex poisoned" (or with the message given at construction,
// for the few locks whose failure text does not follow that pattern).
//
// NamedMutex wraps a std::mutex (usable with condition variables);
// FastNamedMutex wraps a SpareMutex, whose uncontended lock and unlock are
// one atomic instruction each, for the locks taken on every event.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/internal_error.h"

namespace vemo {

// A mutex whose uncontended path is inline: 0 free, 1 held, 2 held with
// (possibly) waiters, who sleep on the atomic.
class SpareMutex {
public:
    SpareMutex() noexcept = default;
    SpareMutex(const SpareMutex&) = delete;
    SpareMutex& operator=(const SpareMutex&) = delete;

    bool try_lock() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() noexcept {
        if (!try_lock()) [[unlikely]] {
            lock_contended();
        }
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]] {
            state_.notify_one();
        }
    }

private:
    [[gnu::noinline]] void lock_contended() noexcept {
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            state_.wait(2, std::memory_order_relaxed);
        }
    }

    std::atomic<int> state_{0};
};

// The name and the poison flag, whatever the mutex.
class NamedMutexState {
public:
    NamedMutexState(const NamedMutexState&) = delete;
    NamedMutexState& operator=(const NamedMutexState&) = delete;

    const char* name() const noexcept { return name_; }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
    void poison() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

    // Throws the internal error "<name> mutex poisoned" or the message given
    // at construction.
    [[noreturn]] void fail_poisoned() const;

protected:
    NamedMutexState(const char* name, const char* poisoned_message) noexcept
        : name_(name), poisoned_message_(poisoned_message) {}
    ~NamedMutexState() = default;

private:
    std::atomic<bool> poisoned_{false};
    const char* name_;
    const char* poisoned_message_;
};

template <class Raw>
class BasicNamedMutex : public NamedMutexState {
public:
    explicit BasicNamedMutex(const char* name) noexcept : NamedMutexState(name, nullptr) {}
    // `poisoned_message` replaces "<name> mutex poisoned".
    BasicNamedMutex(const char* name, const char* poisoned_message) noexcept
        : NamedMutexState(name, poisoned_message) {}

    // Raw access for the guards below.
    Raw& raw() noexcept { return mutex_; }

    static void unlock_raw(NamedMutexState& mutex) noexcept { static_cast<BasicNamedMutex&>(mutex).mutex_.unlock(); }

private:
    Raw mutex_;
};

using NamedMutex = BasicNamedMutex<std::mutex>;
using FastNamedMutex = BasicNamedMutex<SpareMutex>;

// Scoped ownership of a named mutex that is already locked. Poisons the
// mutex when it is released by an exception unwinding the holder's scope.
class NamedMutexGuard {
public:
    template <class Raw>
    NamedMutexGuard(BasicNamedMutex<Raw>& mutex, std::adopt_lock_t) noexcept
        : mutex_(&mutex), unlock_(&BasicNamedMutex<Raw>::unlock_raw), exceptions_at_entry_(std::uncaught_exceptions()) {}
    NamedMutexGuard(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
    NamedMutexGuard(NamedMutexGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          unlock_(other.unlock_),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    ~NamedMutexGuard() { unlock(); }

    void unlock() noexcept {
        if (mutex_ == nullptr) {
            return;
        }
        if (std::uncaught_exceptions() > exceptions_at_entry_) {
            mutex_->poison();
        }
        unlock_(*mutex_);
        mutex_ = nullptr;
    }

private:
    NamedMutexState* mutex_;
    void (*unlock_)(NamedMutexState&) noexcept;
    int exceptions_at_entry_;
};

// Locks without the interpreter (threads that never run Python code).
template <class Raw>
NamedMutexGuard lock_plain(BasicNamedMutex<Raw>& mutex) {
    mutex.raw().lock();
    if (mutex.poisoned()) [[unlikely]] {
        mutex.raw().unlock();
        mutex.fail_poisoned();
    }
    return NamedMutexGuard(mutex, std::adopt_lock);
}

}  // namespace vemo
