/*
 * Checks the per-thread message queue, its windows and its timers. Posts from other threads go
 * into the queue of the thread that created the window; run_loop takes them out with get_message
 * and dispatch_message hands them to the window's procedure, which records them in globals. Quit
 * is a request that comes out only once the posted messages are gone, and its code becomes the
 * result of the loop. Timer tests replace real time with a VirtualClock, which is created before
 * the window and its timers so that their deadlines are counted on it.
 */
#include "platform/ui/message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/sync/clock.h"

using namespace platform::ui;

namespace {

// Destroys the window at the end of a test, so no message or timer outlives it.
struct ScopedWindow {
    explicit ScopedWindow(WindowProc proc) : w(create_window(proc, "test")) {}
    ~ScopedWindow() { destroy_window(w); }
    Window w;
};

// Filled by record_proc on the dispatching thread only, so it needs no lock even while other
// threads post. Tests clear it first because it outlives them.
std::vector<Message> g_seen;

intptr_t record_proc(Window w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    g_seen.push_back(Message{w, msg, wparam, lparam});
    if (msg == kMsgClose)
        post_quit(7);
    return 0;
}

// Runs the calling thread's loop until quit; returns the exit code.
int run_loop()
{
    Message m;
    // get_message returns false for the quit request but still fills m, which is why the id and
    // the exit code can be read after the loop.
    while (get_message(m))
        dispatch_message(m);
    EXPECT_EQ(m.id, kMsgQuit);
    // The code travels in an unsigned wparam, and the cast brings a negative one back:
    // post_quit(-3) ends as -3.
    return static_cast<int>(m.wparam);
}

TEST(MessageQueue, PostsFromManyThreadsArriveInOrderPerPosterAndQuitEndsTheLoop)
{
    g_seen.clear();
    ScopedWindow win(record_proc);
    constexpr int kPosters = 8;
    constexpr uintptr_t kEach = 400;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (uintptr_t i = 0; i < kEach; ++i)
                ASSERT_TRUE(post_message(win.w, kMsgApp, i, p));
        });
    // Close is posted only after the posters have been joined, so it is queued behind their
    // messages and the quit it triggers cannot cut any of them off.
    std::thread closer([&] {
        for (auto& t : posters)
            t.join();
        post_message(win.w, kMsgClose, 0, 0);
    });
    const int code = run_loop();  // reads while the posters post
    closer.join();

    EXPECT_EQ(code, 7);
    // 8 posters with 400 messages each, plus the close message, make 3201.
    ASSERT_EQ(g_seen.size(), kPosters * kEach + 1);
    EXPECT_EQ(g_seen.back().id, kMsgClose);
    // Maps a poster, carried in lparam, to the number expected from it next, starting at 0.
    // Messages of different posters may interleave freely, but the wparam values of one poster
    // must run 0, 1, 2 and so on.
    std::map<intptr_t, uintptr_t> next;
    for (size_t i = 0; i + 1 < g_seen.size(); ++i) {
        const Message& m = g_seen[i];
        EXPECT_EQ(m.window, win.w);
        EXPECT_EQ(m.wparam, next[m.lparam]++) << "poster " << m.lparam;
    }
}

TEST(MessageQueue, QuitComesAfterThePostedMessages)
{
    g_seen.clear();
    ScopedWindow win(record_proc);
    post_message(win.w, kMsgApp + 1, 0, 0);
    post_quit(-3);
    // Posted after the quit request and still delivered before it: quit does not take a place in
    // the queue but waits until the queue is empty.
    post_message(win.w, kMsgApp + 2, 0, 0);
    EXPECT_EQ(run_loop(), -3);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].id, kMsgApp + 1);
    EXPECT_EQ(g_seen[1].id, kMsgApp + 2);
    Message m;
    EXPECT_FALSE(peek_message(m)) << "the quit request is taken once";
}

