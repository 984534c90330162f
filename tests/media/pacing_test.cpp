#include "media/pacing.h"

#include <gtest/gtest.h>

#include "platform/sync/clock.h"
#include "platform/sync/wait.h"

namespace {

struct PacingCase {
    int64_t elapsed_us;
    int64_t drift_before;
    int64_t due;
    int64_t drift_after;
};

TEST(Pacing, NextDueFollowsTheDrift)
{
    const PacingCase cases[] = {
        {10600, 0, -95057, 600},      // late: one whole step of drift shortens the wait
        {9400, 600, -100060, 0},      // early: pays the drift back, never lengthens the wait
        {10000, 123, -100060, 123},   // on time: nothing changes
        {10001, 499, -95057, 500},    // the first whole step
        {10499, 0, -100060, 499},     // not yet a step
        {15000, 0, -50030, 5000},
        {19999, 0, -5003, 9999},
        {20000, 0, 0, 10000},         // due now: the timer fires at once
        {30000, 5000, 150090, 25000}, // past due: fires at once as well
        {9000, 5000, -100060, 4000},  // early with drift left: the base wait
        {10100, -1000, -100060, -900},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "elapsed " << c.elapsed_us << " drift " << c.drift_before);
        std::atomic<int64_t> drift{c.drift_before};
        EXPECT_EQ(pacing_next_due(c.elapsed_us, drift), c.due);
        EXPECT_EQ(drift.load(), c.drift_after);
    }
}

TEST(Pacing, ArmedTimerFiresAtTheDueTime)
{
    platform::VirtualClock clock;
    const platform::WaitableTimer timer = platform::create_waitable_timer();
    ASSERT_TRUE(timer);

    ASSERT_TRUE(pacing_arm(timer, PACING_BASE_DUE));
    clock.advance_ns(10'005'900);
    EXPECT_EQ(timer.wait(0), platform::kWaitTimeout);
    clock.advance_ns(100);
    EXPECT_EQ(timer.wait(0), platform::kWaitObject0);

    for (const int64_t past : {int64_t{0}, int64_t{150090}}) {
        ASSERT_TRUE(pacing_arm(timer, past));
        EXPECT_EQ(timer.wait(0), platform::kWaitObject0) << past;
    }
}

TEST(Pacing, DeadlinesFollowTheGridAndLateTicksAreMadeUpWithinABound)
{
    constexpr int64_t kStart = 1'000'000'000;
    constexpr int64_t P = PACING_PERIOD_NS;
    struct Step {
        int64_t ran_at;  // when the tick woke, from the start
        int64_t next;    // the next deadline, from the start
        uint64_t skipped;
    };
    // The first tick is due at P.
    const Step steps[] = {
        {P + 2'000'000, 2 * P, 0},      // a late wake does not move the next deadline
        {2 * P + 50'000, 3 * P, 0},
        {3 * P - 1, 4 * P, 0},          // an early one neither
        {5 * P - 1, 5 * P, 0},          // nearly a period late: the next tick is simply due at once
        {6 * P + 1, 6 * P, 0},          // a period late: the missed tick stays due and is made up at once
        {6 * P + 2, 7 * P, 0},
        {11 * P + 1, 8 * P, 0},         // five behind: all of them made up, one after another
        {11 * P + 2, 9 * P, 0},
        {20 * P + 5'000'000, 21 * P, 11},  // more: dropped, and the clock starts over after now
    };
    PacingClock clock;
    pacing_start(clock, kStart + 3'000'000);  // streams start on one grid of whole periods
    EXPECT_EQ(clock.next_ns, kStart + P);
    pacing_start(clock, kStart);
    uint64_t skipped = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "ran at " << s.ran_at);
        skipped += pacing_advance(clock, kStart + s.ran_at);
        EXPECT_EQ(clock.next_ns, kStart + s.next);
        EXPECT_EQ(skipped, s.skipped);
        EXPECT_EQ(clock.skipped, s.skipped);
    }
    EXPECT_EQ(clock.resyncs, 1u);
}

}  // namespace
