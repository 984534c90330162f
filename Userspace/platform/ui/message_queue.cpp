/*
 * Delivers posted messages, quit requests and timers to the thread that owns a window. Posters
 * find the owner's queue through the window table, change it under its lock and signal its
 * eventfd. The owner takes one entry at a time through take_locked() and, in get_message(), sleeps
 * in wait_for_change() when there is nothing to take. A change that the owner must notice has to
 * signal the descriptor, or the owner sleeps on with its old time-out. Window procedures are
 * called with the queue's lock released, so they may post or set timers themselves.
 */
#include "platform/ui/message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <limits>
#include <map>
#include <string>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/wait.h"
#include "platform/ui/backend.h"
#include "platform/ui/window_table.h"

namespace platform::ui {

namespace {

constexpr uint32_t kTimerMinimumMs = 10;
constexpr uint32_t kTimerMaximumMs = 0x7FFFFFFF;
// Means that no timer is pending; wait_for_change() then waits without a time limit.
constexpr int64_t kNoDue = std::numeric_limits<int64_t>::max();

void changed_locked(detail::Queue& q) { q.wake.signal(); }

// Sleeps until the queue changes or the clock reaches due_ms.
void wait_for_change(detail::Queue& q, int64_t due_ms)
{
    uint32_t timeout = kInfinite;
    // A due time already past gives a time-out of 0. A distant one stops at kInfinite - 1, because
    // kInfinite itself would drop the limit.
    if (due_ms != kNoDue)
        timeout = static_cast<uint32_t>(std::clamp<int64_t>(due_ms - now_ms(), 0, kInfinite - 1));
    // When the backend reports true, the wait is over and wait_one() below is skipped. Waking too
    // early does no harm, since get_message() looks at the queue again after each wait.
    if (q.wake.fd() >= 0 && backend().wait_queue(q.wake.fd(), timeout)) {
        q.wake.drain();
        return;
    }
    if (q.wake.fd() < 0) {
        // No wake descriptor: poll in short steps rather than block for good.
        sleep_ms(std::min<uint32_t>(timeout, 10));
        return;
    }
    wait_one(WaitItem::readable(q.wake.fd()), timeout);
    q.wake.drain();
}

// Takes the next message under the queue's lock: posted, then quit (when asked for), then the
// earliest due timer. Fills next_due with the earliest pending due time when nothing is taken.
bool take_locked(detail::Queue& q, Message& out, bool take_quit, int64_t& next_due)
{
    next_due = kNoDue;
    if (!q.posted.empty()) {
        out = q.posted.front();
        q.posted.pop_front();
        return true;
    }
    // With take_quit false the request stays set and the timers below are still served;
    // pump_messages() relies on this.
    if (q.quit && take_quit) {
        q.quit = false;
        // The code passes through unsigned so that a negative one is not sign-extended: -1 arrives
        // as 0xFFFFFFFF even where uintptr_t has 64 bits.
        out = Message{Window{}, kMsgQuit, static_cast<uintptr_t>(static_cast<unsigned>(q.quit_code)), 0};
        return true;
    }
    if (q.timers.empty())
        return false;
    auto earliest = q.timers.begin();
    // The strict comparison leaves the timer that stands first in the list as the winner when two
    // are due at the same time.
    for (auto it = q.timers.begin(); it != q.timers.end(); ++it)
        if (it->due_ms < earliest->due_ms)
            earliest = it;
    const int64_t now = now_ms();
    if (earliest->due_ms > now) {
        next_due = earliest->due_ms;
        return false;
    }
    out = Message{earliest->window, kMsgTimer, earliest->id, 0};
    if (earliest->mode == TimerMode::one_shot) {
        q.timers.erase(earliest);
    } else {
        // Counted from now and not from the old due time, so missed periods are not made up. A 100
        // ms timer due at 1000 but taken at 1350 gives one message and is due again at 1450.
        earliest->due_ms = now + earliest->period_ms;
    }
    return true;
}

std::shared_ptr<detail::Queue> queue_of(Window window)
{
    const auto entry = detail::find_window(window);
    if (!entry) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    return entry->queue;
}

}  // namespace

namespace detail {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        DUVO_ERR("Message queue: eventfd failed (%d)", errno);
}

WakeFd::~WakeFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void WakeFd::signal() const
{
    if (fd_ < 0)
        return;
    const uint64_t one = 1;
    // A full counter (EAGAIN) is readable already, which is all a waiter needs.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read resets the counter, however many signals have added up. The descriptor is non-blocking,
// so with nothing to read the loop ends on EAGAIN instead of hanging.
void WakeFd::drain() const
{
    uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Removes the window's posted messages and timers in one locked step. The signal lets a sleeping
// owner work out its time-out again, as the old one may belong to a timer that is now gone.
void forget_window_messages(Queue& q, Window window)
{
    std::lock_guard guard(q.lock);
    std::erase_if(q.posted, [window](const Message& m) { return m.window == window; });
    std::erase_if(q.timers, [window](const Timer& t) { return t.window == window; });
    changed_locked(q);
}

}  // namespace detail

bool post_message(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    const auto q = queue_of(window);
    if (!q)
        return false;
    std::lock_guard guard(q->lock);
    // The limit counts posted messages only, so timers and the quit request are still accepted
    // when the queue is full.
    if (q->posted.size() >= kQueueLimit) {
        set_last_error(kErrNotEnoughMemory);
        return false;
    }
    q->posted.push_back(Message{window, msg, wparam, lparam});
    changed_locked(*q);
    return true;
}

size_t post_to_all_windows(uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    size_t count = 0;
    // A window that has vanished or whose queue is full is left out of the count, and the others
    // still get the message.
    for (const auto& entry : detail::all_windows())
        if (post_message(entry->self, msg, wparam, lparam))
            ++count;
    return count;
}

void post_quit(int exit_code)
{
    const auto q = detail::this_thread_queue();
    std::lock_guard guard(q->lock);
    // The request is a flag and not a queue entry, so messages posted after this call are still
    // delivered before it. A second call before it is taken merely replaces the exit code.
    q->quit = true;
    q->quit_code = exit_code;
    changed_locked(*q);
}

bool get_message(Message& out)
{
    const auto q = detail::this_thread_queue();
    for (;;) {
        int64_t next_due = kNoDue;
        {
            std::lock_guard guard(q->lock);
            if (take_locked(*q, out, true, next_due))
                return out.id != kMsgQuit;
        }
        // A change after the lock was left has already made the descriptor readable.
        wait_for_change(*q, next_due);
    }
}

bool peek_message(Message& out)
{
    const auto q = detail::this_thread_queue();
    std::lock_guard guard(q->lock);
    int64_t next_due = kNoDue;
    return take_locked(*q, out, true, next_due);
}

intptr_t dispatch_message(const Message& msg)
{
    if (msg.id == kMsgQuit)
        return 0;
    const auto entry = detail::find_window(msg.window);
    if (!entry)
        return 0;
    return entry->proc(msg.window, msg.id, msg.wparam, msg.lparam);
}

size_t pump_messages()
{
    const auto q = detail::this_thread_queue();
    size_t budget = 0;
    {
        std::lock_guard guard(q->lock);
        // What is there now; a handler that posts again does not keep the pump going.
        budget = q->posted.size() + q->timers.size();
    }
    size_t count = 0;
    // With 3 posted messages and 2 timers at the start, at most 5 messages are dispatched. The
    // loop ends sooner if some of the timers are not yet due.
    while (count < budget) {
        Message m;
        {
            // The lock covers only the taking. It must be free again before dispatch_message(),
            // whose handler may post to this same queue.
            std::lock_guard guard(q->lock);
            int64_t next_due = kNoDue;
            if (!take_locked(*q, m, false, next_due))
                break;
        }
        dispatch_message(m);
        ++count;
    }
    return count;
}

bool set_timer(Window window, uintptr_t id, uint32_t period_ms, TimerMode mode)
{
    const auto q = queue_of(window);
    if (!q)
        return false;
    const uint32_t period = std::clamp(period_ms, kTimerMinimumMs, kTimerMaximumMs);
    std::lock_guard guard(q->lock);
    const int64_t due = now_ms() + period;
    // At most one timer exists for a pair of window and id: a match gets the new period, mode and
    // due time in place.
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const detail::Timer& t) { return t.window == window && t.id == id; });
    if (it != q->timers.end()) {
        it->period_ms = period;
        it->mode = mode;
        it->due_ms = due;
    } else {
        q->timers.push_back(detail::Timer{window, id, period, mode, due});
    }
    changed_locked(*q);
    return true;
}