TEST(MessageQueue, DestroyedWindowTakesNoMoreMessagesAndLosesItsQueuedOnes)
{
    g_seen.clear();
    platform::VirtualClock clock;
    ScopedWindow keep(record_proc);
    Window gone = create_window(record_proc, "gone");
    post_message(gone, kMsgApp, 1, 0);
    post_message(keep.w, kMsgApp, 2, 0);
    set_timer(gone, 1, 100);
    ASSERT_TRUE(destroy_window(gone));

    // The error is cleared first, so the code checked below can only come from the refused post.
    platform::set_last_error(0);
    EXPECT_FALSE(post_message(gone, kMsgApp, 3, 0));
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
    EXPECT_FALSE(set_timer(gone, 2, 100));
    // Dispatching straight to the dead window returns 0 without calling its procedure, which the
    // empty g_seen at the end confirms.
    EXPECT_EQ(dispatch_message(Message{gone, kMsgApp, 4, 0}), 0);

    // Goes well past the 100 ms of the timer, which would be due by now had it survived its
    // window.
    clock.advance(1000);
    Message m;
    ASSERT_TRUE(peek_message(m));
    EXPECT_EQ(m.window, keep.w);
    EXPECT_FALSE(peek_message(m)) << "neither the message nor the timer of the destroyed window";
    EXPECT_TRUE(g_seen.empty());
}

TEST(MessageQueue, FullQueueRefusesPostsUntilDrained)
{
    ScopedWindow win(record_proc);
    for (size_t i = 0; i < kQueueLimit; ++i)
        ASSERT_TRUE(post_message(win.w, kMsgApp, i, 0));
    EXPECT_FALSE(post_message(win.w, kMsgApp, 0, 0));
    EXPECT_EQ(platform::last_error(), platform::kErrNotEnoughMemory);
    Message m;
    size_t drained = 0;
    while (peek_message(m))
        ++drained;
    EXPECT_EQ(drained, kQueueLimit);
    EXPECT_TRUE(post_message(win.w, kMsgApp, 0, 0));
    // Takes the last message out again, so the thread's queue is empty when the test ends.
    peek_message(m);
}

intptr_t repost_proc(Window w, uint32_t msg, uintptr_t, intptr_t)
{
    if (msg == kMsgApp)
        post_message(w, kMsgApp, 0, 0);
    return 0;
}

TEST(MessageQueue, PumpServesWhatIsQueuedAndLeavesQuitAlone)
{
    ScopedWindow win(repost_proc);
    post_message(win.w, kMsgApp, 0, 0);
    post_quit(4);
    // The pump handles only what was queued when it began. The handler's new message stays for the
    // next round; without that bound, repost_proc would keep it running forever.
    EXPECT_EQ(pump_messages(), 1u) << "a handler that posts again does not keep the pump going";
    Message m;
    ASSERT_TRUE(peek_message(m));
    EXPECT_EQ(m.id, kMsgApp);
    // The pump left the quit request pending, so it comes out here, after the reposted message,
    // with its code 4.
    EXPECT_FALSE(get_message(m));
    EXPECT_EQ(m.wparam, 4u);
}

TEST(MessageQueue, RegisteredMessagesAreStablePerNameIgnoringCase)
{
    const uint32_t a = register_message("TaskbarCreated");
    EXPECT_GE(a, static_cast<uint32_t>(kMsgRegisteredFirst));
    EXPECT_LE(a, static_cast<uint32_t>(kMsgRegisteredLast));
    EXPECT_EQ(register_message("TaskbarCreated"), a);
    EXPECT_EQ(register_message("TASKBARCREATED"), a);
    const uint32_t b = register_message("SomethingElse");
    EXPECT_NE(b, 0u);
    EXPECT_NE(b, a);
    EXPECT_EQ(register_message(""), 0u);
}

// ---- window timers ----

struct TimerHit {
    uintptr_t id;
    int64_t at_ms;
    bool operator==(const TimerHit&) const = default;
};
std::vector<TimerHit> g_hits;  // written by the loop's thread only
int64_t g_start_ms = 0;
int g_ticks_of_1 = 0;

