// The pace at which captured packets are handed to a stream's reader. A sound server may deliver a
// source's audio in bursts far longer than a period (a source with a fixed latency of a second
// hands over a second at a time), while the reader is written for an audio engine: one period's
// packet per period, woken once for it. The pacer holds a burst back and releases its packets one
// period apart; packets that come at the period's pace or slower pass at once.
//
// The period is timed by the system clock and the source by its own, so packets that come a little
// faster than the period would pile up: when packets have waited without a break for a whole
// window, the surplus beyond one is released at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::audio {

class CapturePacer {
public:
    CapturePacer(uint64_t period_us, uint64_t window_us) : period_us_(period_us), window_us_(window_us) {}

    // Forgets the schedule (the stream starts again).
    void reset();

    // With `held` packets waiting at now_us: how many of them are due now (they count as released).
    // A packet that comes after a pause is due at once; a late caller gets every packet whose time
    // has passed.
    size_t release(uint64_t now_us, size_t held);

    // When the next waiting packet is due; meaningful while packets wait after release().
    uint64_t next_due_us() const { return next_us_; }

private:
    uint64_t period_us_;
    uint64_t window_us_;
    uint64_t next_us_ = 0;
    bool running_ = false;
    bool drained_ = true;     // everything that came so far has been released
    uint64_t window_start_us_ = 0;
    size_t window_least_ = 0;  // the fewest packets left waiting after a release in this window
};

}  // namespace platform::audio
