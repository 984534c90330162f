#include "platform/sync/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/sync/event.h"

namespace {

using platform::kWaitObject0;
using platform::kWaitTimeout;

// Real-time waits that a fault would leave hanging end here instead.
constexpr uint32_t kBoundMs = 5000;

// Real timerfd: a due time at or before now must expire, not disarm the timer.
TEST(SyncTimer, DueTimeAtOrBeforeNowFiresAtOnce) {
    struct Case {
        const char* what;
        bool relative;
        int64_t value;
    };
    const int64_t now = platform::now_ns();
    for (const Case& c : {Case{"relative 0", true, 0}, Case{"absolute 0", false, 0},
                          Case{"absolute 1 ms ago", false, now - 1'000'000}, Case{"absolute now", false, now}}) {
        SCOPED_TRACE(c.what);
        auto timer = platform::create_waitable_timer();
        ASSERT_TRUE(timer.valid());
        ASSERT_TRUE(c.relative ? timer.set_relative(static_cast<uint64_t>(c.value)) : timer.set_absolute_ns(c.value));
        EXPECT_EQ(timer.wait(kBoundMs), kWaitObject0);
        EXPECT_EQ(timer.wait(0), kWaitTimeout);  // auto-reset: the expiry was taken
    }
}

TEST(SyncTimer, RealRelativeDueWakesAWaitAny) {
    auto timer = platform::create_waitable_timer();
    auto quiet = platform::create_event(platform::EventReset::kAuto, false);
    ASSERT_TRUE(timer.set_relative(100'000));  // 10 ms
    EXPECT_EQ(platform::wait_any({quiet, timer}, kBoundMs), kWaitObject0 + 1);
}

TEST(SyncTimer, FollowsVirtualTime) {
    platform::VirtualClock clock;
    auto timer = platform::create_waitable_timer();
    ASSERT_TRUE(timer.set_relative(100'060));  // 10.006 ms
    clock.advance_ns(10'005'900);
    EXPECT_EQ(timer.wait(0), kWaitTimeout);
    clock.advance_ns(100);
    EXPECT_EQ(timer.wait(0), kWaitObject0);

    // Absolute due times on the same clock, as drift-corrected pacing uses them.
    ASSERT_TRUE(timer.set_absolute_ns(platform::now_ns() + 5'003'000));
    EXPECT_EQ(clock.pending_deadlines(), 1u);
    EXPECT_TRUE(clock.advance_to_next());
    EXPECT_EQ(timer.wait(0), kWaitObject0);
}

TEST(SyncTimer, RearmDropsUntakenExpiryAndCancelDisarms) {
    platform::VirtualClock clock;
    auto timer = platform::create_waitable_timer();
    ASSERT_TRUE(timer.set_relative(100'000));
    clock.advance(10);
    ASSERT_TRUE(timer.set_relative(100'000));  // expired but never waited on: dropped
    EXPECT_EQ(timer.wait(0), kWaitTimeout);

    ASSERT_TRUE(timer.cancel());
    clock.advance(20);
    EXPECT_EQ(timer.wait(0), kWaitTimeout);

    // An expiry already due survives a cancel, for a wait to take.
    ASSERT_TRUE(timer.set_relative(0));
    ASSERT_TRUE(timer.cancel());
    EXPECT_EQ(timer.wait(0), kWaitObject0);
}

// One expiry goes to one wait: a timer whose expiry was taken wakes nobody until it is armed again,
// however many threads wait on it.
TEST(SyncTimer, AnExpiryIsTakenOnceAndOnlyOnce) {
    auto timer = platform::create_waitable_timer();
    auto quiet = platform::create_event(platform::EventReset::kAuto, false);
    ASSERT_TRUE(timer.set_relative(0));
    EXPECT_EQ(platform::wait_any({quiet, timer}, kBoundMs), kWaitObject0 + 1);
    EXPECT_EQ(platform::wait_any({quiet, timer}, 20), kWaitTimeout);

    std::atomic<int> woken{0};
    ASSERT_TRUE(timer.set_relative(0));
    std::thread a([&] { woken += timer.wait(300) == kWaitObject0; });
    std::thread b([&] { woken += timer.wait(300) == kWaitObject0; });
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}

}  // namespace
