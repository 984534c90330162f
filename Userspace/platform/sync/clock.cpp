#include "platform/sync/clock.h"

#include <poll.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/virtual_time.h"
#include "platform/sync/wait.h"

namespace platform {

namespace {

// The installed virtual clock. Entries are only touched under g_mutex; now is also read without it.
struct VirtualState {
    std::mutex mutex;
    std::condition_variable blocked_changed;
    std::atomic<bool> installed{false};
    std::atomic<int64_t> now_ns{0};
    std::vector<detail::ClockEntry*> entries;
    size_t auto_participants = 0;
};

VirtualState& vstate() {
    static VirtualState state;
    return state;
}

// Waits whose deadline has fired are about to run, so they no longer count as blocked.
size_t blocked_locked(const VirtualState& s) {
    return static_cast<size_t>(
        std::count_if(s.entries.begin(), s.entries.end(), [](const detail::ClockEntry* e) { return !e->is_timer && !e->fired; }));
}

void fire(detail::ClockEntry& e) {
    e.fired = true;
    if (e.is_timer) {
        // Expire the timerfd now and wait until it has expired, so a test sees the timer signalled
        // as soon as advance() returns. Expiry is read from the timer itself, not from readability:
        // a waiter may already have taken the expiry.
        itimerspec spec{};
        spec.it_value.tv_nsec = 1;
        if (::timerfd_settime(e.fd, 0, &spec, nullptr) != 0) {
            DUVO_ERR("virtual clock: timerfd_settime failed: %s", std::strerror(errno));
            return;
        }
        for (int i = 0; i < 10000; ++i) {
            itimerspec left{};
            if (::timerfd_gettime(e.fd, &left) != 0 || (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0))
                break;
            const timespec pause{0, 10000};
            ::nanosleep(&pause, nullptr);
        }
    } else {
        uint64_t one = 1;
        while (::write(e.fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

// Moves time to target (never back) and fires every entry now due. Caller holds the lock.
void advance_locked(VirtualState& s, int64_t target) {
    if (target > s.now_ns.load()) s.now_ns.store(target);
    const int64_t now = s.now_ns.load();
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        detail::ClockEntry& e = **it;
        if (!e.fired && e.deadline_ns <= now) {
            fire(e);
            // A fired timer is done with the clock; a fired wait still counts as blocked until it
            // has run and unregistered.
            if (e.is_timer) {
                it = s.entries.erase(it);
                continue;
            }
        }
        ++it;
    }
}

int64_t next_deadline_locked(const VirtualState& s) {
    int64_t next = detail::kNoDeadline;
    for (const detail::ClockEntry* e : s.entries) {
        if (!e->fired) next = std::min(next, e->deadline_ns);
    }
    return next;
}

void maybe_auto_advance_locked(VirtualState& s) {
    if (s.auto_participants == 0 || blocked_locked(s) < s.auto_participants) return;
    int64_t next = next_deadline_locked(s);
    if (next != detail::kNoDeadline) advance_locked(s, next);
}

}  // namespace

int64_t detail::real_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t now_ns() {
    VirtualState& s = vstate();
    if (s.installed.load(std::memory_order_acquire)) return s.now_ns.load();
    return detail::real_now_ns();
}

int64_t now_ms() { return now_ns() / 1'000'000; }

void sleep_ms(uint32_t ms) {
    if (ms == 0) {
        ::sched_yield();
        return;
    }
    detail::wait_objects({}, ms);
}

void sleep_until_ns(int64_t deadline_ns) {
    if (vstate().installed.load(std::memory_order_acquire)) {
        // Whole milliseconds of virtual time, rounded up: never before the deadline.
        const int64_t left_ms = (deadline_ns - now_ns() + 999'999) / 1'000'000;
        if (left_ms > 0) detail::wait_objects({}, static_cast<uint32_t>(std::min<int64_t>(left_ms, kInfinite - 1)));
        return;
    }
    if (deadline_ns <= 0) return;
    const timespec at{static_cast<time_t>(deadline_ns / 1'000'000'000),
                      static_cast<long>(deadline_ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool detail::vclock_installed() { return vstate().installed.load(std::memory_order_acquire); }

bool detail::vclock_register(ClockEntry& entry) {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    if (!s.installed.load()) return false;
    entry.fired = false;
    entry.released = false;
    s.entries.push_back(&entry);
    if (entry.deadline_ns <= s.now_ns.load()) {
        advance_locked(s, s.now_ns.load());
    }
    if (!entry.is_timer) s.blocked_changed.notify_all();
    maybe_auto_advance_locked(s);
    return true;
}

void detail::vclock_unregister(ClockEntry& entry) {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    auto it = std::find(s.entries.begin(), s.entries.end(), &entry);
    if (it == s.entries.end()) return;
    s.entries.erase(it);
    if (!entry.is_timer) s.blocked_changed.notify_all();
}

detail::EntryState detail::vclock_state(const ClockEntry& entry) {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    return EntryState{entry.released, s.now_ns.load()};
}

VirtualClock::VirtualClock(int64_t start_ns) {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    if (s.installed.load()) {
        // Two clocks would give threads two times; a test bug that must not pass silently.
        std::fputs("platform::VirtualClock: a virtual clock is already installed\n", stderr);
        std::abort();
    }
    s.now_ns.store(start_ns);
    s.auto_participants = 0;
    s.installed.store(true, std::memory_order_release);
    // The log's rate windows follow virtual time too.
    log_install_clock(now_ms);
}

VirtualClock::~VirtualClock() {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    for (detail::ClockEntry* e : s.entries) {
        e->released = true;
        if (!e->fired) fire(*e);
    }
    s.entries.clear();
    s.auto_participants = 0;
    s.installed.store(false, std::memory_order_release);
    s.blocked_changed.notify_all();
    log_install_clock(nullptr);
}

void VirtualClock::advance(int64_t ms) { advance_ns(ms * 1'000'000); }

void VirtualClock::advance_ns(int64_t ns) {
    if (ns < 0) return;
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    advance_locked(s, s.now_ns.load() + ns);
}

bool VirtualClock::advance_to_next() {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    int64_t next = next_deadline_locked(s);
    if (next == detail::kNoDeadline) return false;
    advance_locked(s, next);
    return true;
}

void VirtualClock::set_auto_advance(size_t participants) {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    s.auto_participants = participants;
    maybe_auto_advance_locked(s);
}

size_t VirtualClock::blocked() const {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    return blocked_locked(s);
}

bool VirtualClock::wait_blocked(size_t n, uint32_t real_timeout_ms) const {
    VirtualState& s = vstate();
    std::unique_lock lock(s.mutex);
    return s.blocked_changed.wait_for(lock, std::chrono::milliseconds(real_timeout_ms),
                                      [&] { return blocked_locked(s) >= n; });
}

size_t VirtualClock::pending_deadlines() const {
    VirtualState& s = vstate();
    std::lock_guard lock(s.mutex);
    return static_cast<size_t>(std::count_if(s.entries.begin(), s.entries.end(), [](const detail::ClockEntry* e) {
        return !e->fired && e->deadline_ns != detail::kNoDeadline;
    }));
}

}  // namespace platform
