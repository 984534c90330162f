// The pace of a render stream's engine when the sink keeps a clock of its own. The engine plays one
// period every nominal 10 ms of system time and wakes the writer once per period; the sink takes
// the frames at its own pace, which runs a little fast or slow against the system clock (50 ppm is
// common). Unsteered, what waits for the sink grows or runs dry by that difference (180 ms an hour
// at 50 ppm). The steer lengthens or shortens each period a little so that what waits for the sink
// (the stream's own queue and the server's) stays at a target: a proportional term answers the
// error at once, an integral one learns the sink's clock.
#pragma once

#include <cstdint>

namespace platform::audio {

// What waited for the sink at the starts of the fed periods since the window was last taken.
struct SteerWindow {
    double least_ms = 0.0;
    double most_ms = 0.0;
    double sum_ms = 0.0;
    uint32_t periods = 0;
};

class RenderSteer {
public:
    RenderSteer(uint64_t nominal_period_us, double target_ms)
        : nominal_us_(nominal_period_us), target_ms_(target_ms) {}

    // Forgets what it learnt (the stream starts again).
    void reset()
    {
        learnt_ = 0.0;
        window_ = {};
    }

    // The length of the next period, with pending_ms waiting for the sink at this period's start.
    // fed: the writer queued frames since the last period; while it does not (the stream idles),
    // nothing is learnt from a queue that only runs dry.
    uint64_t next_period_us(double pending_ms, bool fed);

    // The present correction of the period, as a fraction (positive: longer periods, the sink
    // runs slow).
    double correction() const { return correction_; }
    // What it learnt of the sink's clock: the lasting part of the correction.
    double learnt() const { return learnt_; }
    double target_ms() const { return target_ms_; }
    // The range held since the last call, for the stream's report; starts a new window.
    SteerWindow take_window();

private:
    uint64_t nominal_us_;
    double target_ms_;
    double learnt_ = 0.0;
    double correction_ = 0.0;
    SteerWindow window_;
};

}  // namespace platform::audio