bool kill_timer(Window window, uintptr_t id)
{
    const auto q = queue_of(window);
    if (!q)
        return false;
    std::lock_guard guard(q->lock);
    const auto removed = std::erase_if(
        q->timers, [&](const detail::Timer& t) { return t.window == window && t.id == id; });
    if (removed == 0) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    changed_locked(*q);
    return true;
}

bool post_end_of_session(Window window)
{
    static std::atomic<bool> posted{false};
    // The exchange reads and sets the flag in one step, so of two threads arriving together only
    // one goes on to post.
    if (posted.exchange(true))
        return false;
    return post_message(window, kMsgQueryEndSession, 0, 0);
}

uint32_t register_message(std::string_view name)
{
    static std::mutex lock;
    static std::map<std::string, uint32_t> names;
    if (name.empty()) {
        set_last_error(kErrInvalidParameter);
        return 0;
    }
    std::string key(name);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can be.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::lock_guard guard(lock);
    if (const auto it = names.find(key); it != names.end())
        return it->second;
    const size_t capacity = kMsgRegisteredLast - kMsgRegisteredFirst + 1;
    if (names.size() >= capacity) {
        set_last_error(kErrNotEnoughMemory);
        return 0;
    }
    // Names are never removed, so their count is also the next free offset: the first name gets
    // kMsgRegisteredFirst, the second that plus 1. Removing entries would make numbers repeat.
    const auto id = static_cast<uint32_t>(kMsgRegisteredFirst + names.size());
    names.emplace(std::move(key), id);
    return id;
}

}  // namespace platform::ui
