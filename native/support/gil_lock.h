// Taking our mutexes from threads that hold the interpreter lock.
//
// A callback that blocks on one of our mutexes while holding the interpreter
// lock could deadlock with a thread that holds that mutex and waits for the
// interpreter lock. So: try first; on contention, release the interpreter
// lock while waiting and take it back afterwards.
#pragma once

#include "base/named_mutex.h"
#include "support/python.h"

namespace vemo {

// The waits of lock_attached_unguarded, out of line: the contended lock
// with the interpreter lock released, and a poisoned mutex's failure.
template <class Raw>
[[gnu::noinline]] void lock_attached_contended(BasicNamedMutex<Raw>& mutex, bool locked) {
    if (!locked) {
        PyThreadState* saved = PyEval_SaveThread();
        mutex.raw().lock();
        PyEval_RestoreThread(saved);
    }
    if (mutex.poisoned()) {
        mutex.raw().unlock();
        mutex.fail_poisoned();
    }
}

// lock_attached without a guard: the caller unlocks (and poisons the mutex
// when an internal error unwinds through its hold). Inline: the thread's
// store is locked so on every event.
template <class Raw>
[[gnu::always_inline]] inline void lock_attached_unguarded(BasicNamedMutex<Raw>& mutex) {
    const bool locked = mutex.raw().try_lock();
    if (!locked || mutex.poisoned()) [[unlikely]] {
        lock_attached_contended(mutex, locked);
    }
}

// Call with the interpreter lock held. Throws the internal error
// "<name> mutex poisoned" when the mutex is poisoned.
template <class Raw>
NamedMutexGuard lock_attached(BasicNamedMutex<Raw>& mutex) {
    lock_attached_unguarded(mutex);
    return NamedMutexGuard(mutex, std::adopt_lock);
}

// Releases the interpreter lock for the scope's lifetime and takes it back
// on the way out, also when an internal error unwinds through the scope.
// Nothing inside may touch a Python object.
class GilReleased {
public:
    GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(saved_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace vemo
