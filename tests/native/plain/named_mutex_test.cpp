#include <gtest/gtest.h>

#include "base/named_mutex.h"

namespace vemo {
namespace {

TEST(NamedMutex, UnwindingHolderPoisonsTheMutex) {
    NamedMutex mutex("trace id");
    {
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
        EXPECT_STREQ(e.what(), "trace id mutex poisoned");
    }
    // The failed lock left the mutex unlocked.
    EXPECT_TRUE(mutex.raw().try_lock());
    mutex.raw().unlock();
}

}  // namespace
}  // namespace vemo
