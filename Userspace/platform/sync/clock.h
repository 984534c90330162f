// Monotonic time, sleeping, and the virtual clock that tests install.
//
// Every timed wait of the platform layer (sleep_ms, event waits, wait-any time-outs, waitable
// timers, thread-end waits) reads its time from here. While a VirtualClock is installed, time
// stands still until the test moves it, so code that waits 10 s or 46 s runs in microseconds:
//
//   platform::VirtualClock clock;            // time now frozen at a fixed start value
//   std::thread t([] { platform::sleep_ms(46000); });
//   clock.wait_blocked(1);                   // real-time wait until t is blocked in a platform wait
//   clock.advance(46000);                    // wakes t: its deadline has passed
//
// Two ways to move time:
//  - Manual: advance(ms) / advance_ns(ns) / advance_to_next(). Every wait whose deadline is at or
//    before the new time wakes (and then sees a time-out unless its object was signalled), every
//    waitable timer whose due time has passed fires. wait_blocked(n) makes this deterministic: it
//    returns once n threads are blocked in platform waits.
//  - Auto-advance: set_auto_advance(n). Whenever n threads are blocked in platform waits (timed or
//    infinite), time jumps to the earliest pending deadline (a wait's time-out or a timer's due
//    time). With n = the number of threads the test runs through the code, every wait that would
//    time out does so at once, in deadline order, and waits that a peer satisfies still see that
//    peer first as long as the peer itself is one of the n threads.
//
// Only platform waits count as "blocked": a thread inside recv() or a std::mutex does not.
// Destroying the VirtualClock ends every pending timed wait (as a time-out) and fires pending
// timers, so a test that ends early never leaves a thread hanging; waits without a time limit go
// on waiting for their objects, and later waits use real time again.
// One VirtualClock at a time; it is process-wide (all threads see the same virtual time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Time-out value meaning "wait without a time limit" (all time-outs are milliseconds).
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Monotonic time since an arbitrary origin (CLOCK_MONOTONIC, or the virtual clock when installed).
int64_t now_ns();
int64_t now_ms();

// Sleeps at least ms milliseconds (of virtual time when a virtual clock is installed).
// sleep_ms(0) yields the processor; sleep_ms(kInfinite) never returns.
void sleep_ms(uint32_t ms);

// Sleeps until the monotonic clock reaches deadline_ns (as now_ns() reads it), in one system call
// in real time; returns at once when the deadline has passed. Nothing wakes it earlier: a caller
// that must also notice a stop checks for it after each sleep.
void sleep_until_ns(int64_t deadline_ns);

class VirtualClock {
public:
    // Virtual time starts here: far from zero, so code that subtracts periods stays positive.
    static constexpr int64_t kDefaultStartNs = 1'000'000'000'000;  // 1000 s

    explicit VirtualClock(int64_t start_ns = kDefaultStartNs);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Moves time forward (never backward) and wakes what became due.
    void advance(int64_t ms);
    void advance_ns(int64_t ns);
    // Jumps to the earliest pending deadline; false when nothing is pending.
    bool advance_to_next();

    // 0 turns auto-advance off (the default).
    void set_auto_advance(size_t participants);

    // Threads blocked in platform waits right now.
    size_t blocked() const;
    // Real-time wait until at least n threads are blocked; false after real_timeout_ms.
    bool wait_blocked(size_t n, uint32_t real_timeout_ms = 5000) const;
    // Deadlines pending (waits with a time-out and armed timers).
    size_t pending_deadlines() const;
};

}  // namespace platform
