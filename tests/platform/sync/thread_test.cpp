/*
 * Checks threads as objects to wait on: their end is awaited like an event, on real or virtual
 * time, and starting, stopping and raising priority can each fail in a defined way. Several tests
 * park the thread on a manual-reset event, look at it while it must still be running, then set the
 * event and wait for the end. The thread waits on a duplicate handle while the test sets the
 * original. Where virtual time is used, the clock is created before the events and the thread.
 */
#include "platform/sync/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/last_error.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"

namespace {

using platform::create_event;
using platform::EventReset;
using platform::kWaitObject0;
using platform::kWaitTimeout;

// Real-time waits that a fault would leave hanging end here instead.
constexpr uint32_t kBoundMs = 5000;

TEST(SyncThread, EndIsWaitableAlongsideEvents) {
    auto gate = create_event(EventReset::kManual, false);
    auto other = create_event(EventReset::kAuto, false);
    // The lambda refers to this local, so the thread has to end before the test returns; the
    // wait_any below sees it out.
    auto gate_for_thread = gate.duplicate();
    platform::Thread t = platform::start_thread([&] { gate_for_thread.wait(platform::kInfinite); }, "gated");
    ASSERT_TRUE(t.valid());

    EXPECT_EQ(t.wait(0), kWaitTimeout);
    EXPECT_FALSE(t.ended());
    gate.set();
    // other is never set and sits at index 0, so the thread's end at index 1 gives kWaitObject0 +
    // 1.
    EXPECT_EQ(platform::wait_any({other, t}, kBoundMs), kWaitObject0 + 1);
    EXPECT_TRUE(t.ended());
    EXPECT_EQ(t.wait(0), kWaitObject0);  // the end stays signalled
    t.close();
    EXPECT_EQ(t.wait(0), platform::kWaitFailed);
}

TEST(SyncThread, TimedWaitForAThreadFollowsTheVirtualClock) {
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    auto gate = create_event(EventReset::kManual, false);
    auto gate_for_thread = gate.duplicate();
    platform::Thread t = platform::start_thread([&] { gate_for_thread.wait(platform::kInfinite); });
    // One participant: time jumps to the earliest deadline as soon as any wait blocks, and the
    // only deadline is that of the 20 s wait below.
    const int64_t start = platform::now_ms();
    // The gate is still unset, so only the deadline can end this wait.
    EXPECT_EQ(t.wait(20000), kWaitTimeout);
    EXPECT_EQ(platform::now_ms() - start, 20000);
    gate.set();
    EXPECT_EQ(t.wait(platform::kInfinite), kWaitObject0);
}

TEST(SyncThread, InjectedStartFailures) {
    // The two failures are used up by the two rounds of the loop, so the start after it must
    // succeed.
    platform::fail_next_thread_starts(2);
    for (int i = 0; i < 2; ++i) {
        // Cleared in each round so that the code read below comes from this start and not from the
        // round before.
        platform::set_last_error(0);
        EXPECT_FALSE(platform::start_thread([] {}, "doomed").valid());
        EXPECT_EQ(platform::last_error(), platform::kErrNotEnoughMemory);
    }
    platform::Thread t = platform::start_thread([] {});
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(t.wait(kBoundMs), kWaitObject0);
}

TEST(SyncThread, StopAndReapOfACooperativeThread) {
    std::atomic<bool> saw_stop{false};
    platform::Thread t = platform::start_thread([&] {
        while (!platform::stop_requested()) platform::wait_one(platform::stop_request_item(), platform::kInfinite);
        saw_stop = true;
    });
    ASSERT_TRUE(t.valid());
    EXPECT_TRUE(platform::stop_and_reap(t, 5000));
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(t.valid());
}

// A thread that ignores its stop request is left running after the bound, never killed; it can
// still end later and be seen ending through another handle.
TEST(SyncThread, StopAndReapLeavesAStubbornThreadDetached) {
    platform::VirtualClock clock;
    auto release = create_event(EventReset::kManual, false);
    auto release_for_thread = release.duplicate();
    platform::Thread t = platform::start_thread([&] { release_for_thread.wait(platform::kInfinite); }, "stubborn");
    ASSERT_TRUE(t.valid());
    // stop_and_reap gives up t even when the thread runs on, so this duplicate is what later shows
    // the end.
    platform::Thread watcher = t.duplicate();
    // The thread should already be blocked on release when the reap begins, as one of the two
    // waits that let time move.
    ASSERT_TRUE(clock.wait_blocked(1));
    clock.set_auto_advance(2);  // the stubborn wait plus the reap's bounded wait

    const int64_t start = platform::now_ms();
    EXPECT_FALSE(platform::stop_and_reap(t, 3000));
    EXPECT_EQ(platform::now_ms() - start, 3000);
    EXPECT_FALSE(t.valid());
    EXPECT_FALSE(watcher.ended());

    clock.set_auto_advance(0);
    release.set();
    EXPECT_EQ(watcher.wait(platform::kInfinite), kWaitObject0);
}

TEST(SyncThread, ExceptionEndsOnlyTheThread) {
    // In a plain std::thread an exception leaving the function would terminate the process; here
    // the thread just ends and signals as usual.
    platform::Thread t = platform::start_thread([] { throw std::runtime_error("boom"); }, "thrower");
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(t.wait(kBoundMs), kWaitObject0);
}

TEST(SyncThread, StopRequestOfAForeignThreadNeverSignals) {
    // The test's own thread did not come from start_thread, yet it may ask for a stop request and
    // wait on the item; the wait simply times out.
    EXPECT_FALSE(platform::stop_requested());
    EXPECT_EQ(platform::wait_one(platform::stop_request_item(), 0), kWaitTimeout);
}

TEST(SyncThread, RealtimePriorityIsBestEffort) {
    auto gate = create_event(EventReset::kManual, false);
    auto gate_for_thread = gate.duplicate();
    platform::Thread t = platform::start_thread([&] { gate_for_thread.wait(platform::kInfinite); });
    // Whether the priority may be raised depends on the machine, so both outcomes pass, but a
    // refusal must report kErrAccessDenied.
    if (!platform::set_thread_realtime(t)) {
        EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);
    }
    gate.set();
    ASSERT_EQ(t.wait(kBoundMs), kWaitObject0);
    // The handle is still open here, but the thread has ended, and that alone makes the call fail.
    EXPECT_FALSE(platform::set_thread_realtime(t));
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
}

}  // namespace