intptr_t timer_proc(Window w, uint32_t msg, uintptr_t wparam, intptr_t)
{
    if (msg != kMsgTimer)
        return 0;
    g_hits.push_back(TimerHit{wparam, platform::now_ms() - g_start_ms});
    // Timer 1 repeats until its third tick, when the handler kills it. Without this it would go on
    // firing until timer 9 ends the loop.
    if (wparam == 1 && ++g_ticks_of_1 == 3)
        kill_timer(w, 1);
    if (wparam == 3)
        kill_timer(w, 3);  // a one-shot the classic way: killed by its own handler
    if (wparam == 9)
        post_quit(0);
    return 0;
}

intptr_t timer_or_close_proc(Window w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == kMsgClose)
        post_quit(7);
    return timer_proc(w, msg, wparam, lparam);
}

TEST(WindowTimers, RepeatingAndOneShotTimersFollowTheVirtualClock)
{
    g_hits.clear();
    g_ticks_of_1 = 0;
    platform::VirtualClock clock;
    clock.set_auto_advance(1);  // this thread alone: each wait jumps to its deadline
    g_start_ms = platform::now_ms();
    ScopedWindow win(timer_proc);
    set_timer(win.w, 1, 1000);
    set_timer(win.w, 2, 1500, TimerMode::one_shot);
    set_timer(win.w, 3, 2500);
    set_timer(win.w, 4, 700);
    // Setting an id again on the same window replaces both its period and its mode, so timer 4
    // fires once at 1200 and never at 700.
    set_timer(win.w, 4, 1200, TimerMode::one_shot);  // re-armed: the first setting is gone
    set_timer(win.w, 9, 10000, TimerMode::one_shot);
    run_loop();
    // Times are in milliseconds since the start. Timer 1 ticks at 1000, 2000 and 3000 and is then
    // killed; timer 3 kills itself at 2500; timer 9 quits the loop at 10000.
    const std::vector<TimerHit> expected{{1, 1000}, {4, 1200}, {2, 1500}, {1, 2000},
                                         {3, 2500}, {1, 3000}, {9, 10000}};
    EXPECT_EQ(g_hits, expected);
    EXPECT_FALSE(kill_timer(win.w, 2)) << "a one-shot timer is gone once it fired";
}

TEST(WindowTimers, TimerArmedFromAnotherThreadWakesTheWaitingLoop)
{
    g_hits.clear();
    g_ticks_of_1 = 0;
    platform::VirtualClock clock;
    g_start_ms = platform::now_ms();
    ScopedWindow win(timer_or_close_proc);
    std::atomic<bool> loop_done{false};
    std::thread armer([&] {
        // Arming starts only when the loop is blocked, so the test really covers waking a waiting
        // thread and not a timer that was there before the wait.
        EXPECT_TRUE(clock.wait_blocked(1));  // the loop waits with no deadline
        set_timer(win.w, 9, 2500, TimerMode::one_shot);
        // The woken loop has to go back to waiting, now with the timer's deadline, before the
        // clock moves. The poll gives up after about 5000 short sleeps instead of hanging.
        for (int i = 0; i < 5000 && clock.pending_deadlines() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One millisecond short of the deadline, then the last one: a timer that fired early would
        // be recorded at 2499 and not at 2500.
        clock.advance(2499);
        clock.advance(1);
        for (int i = 0; i < 5000 && !loop_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The close handler quits with 7 instead of 0, so a missed timer shows as a wrong exit
        // code and the test still ends.
        if (!loop_done)
            post_message(win.w, kMsgClose, 0, 0);  // a loop that missed the timer ends as a failure
    });
    EXPECT_EQ(run_loop(), 0);
    loop_done = true;
    armer.join();
    const std::vector<TimerHit> expected{{9, 2500}};
    EXPECT_EQ(g_hits, expected);
}

}  // namespace
