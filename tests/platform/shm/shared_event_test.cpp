#include "platform/shm/shared_event.h"

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/last_error.h"
#include "platform/shm/shared_memory.h"
#include "shm_test_prefix.h"

namespace {

using platform::kWaitObject0;
using platform::kWaitTimeout;
using platform::shm::create_shared_event;
using platform::shm::open_shared_event;

class ShmEvent : public ::testing::Test {
protected:
    void SetUp() override { use_test_shm_prefix(); }
};

TEST_F(ShmEvent, AutoResetSignalsCollapseAndEachIsTakenOnce) {
    platform::shm::SharedEvent created = create_shared_event("Global\\EV_AUTO", {});
    ASSERT_TRUE(created.valid());
    platform::shm::SharedEvent opened = open_shared_event("Global\\EV_AUTO");
    ASSERT_TRUE(opened.valid());

    EXPECT_EQ(opened.wait(0), kWaitTimeout);  // not signalled when made
    ASSERT_TRUE(created.set());
    ASSERT_TRUE(created.set());
    EXPECT_EQ(opened.wait(0), kWaitObject0);
    EXPECT_EQ(opened.wait(0), kWaitTimeout);
    EXPECT_EQ(created.wait(20), kWaitTimeout);
}

TEST_F(ShmEvent, WaitEndsForTheSignalOrForItsOtherCondition) {
    platform::shm::SharedEvent ev = create_shared_event("Global\\EV_ALSO", {});
    ASSERT_TRUE(ev.valid());
    std::atomic<bool> stop{false};
    const auto stopped = [&] { return stop.load(); };

    // The signal comes first even when the other condition holds too.
    ev.set();
    stop = true;
    EXPECT_EQ(ev.wait(1000, stopped), kWaitObject0);
    EXPECT_EQ(ev.wait(1000, stopped), kWaitObject0 + 1);

    // A waiter blocked without a time limit sees the condition once woken.
    stop = false;
    std::atomic<uint32_t> got{0xFFFF};
    std::thread waiter([&] { got = ev.wait(platform::kInfinite, stopped); });
    stop = true;
    while (got.load() == 0xFFFF) {
        ev.wake_waiters();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(got.load(), kWaitObject0 + 1);
}

TEST_F(ShmEvent, SignalsCrossProcesses) {
    platform::shm::SharedEvent ping = create_shared_event("Global\\EV_PING", {});
    platform::shm::SharedEvent pong = create_shared_event("Global\\EV_PONG", {});
    ASSERT_TRUE(ping.valid() && pong.valid());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::shm::SharedEvent in = open_shared_event("Global\\EV_PING");
        platform::shm::SharedEvent out = open_shared_event("Global\\EV_PONG");
        int code = 1;
        if (in.valid() && out.valid() && in.wait(10000) == kWaitObject0 && out.set()) code = 0;
        ::_exit(code);
    }
    ASSERT_TRUE(ping.set());
    EXPECT_EQ(pong.wait(10000), kWaitObject0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ShmEvent, OpenRefusesWhatIsNotAnEvent) {
    // Same size as an event, but never initialised as one.
    platform::shm::SharedMemory plain = platform::shm::create_shared_memory("Global\\EV_PLAIN", 4096, {});
    ASSERT_TRUE(plain.valid());
    EXPECT_FALSE(open_shared_event("Global\\EV_PLAIN").valid());
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidData);

    EXPECT_FALSE(open_shared_event("Global\\EV_NONE").valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);

    platform::shm::SharedEvent closed;
    EXPECT_FALSE(closed.set());
    EXPECT_EQ(closed.wait(0), platform::kWaitFailed);
}

}  // namespace
