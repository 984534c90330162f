#include "platform/sync/clock.h"

#include <gtest/gtest.h>

#include "platform/sync/event.h"
#include "platform/sync/thread.h"

namespace {

using platform::kWaitObject0;
using platform::kWaitTimeout;

TEST(SyncClock, RealSleepLastsAtLeastItsTime) {
    const int64_t start = platform::now_ns();
    platform::sleep_ms(5);
    EXPECT_GE(platform::now_ns() - start, 5'000'000);
}

// A sleep to a deadline ends at the deadline, not before; one already past returns at once.
TEST(SyncClock, SleepUntilEndsAtItsDeadline) {
    const int64_t deadline = platform::now_ns() + 5'000'000;
    platform::sleep_until_ns(deadline);
    EXPECT_GE(platform::now_ns(), deadline);
    const int64_t start = platform::now_ns();
    platform::sleep_until_ns(start - 1'000'000'000);
    platform::sleep_until_ns(0);
    EXPECT_LT(platform::now_ns() - start, 1'000'000'000);
}

TEST(SyncClock, VirtualSleepUntilEndsWhenTimeReachesTheDeadline) {
    platform::VirtualClock clock;
    const int64_t deadline = platform::now_ns() + 10'500'000;  // 10.5 ms: not a whole millisecond
    platform::Thread t = platform::start_thread([deadline] { platform::sleep_until_ns(deadline); });
    ASSERT_TRUE(clock.wait_blocked(1));
    clock.advance(10);
    EXPECT_EQ(t.wait(0), kWaitTimeout);
    clock.advance(1);
    EXPECT_EQ(t.wait(platform::kInfinite), kWaitObject0);
    EXPECT_GE(platform::now_ns(), deadline);
}

// The driver search's 46 s of one-second sleeps, run against virtual time.
TEST(SyncClock, VirtualFortySixSecondWaitEndsWhenTimeIsAdvanced) {
    platform::VirtualClock clock;
    const int64_t start = platform::now_ms();
    platform::Thread t = platform::start_thread([] { platform::sleep_ms(46000); });
    ASSERT_TRUE(clock.wait_blocked(1));
    clock.advance(45999);
    EXPECT_EQ(t.wait(0), kWaitTimeout);
    clock.advance(1);
    EXPECT_EQ(t.wait(platform::kInfinite), kWaitObject0);
    EXPECT_EQ(platform::now_ms() - start, 46000);
}

TEST(SyncClock, AutoAdvanceRunsTimedLoopsInDeadlineOrder) {
    platform::VirtualClock clock;
    clock.set_auto_advance(2);  // this thread's wait for the end plus the sleeper
    const int64_t start = platform::now_ms();
    int64_t woke_at[46] = {};
    platform::Thread t = platform::start_thread([&] {
        for (int64_t& at : woke_at) {
            platform::sleep_ms(1000);
            at = platform::now_ms();
        }
    });
    EXPECT_EQ(t.wait(platform::kInfinite), kWaitObject0);
    for (int i = 0; i < 46; ++i) EXPECT_EQ(woke_at[i] - start, 1000 * (i + 1)) << i;
}

// A signal that comes before the virtual deadline wins; time does not move for it.
TEST(SyncClock, SignalBeforeVirtualDeadline) {
    platform::VirtualClock clock;
    auto ev = platform::create_event(platform::EventReset::kAuto, false);
    uint32_t result = 0;
    platform::Thread t = platform::start_thread([&] { result = ev.wait(10000); });
    ASSERT_TRUE(clock.wait_blocked(1));
    clock.advance(9999);
    ev.set();
    ASSERT_EQ(t.wait(platform::kInfinite), kWaitObject0);
    EXPECT_EQ(result, kWaitObject0);
}

TEST(SyncClock, RemovingTheClockEndsTimedWaitsOnly) {
    auto ev = platform::create_event(platform::EventReset::kAuto, false);
    uint32_t timed = 0;
    uint32_t untimed = 0;
    platform::Thread timed_thread;
    platform::Thread untimed_thread;
    {
        platform::VirtualClock clock;
        timed_thread = platform::start_thread([&] { timed = ev.wait(20000); });
        untimed_thread = platform::start_thread([&] { untimed = ev.wait(platform::kInfinite); });
        ASSERT_TRUE(clock.wait_blocked(2));
    }
    // Real time again from here.
    ASSERT_EQ(timed_thread.wait(5000), kWaitObject0);
    EXPECT_EQ(timed, kWaitTimeout);
    EXPECT_FALSE(untimed_thread.ended());
    ev.set();
    ASSERT_EQ(untimed_thread.wait(5000), kWaitObject0);
    EXPECT_EQ(untimed, kWaitObject0);
}

}  // namespace
