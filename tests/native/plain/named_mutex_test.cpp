/*
 * Checks that a named mutex of either kind is poisoned when its guard is destroyed during
 * exception unwinding. A later lock of a poisoned mutex throws an InternalError naming it and
 * leaves it unlocked. The fast kind keeps threads apart under contention.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/named_mutex.h"

namespace vemo {
namespace {

template <class M>
class NamedMutexKinds : public ::testing::Test {};
using MutexKinds = ::testing::Types<NamedMutex, FastNamedMutex>;
TYPED_TEST_SUITE(NamedMutexKinds, MutexKinds);

TYPED_TEST(NamedMutexKinds, UnwindingHolderPoisonsTheMutex) {
    TypeParam mutex("trace id");
    {
        // A guard released normally leaves the mutex unpoisoned.
        NamedMutexGuard guard = lock_plain(mutex);
    }
    EXPECT_FALSE(mutex.poisoned());
    try {
        NamedMutexGuard guard = lock_plain(mutex);
        fail_internal("broken invariant");
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
    EXPECT_TRUE(mutex.poisoned());
    try {
        NamedMutexGuard guard = lock_plain(mutex);
        FAIL() << "a poisoned mutex was locked";
    } catch (const InternalError& e) {
        // The message is the mutex's name followed by " mutex poisoned".
        EXPECT_STREQ(e.what(), "trace id mutex poisoned");
    }
    // The failed lock left the mutex unlocked.
    EXPECT_TRUE(mutex.raw().try_lock());
    mutex.raw().unlock();
}

// Threads that wait for each other (the contended path sleeps and is woken)
// never lose an update and never hold the mutex together.
TEST(SpareMutex, ExcludesUnderContention) {
    FastNamedMutex mutex("thread frame buffer");
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                NamedMutexGuard guard = lock_plain(mutex);
                // inside counts holders; any value other than 1 right after locking means two
                // threads held the mutex at once.
                overlapped |= ++inside != 1;
                if (i % 1000 == 0) {
                    std::this_thread::yield();  // held while others queue up
                }
                ++counter;
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, long{THREADS} * ROUNDS);
    // With every guard gone the mutex is free: the first try_lock succeeds, and the second fails
    // because that lock now holds it.
    EXPECT_TRUE(mutex.raw().try_lock());
    EXPECT_FALSE(mutex.raw().try_lock());
    mutex.raw().unlock();
}

}  // namespace
}  // namespace vemo
