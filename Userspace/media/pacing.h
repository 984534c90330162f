// The 10 ms pacing of the audio threads. The threads pace against absolute deadlines on the
// monotonic clock (PacingClock): each tick's deadline is the previous one plus 10 ms, whatever the
// work between ticks, so the long-run rate is exact.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/sync/event.h"
#include "platform/sync/wait.h"

inline constexpr int64_t PACING_TICK_US = 10000;
inline constexpr int64_t PACING_PERIOD_NS = PACING_TICK_US * 1000;

// Ticks a late thread makes up at once, one after another; beyond it the clock starts over.
inline constexpr uint64_t PACING_CATCH_UP_MAX = 5;

// The deadlines of one stream's ticks.
struct PacingClock {
    int64_t next_ns = 0;   // the coming tick's deadline
    uint64_t skipped = 0;  // ticks dropped because a thread fell more than PACING_CATCH_UP_MAX behind
    uint64_t resyncs = 0;  // times it did
};

// A new stream: its first tick at the next whole period of the monotonic clock after now_ns. Every
// stream's ticks fall on the same grid, so the threads that pace them wake together and the device
// loop they signal handles their work in one wake.
void pacing_start(PacingClock& clock, int64_t now_ns);

// After the tick due at clock.next_ns ran at now_ns: the next deadline is one period later. A thread
// that ran late finds the deadlines it missed already passed and makes their ticks up at once, so
// every period gets its tick; more than PACING_CATCH_UP_MAX of them behind, it drops them instead
// (counted in skipped) and the next deadline is the first one on the grid after now_ns.
// Returns the ticks dropped by this call.
uint64_t pacing_advance(PacingClock& clock, int64_t now_ns);

// What ended a pacing thread's wait for its next tick.
enum class PacingWake {
    tick,      // the stream runs and the tick's deadline has come
    shutdown,  // the thread's shutdown event or a stop request
    failed,    // the wait itself failed (last_error says why)
};

// A pacing thread's wait for its next tick: idle until the stream runs (start_stop set), then one
// sleep to the tick's deadline. A stream that starts anew starts a new grid of deadlines. A shutdown
// or stop set during the sleep is seen as it ends, from memory, at most one period late.
PacingWake pacing_wait(PacingClock& clock, const platform::Event& shutdown, const platform::Event& start_stop,
                       const platform::WaitItem& stop);

// How late a thread woke for its ticks: a count per 50 us of lateness, the last bucket for 20 ms
// and more. Written by the pacing thread, read by whoever measures it.
inline constexpr int64_t PACING_LATENESS_BUCKET_NS = 50'000;
struct PacingLateness {
    std::array<std::atomic<uint32_t>, 401> buckets{};
};
void pacing_note_lateness(PacingLateness& lateness, int64_t late_ns);
