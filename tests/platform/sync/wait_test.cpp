/*
 * Checks wait_any over events and file descriptors: which index it reports, what it takes and how
 * it fails. The lists usually start with an object that is not signalled, so the result
 * kWaitObject0 + i shows which later object ended the wait. A successful wait uses up an
 * auto-reset event, while a manual-reset event stays set until reset and a descriptor stays ready
 * until its data is read.
 */
#include "platform/sync/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/sync/event.h"

namespace {

using platform::create_event;
using platform::EventReset;
using platform::kWaitObject0;
using platform::kWaitTimeout;

// Real-time waits that a fault would leave hanging end here instead.
constexpr uint32_t kBoundMs = 5000;

TEST(SyncWaitAny, ReportsLowestIndexAndTakesOnlyThatEvent) {
    auto a = create_event(EventReset::kAuto, true);
    auto b = create_event(EventReset::kAuto, true);
    auto c = create_event(EventReset::kManual, true);
    auto never = create_event(EventReset::kAuto, false);

    // Index 0 is unset and the other three are set, so the lowest set index wins. Each call uses
    // up one auto-reset event, which moves the result from 1 to 2 to 3.
    EXPECT_EQ(platform::wait_any({never, a, b, c}, 0), kWaitObject0 + 1);
    EXPECT_FALSE(a.is_set());
    EXPECT_TRUE(b.is_set());
    EXPECT_EQ(platform::wait_any({never, a, b, c}, 0), kWaitObject0 + 2);
    EXPECT_EQ(platform::wait_any({never, a, b, c}, 0), kWaitObject0 + 3);
    EXPECT_EQ(platform::wait_any({never, a, b, c}, 0), kWaitObject0 + 3);  // manual stays set
    c.reset();
    EXPECT_EQ(platform::wait_any({never, a, b, c}, 0), kWaitTimeout);
}

TEST(SyncWaitAny, WakesWhenAnotherThreadSignals) {
    auto first = create_event(EventReset::kAuto, false);
    auto second = create_event(EventReset::kAuto, false);
    uint32_t result = 0;
    // Either order works: if set() runs before the wait begins, the auto-reset event keeps its
    // signal until the waiter takes it. result is read only after the join.
    std::thread waiter([&] { result = platform::wait_any({first, second}, platform::kInfinite); });
    second.set();
    waiter.join();
    EXPECT_EQ(result, kWaitObject0 + 1);
    EXPECT_FALSE(second.is_set());
}

TEST(SyncWaitAny, ReadableAndHungUpDescriptorsSignalWithoutBeingRead) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto quiet = create_event(EventReset::kAuto, false);
    auto item = platform::WaitItem::readable(sv[0]);

    EXPECT_EQ(platform::wait_any({quiet, item}, 0), kWaitTimeout);
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    EXPECT_EQ(platform::wait_any({quiet, item}, kBoundMs), kWaitObject0 + 1);
    EXPECT_EQ(platform::wait_any({quiet, item}, 0), kWaitObject0 + 1);  // data still unread
    char byte;
    ASSERT_EQ(::read(sv[0], &byte, 1), 1);
    EXPECT_EQ(platform::wait_any({quiet, item}, 0), kWaitTimeout);

    // Shutting down the peer leaves sv[0] at end of file, which counts as readable although no
    // byte arrives.
    std::thread closer([&] { ::shutdown(sv[1], SHUT_RDWR); });
    EXPECT_EQ(platform::wait_any({quiet, item}, kBoundMs), kWaitObject0 + 1);
    closer.join();
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(SyncWaitAny, BadArgumentsFail) {
    auto ok = create_event(EventReset::kAuto, true);
    auto closed = create_event(EventReset::kAuto, true);
    closed.close();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The item refers to the descriptor by number. A descriptor opened after the close below could
    // get the same number and make the item valid again, so the test opens none before the wait.
    auto stale_fd = platform::WaitItem::readable(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    // One item over the limit, each naming the set event ok, so only the count can be the reason
    // for the failure.
    std::vector<platform::WaitItem> too_many(platform::kMaxWaitObjects + 1, platform::WaitItem(ok));

    struct Case {
        const char* what;
        std::vector<platform::WaitItem> items;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"no objects", {}, platform::kErrInvalidParameter},
        {"too many objects", too_many, platform::kErrInvalidParameter},
        {"closed handle", {closed}, platform::kErrInvalidHandle},
        {"closed fd", {stale_fd}, platform::kErrInvalidHandle},
        {"negative fd", {platform::WaitItem::readable(-1)}, platform::kErrInvalidHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, since neighbouring cases expect the same code and a stale one
        // would pass.
        platform::set_last_error(0);
        EXPECT_EQ(platform::wait_any(c.items, 10), platform::kWaitFailed);
        EXPECT_EQ(platform::last_error(), c.error);
    }
    EXPECT_TRUE(ok.is_set());  // a rejected wait takes nothing
}

}  // namespace
