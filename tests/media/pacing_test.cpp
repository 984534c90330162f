#include "media/pacing.h"

#include <gtest/gtest.h>

#include "platform/sync/clock.h"
#include "platform/sync/wait.h"

namespace {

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
