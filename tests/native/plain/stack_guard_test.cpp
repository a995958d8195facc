#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/internal_error.h"
#include "base/stack_guard.h"

namespace vemo::stack_guard {
namespace {

constexpr std::size_t KiB = 1024;
constexpr auto ENTER = StackEventKind::enter;
constexpr auto EXIT = StackEventKind::exit;
constexpr auto INSIDE = StackEventKind::inside;
constexpr auto RECORD = StackDecision::record;
constexpr auto OMIT = StackDecision::omit_values;
constexpr auto SKIP = StackDecision::skip;

struct Step {
    StackEventKind kind;
    std::uintptr_t key;
    std::size_t remaining_kib;
    StackDecision expected;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::size_t final_entries;
};

class DecideSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(DecideSequences, DecisionsFollowTheTable) {
    StackEntries entries;
    const Sequence& seq = GetParam();
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
        const Step& s = seq.steps[i];
        EXPECT_EQ(decide(entries, s.kind, s.key, s.remaining_kib * KiB), s.expected) << "step " << i;
        EXPECT_LE(entries.kept, entries.list.size()) << "step " << i;
    }
    EXPECT_EQ(entries.list.size(), seq.final_entries);
}

INSTANTIATE_TEST_SUITE_P(
    StackGuard, DecideSequences,
    ::testing::Values(
        Sequence{"plenty_of_stack_tracks_nothing",
                 {{ENTER, 1, 8000, RECORD}, {ENTER, 2, 600, RECORD}, {EXIT, 2, 600, RECORD}, {EXIT, 1, 8000, RECORD}},
                 0},
        // Calls between 256 and 512 KiB are recorded with their returns;
        // calls below 256 KiB are skipped, and so is everything inside them,
        // including returns that happen with more room than the call had.
        Sequence{"deep_recursion_on_a_small_stack",
                 {{ENTER, 1, 400, RECORD},
                  {ENTER, 2, 300, RECORD},
                  {ENTER, 3, 200, SKIP},
                  {ENTER, 4, 150, SKIP},
                  {INSIDE, 4, 150, SKIP},
                  {EXIT, 4, 150, SKIP},
                  {ENTER, 5, 140, SKIP},
                  {EXIT, 5, 140, SKIP},
                  {EXIT, 3, 220, SKIP},  // more room than at its call
                  {EXIT, 2, 300, RECORD},
                  {EXIT, 1, 400, RECORD}},
                 0},
        Sequence{"untracked_exit_thresholds",
                 {{EXIT, 9, 150, OMIT}, {EXIT, 9, 100, SKIP}, {EXIT, 9, 192, RECORD}, {EXIT, 9, 191, OMIT},
                  {EXIT, 9, 128, OMIT}, {EXIT, 9, 127, SKIP}},
                 0},
        Sequence{"recorded_exit_near_the_end_loses_values",
                 {{ENTER, 1, 300, RECORD}, {EXIT, 1, 150, OMIT}}, 0},
        Sequence{"inside_events",
                 {{INSIDE, 1, 300, RECORD}, {INSIDE, 1, 255, SKIP}, {ENTER, 2, 200, SKIP}, {INSIDE, 2, 220, SKIP},
                  {EXIT, 2, 210, SKIP}, {INSIDE, 1, 300, RECORD}},
                 0},
        // An entry pushed with much less room than there is now belongs to
        // a frame left without an exit the guard saw.
        Sequence{"stale_entries_are_dropped",
                 {{ENTER, 1, 200, SKIP}, {EXIT, 7, 240, RECORD}}, 0},
        Sequence{"entry_within_the_margin_is_kept",
                 {{ENTER, 1, 200, SKIP}, {EXIT, 7, 230, SKIP}, {EXIT, 1, 230, SKIP}}, 0},
        Sequence{"recursion_with_one_key",
                 {{ENTER, 5, 300, RECORD}, {ENTER, 5, 280, RECORD}, {EXIT, 5, 280, RECORD}, {EXIT, 5, 300, RECORD}},
                 0},
        // Skipped frames that left without an exit are cut off by the exit
        // of the recorded frame below them.
        Sequence{"outer_exit_drops_entries_above",
                 {{ENTER, 1, 300, RECORD}, {ENTER, 2, 250, SKIP}, {ENTER, 3, 240, SKIP}, {EXIT, 1, 300, RECORD},
                  {ENTER, 4, 300, RECORD}},
                 1},
        Sequence{"enter_at_the_ceiling_is_not_tracked",
                 {{ENTER, 1, 512, RECORD}, {ENTER, 2, 511, RECORD}, {EXIT, 2, 511, RECORD}}, 0},
        Sequence{"unmeasured_stack_never_skips",
                 {{ENTER, 1, UNMEASURED / KiB, RECORD}, {EXIT, 1, UNMEASURED / KiB, RECORD}}, 0}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(StackGuard, StaleMarginSaturates) {
    StackEntries entries;
    entries.list.push_back({1, UNMEASURED - 10});
    entries.kept = 1;
    EXPECT_EQ(decide(entries, EXIT, 1, UNMEASURED), RECORD);
    EXPECT_TRUE(entries.list.empty());
}

// Starts a thread with a stack of `stack_bytes` running `body` and waits
// for it.
void run_on_new_thread(std::size_t stack_bytes, std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// Runs `body` on a fresh thread that has about `stack_bytes` of free stack
// when the body starts. Some runtimes (ThreadSanitizer) keep part of a new
// thread's stack for themselves, so a probe thread measures what is left and
// the real thread gets that much more.
void on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    std::size_t free_at_start = 0;
    std::function<void()> probe = [&] { free_at_start = remaining(); };
    run_on_new_thread(stack_bytes, probe);
    std::size_t taken = free_at_start < stack_bytes ? stack_bytes - free_at_start : 0;
    // A few pages are the thread's own bookkeeping; only compensate beyond that.
    if (taken < 32 * KiB) taken = 0;
    run_on_new_thread(stack_bytes + taken, body);
}

// Recurses, using about 16 KiB of stack per level, until less than
// `target` bytes of stack remain, then runs `body`.
[[gnu::noinline]] void descend_until(std::size_t target, const std::function<void()>& body) {
    volatile char pad[16 * 1024];
    pad[0] = 1;
    if (remaining() > target) {
        descend_until(target, body);
    } else {
        body();
    }
    pad[1] = pad[0];
}

TEST(StackGuard, MeasuresTheThreadsStack) {
    on_thread_with_stack(1024 * KiB, [] {
        std::size_t top = remaining();
        EXPECT_GT(top, 900 * KiB);
        EXPECT_LE(top, 1024 * KiB);
        descend_until(300 * KiB, [&] {
            std::size_t low = remaining();
            EXPECT_LE(low, 300 * KiB);
            EXPECT_GT(low, 250 * KiB);
            EXPECT_TRUE(room_to_flush());
        });
        descend_until(150 * KiB, [] { EXPECT_FALSE(room_to_flush()); });
    });
}

TEST(StackGuard, EightMegabyteThreadNeverDecides) {
    on_thread_with_stack(8 * 1024 * KiB, [] {
        descend_until(4 * 1024 * KiB, [] {
            StackCheck c = check_stack_with(ENTER, 42);
            EXPECT_EQ(c.decision, RECORD);
            EXPECT_FALSE(c.restore.has_value());
            EXPECT_TRUE(thread_entries().list.empty());
            EXPECT_FALSE(values_omitted());
        });
    });
}

TEST(StackGuard, SmallStackSkipsDeepCallsAndTheirReturns) {
    on_thread_with_stack(1024 * KiB, [] {
        descend_until(400 * KiB, [] {
            EXPECT_EQ(check_stack_with(ENTER, 1).decision, RECORD);
            EXPECT_EQ(thread_entries().list.size(), 1u);
            descend_until(200 * KiB, [] {
                EXPECT_EQ(check_stack_with(ENTER, 2).decision, SKIP);
                EXPECT_EQ(check_stack_with(EXIT, 2).decision, SKIP);
            });
            EXPECT_EQ(check_stack_with(EXIT, 1).decision, RECORD);
            EXPECT_TRUE(thread_entries().list.empty());
        });
    });
}

TEST(StackGuard, OmittingValuesIsSetForTheCallbackAndRestored) {
    std::thread([] {
        StackCheck omit = check_stack_with(EXIT, 7, 150 * KiB);
        ASSERT_EQ(omit.decision, OMIT);
        EXPECT_TRUE(values_omitted());
        ASSERT_TRUE(omit.restore.has_value());
        EXPECT_FALSE(omit.restore->value);
        {
            // While values are omitted even a roomy event goes through the
            // guard, which clears the flag for it and hands back "set".
            ASSERT_TRUE(needs_decision(8 * 1024 * KiB));
            StackCheck roomy = check_stack_with(EXIT, 8, 8 * 1024 * KiB);
            EXPECT_EQ(roomy.decision, RECORD);
            EXPECT_FALSE(values_omitted());
            RestoreOmittingValues restore(roomy.restore);
        }
        EXPECT_TRUE(values_omitted());
        omit.restore->restore();
        EXPECT_FALSE(values_omitted());
        EXPECT_FALSE(needs_decision(8 * 1024 * KiB));
    }).join();
}

TEST(StackGuard, ForgetEntryRemovesOnlyTheInnermostRecordedEntry) {
    std::thread([] {
        EXPECT_EQ(check_stack_with(ENTER, 1, 400 * KiB).decision, RECORD);
        EXPECT_EQ(check_stack_with(ENTER, 2, 300 * KiB).decision, RECORD);
        forget_entry(1);  // not innermost
        EXPECT_EQ(thread_entries().list.size(), 2u);
        forget_entry(2);
        EXPECT_EQ(thread_entries().list.size(), 1u);
        EXPECT_EQ(thread_entries().kept, 1u);
        EXPECT_EQ(check_stack_with(ENTER, 3, 200 * KiB).decision, SKIP);
        forget_entry(3);  // a skipped entry stays
        EXPECT_EQ(thread_entries().list.size(), 2u);
        EXPECT_EQ(check_stack_with(EXIT, 3, 200 * KiB).decision, SKIP);
        EXPECT_EQ(check_stack_with(EXIT, 1, 400 * KiB).decision, RECORD);
        EXPECT_FALSE(needs_decision(8 * 1024 * KiB));
    }).join();
}

TEST(StackGuard, SkipsCountAndReset) {
    StackSkips skips;
    skips.note();
    skips.note();
    EXPECT_GT(skips.last_remaining(), 0u);
    EXPECT_EQ(skips.take(), 2u);
    EXPECT_EQ(skips.take(), 0u);
}

TEST(StackGuard, NothingRecordedMessage) {
    EXPECT_EQ(nothing_recorded_message("trc_X", 3, 100 * KiB + 1023),
              "Vemo recorded no frames in trace trc_X: it skipped 3 events as too close to the end of the C stack "
              "(100 KiB left where it keeps 256 KiB in reserve). A thread needs a stack of more than twice that to "
              "be traced. If this one has that, this is a bug in Vemo: please report it with your platform and "
              "Python version.");
}

TEST(StackGuard, RemainingAtUnmeasuredAndBelowLimit) {
    EXPECT_EQ(remaining_at(1000, std::numeric_limits<std::uintptr_t>::max()), UNMEASURED);
    EXPECT_EQ(remaining_at(1000, 2000), 0u);
    EXPECT_EQ(remaining_at(3000, 2000), 1000u);
}

}  // namespace
}  // namespace vemo::stack_guard
