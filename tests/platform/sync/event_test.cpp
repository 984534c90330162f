#include "platform/sync/event.h"

#include <chrono>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"

namespace {

using platform::Event;
using platform::EventReset;

TEST(SyncEvent, ManualStaysSetAutoWakesOneWait) {
    struct Case {
        EventReset reset;
        uint32_t second_wait;
    };
    for (const Case& c : {Case{EventReset::kManual, platform::kWaitObject0}, Case{EventReset::kAuto, platform::kWaitTimeout}}) {
        Event e = platform::create_event(c.reset, false);
        ASSERT_TRUE(e.valid());
        EXPECT_EQ(e.wait(0), platform::kWaitTimeout);
        ASSERT_TRUE(e.set());
        ASSERT_TRUE(e.set());  // a second set does not queue a second signal
        EXPECT_EQ(e.wait(0), platform::kWaitObject0);
        EXPECT_EQ(e.wait(0), c.second_wait);
        e.reset();
        EXPECT_EQ(e.wait(0), platform::kWaitTimeout);
    }
}

TEST(SyncEvent, CreateOrOpenKeepsKindAndStateAndReportsExistence) {
    bool existed = true;
    Event first = platform::create_event(EventReset::kManual, true, "Local\\SYNC_TEST_KEEP", &existed);
    ASSERT_TRUE(first.valid());
    EXPECT_FALSE(existed);
    EXPECT_EQ(platform::last_error(), platform::kErrSuccess);

    // Asked for auto-reset and not signalled: gets the existing manual, signalled event.
    Event second = platform::create_event(EventReset::kAuto, false, "Local\\SYNC_TEST_KEEP", &existed);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(existed);
    EXPECT_EQ(platform::last_error(), platform::kErrAlreadyExists);
    EXPECT_EQ(second.wait(0), platform::kWaitObject0);
    EXPECT_EQ(second.wait(0), platform::kWaitObject0);

    // One object behind both handles.
    second.reset();
    EXPECT_EQ(first.wait(0), platform::kWaitTimeout);
}

TEST(SyncEvent, NameLivesWhileAnyHandleDoes) {
    const char* name = "Local\\SYNC_TEST_LIFETIME";
    Event opened = platform::open_event(name);
    EXPECT_FALSE(opened.valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);

    Event made = platform::create_event(EventReset::kAuto, false, name);
    Event dup = made.duplicate();
    made.close();
    opened = platform::open_event(name);
    ASSERT_TRUE(opened.valid());
    opened.set();
    EXPECT_EQ(dup.wait(0), platform::kWaitObject0);

    dup.close();
    opened.close();
    EXPECT_FALSE(platform::open_event(name).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);

    // A new event under the old name starts fresh, with the kind asked for.
    bool existed = true;
    Event again = platform::create_event(EventReset::kManual, false, name, &existed);
    EXPECT_FALSE(existed);
    again.set();
    EXPECT_EQ(again.wait(0), platform::kWaitObject0);
    EXPECT_EQ(again.wait(0), platform::kWaitObject0);
}

TEST(SyncEvent, ClosedHandleAndBadNameFail) {
    Event e = platform::create_event(EventReset::kManual, false);
    e.close();
    EXPECT_FALSE(e.set());
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
    EXPECT_EQ(e.wait(0), platform::kWaitFailed);
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);

    std::string too_long(platform::kMaxEventName + 1, 'x');
    EXPECT_FALSE(platform::create_event(EventReset::kAuto, false, too_long).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidParameter);
}

// Eight threads block on one auto-reset event; three sets wake exactly three of them, each once.
TEST(SyncEvent, ManyWaitersOneWakesPerSet) {
    constexpr int kWaiters = 8;
    constexpr int kSets = 3;
    Event work = platform::create_event(EventReset::kAuto, false);
    Event quit = platform::create_event(EventReset::kManual, false);
    std::mutex m;
    std::condition_variable cv;
    int woken_by_work = 0;
    int woken_by_quit = 0;

    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            uint32_t r = platform::wait_any({work, quit}, platform::kInfinite);
            std::lock_guard lock(m);
            (r == platform::kWaitObject0 ? woken_by_work : woken_by_quit) += 1;
            cv.notify_all();
        });
    }
    for (int k = 1; k <= kSets; ++k) {
        work.set();
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return woken_by_work == k; }));
    }
    quit.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken_by_work, kSets);
    EXPECT_EQ(woken_by_quit, kWaiters - kSets);
    EXPECT_EQ(work.wait(0), platform::kWaitTimeout);
}

}  // namespace
