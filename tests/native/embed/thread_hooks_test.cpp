/*
 * Checks the per-thread hook state: a thread-local byte STATE whose bits mark the worker role,
 * suspension and whether any assignment is waiting. Alongside it, each thread keeps a waiting list
 * of entries keyed by owner id, each with pending bits and a shared alive flag. set_assignment
 * sets or clears an owner's bits and keeps ASSIGNMENTS_WAITING in step with the list. Entries of
 * dead owners are swept when a new entry is appended, or by drop_dead_assignments.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/thread_hooks.h"

namespace vemo::thread_hooks {
namespace {

// A flag starts true; storing false marks its owner as dead for the next sweep.
AliveFlag new_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Each test runs on its own thread so that it starts from a fresh byte and
// an empty waiting list.
template <class F>
void on_fresh_thread(F body) {
    // Joined before returning, so the body's expectations finish within the test that started it.
    std::thread t(body);
    t.join();
}

TEST(ThreadHooks, WaitingBitFollowsEntries) {
    on_fresh_thread([] {
        STATE = WORKER;
        AliveFlag a = new_flag();
        set_assignment(a, 1, PENDING_CURRENT, true);
        EXPECT_EQ(STATE, WORKER | ASSIGNMENTS_WAITING);
        set_assignment(a, 1, PENDING_DEFERRED, true);
        EXPECT_EQ(waiting_bits(1), PENDING_CURRENT | PENDING_DEFERRED);
        // Clearing both bits leaves the entry with no bits, so no entry is waiting and the waiting
        // bit drops.
        set_assignment(a, 1, PENDING_CURRENT | PENDING_DEFERRED, false);
        // Bit 2 drops, bits 0 and 1 keep their values, the entry stays.
        EXPECT_EQ(STATE, WORKER);
        EXPECT_EQ(waiting_len(), 1u);
    });
}

TEST(ThreadHooks, ClearingUnknownOwnerCreatesNothing) {
    on_fresh_thread([] {
        AliveFlag a = new_flag();
        // Clearing bits for an owner that has no entry neither adds an entry nor sets any bit.
        set_assignment(a, 7, PENDING_CURRENT, false);
        EXPECT_EQ(waiting_len(), 0u);
        EXPECT_EQ(STATE, 0);
    });
}

TEST(ThreadHooks, DeadOwnersAreDroppedBeforeAppending) {
    on_fresh_thread([] {
        AliveFlag a = new_flag();
        AliveFlag b = new_flag();
        AliveFlag c = new_flag();
        set_assignment(a, 1, PENDING_CURRENT, true);
        set_assignment(b, 2, PENDING_CURRENT, true);
        a->store(false);
        // Updating an existing entry does not sweep.
        set_assignment(b, 2, PENDING_DEFERRED, true);
        EXPECT_EQ(waiting_len(), 2u);
        // Appending owner 3 sweeps the dead owner 1 first, so the count stays at 2.
        set_assignment(c, 3, PENDING_DEFERRED, true);
        EXPECT_EQ(waiting_len(), 2u);
        EXPECT_EQ(waiting_bits(1), 0);
        EXPECT_EQ(waiting_bits(2), PENDING_CURRENT | PENDING_DEFERRED);
        EXPECT_EQ(a.use_count(), 1);  // the list released its reference
    });
}

TEST(ThreadHooks, DropDeadRecomputesTheBit) {
    on_fresh_thread([] {
        AliveFlag a = new_flag();
        set_assignment(a, 1, PENDING_CURRENT, true);
        ASSERT_EQ(STATE, ASSIGNMENTS_WAITING);
        a->store(false);
        // A sweep without any append also removes dead entries and recomputes the waiting bit.
        drop_dead_assignments();
        EXPECT_EQ(STATE, 0);
        EXPECT_EQ(waiting_len(), 0u);
    });
}

TEST(ThreadHooks, NestedSuspensionLeavesOutermostInCharge) {
    on_fresh_thread([] {
        {
            SuspendHooks outer;
            EXPECT_TRUE(hooks_off());
            {
                SuspendHooks inner;
                // The inner guard finds the thread already suspended, and its exit leaves
                // SUSPENDED set for the outer guard to clear.
                EXPECT_EQ(STATE, SUSPENDED);
            }
            EXPECT_EQ(STATE, SUSPENDED);
        }
        EXPECT_EQ(STATE, 0);
        EXPECT_FALSE(hooks_off());
    });
}

TEST(ThreadHooks, StateIsPerThread) {
    on_fresh_thread([] {
        STATE = WORKER;
        std::uint8_t child_state = 0xff;
        // A new thread starts with its own STATE at 0, whatever its parent set.
        std::thread child([&] { child_state = STATE; });
        child.join();
        EXPECT_EQ(child_state, 0);
        EXPECT_EQ(STATE, WORKER);
    });
}

TEST(ThreadHooks, OwnerIdsAreUnique) {
    // Ids start from at least 1. Two calls in a row on one thread differ by exactly one.
    std::uint64_t first = take_owner_id();
    std::uint64_t second = take_owner_id();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace vemo::thread_hooks
