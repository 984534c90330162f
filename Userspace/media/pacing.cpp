#include "media/pacing.h"

#include <algorithm>

#include "platform/sync/clock.h"

void pacing_start(PacingClock& clock, int64_t now_ns)
{
    clock.next_ns = (now_ns / PACING_PERIOD_NS + 1) * PACING_PERIOD_NS;
}

uint64_t pacing_advance(PacingClock& clock, int64_t now_ns)
{
    clock.next_ns += PACING_PERIOD_NS;
    if (now_ns < clock.next_ns)
        return 0;
    // Deadlines already passed, the coming one included.
    const uint64_t overdue = static_cast<uint64_t>((now_ns - clock.next_ns) / PACING_PERIOD_NS) + 1;
    if (overdue <= PACING_CATCH_UP_MAX)
        return 0;
    clock.next_ns += static_cast<int64_t>(overdue) * PACING_PERIOD_NS;
    clock.skipped += overdue;
    ++clock.resyncs;
    return overdue;
}

PacingWake pacing_wait(PacingClock& clock, const platform::Event& shutdown, const platform::Event& start_stop,
                       const platform::WaitItem& stop)
{
    const bool streaming = start_stop.is_set();
    uint32_t r = platform::wait_any({shutdown, start_stop, stop}, platform::kInfinite);
    if (r == platform::kWaitObject0 + 1) {
        if (!streaming || clock.next_ns == 0)
            pacing_start(clock, platform::now_ns());
        platform::sleep_until_ns(clock.next_ns);
        r = platform::wait_any({shutdown, stop}, 0);
        if (r == platform::kWaitTimeout)
            return PacingWake::tick;
    }
    return r == platform::kWaitFailed ? PacingWake::failed : PacingWake::shutdown;
}

void pacing_note_lateness(PacingLateness& lateness, int64_t late_ns)
{
    const int64_t last = static_cast<int64_t>(lateness.buckets.size()) - 1;
    const int64_t at = std::clamp<int64_t>(late_ns / PACING_LATENESS_BUCKET_NS, 0, last);
    lateness.buckets[static_cast<size_t>(at)].fetch_add(1, std::memory_order_relaxed);
}
