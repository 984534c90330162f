// The render engine's steer against a sink on a clock of its own, over a simulated hour: a sink
// that runs 0.1 % fast or slow against the system clock, taking frames continuously or in chunks of
// its graph's period, and a writer that queues one 10 ms unit per engine period.
#include "platform/audio/render_steer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double kRate = 48.0;  // frames per ms
constexpr uint64_t kPeriodUs = 10000;
constexpr double kUnitFrames = kRate * 10;
constexpr double kTargetMs = 30.0;

struct Outcome {
    double worst_error_ms = 0.0;   // |waiting - target| after the first 30 s
    double learnt = 0.0;  // the steer's estimate of the sink's clock at the end
    double learnt_before_idle = 0.0;
    double learnt_after_idle = 0.0;
    // What the steer's 10 s windows report, after the first 30 s and away from the idle time.
    double reported_worst_error_ms = 0.0;
    double reported_mean_worst_error_ms = 0.0;  // of the windows' means
    int reports_while_idle = 0;  // windows wholly inside the idle time that report periods
};

// quantum: the sink takes whole chunks of this many frames (0: continuously). idle_from_s and
// idle_s: the writer queues nothing for a while (the host does not stream).
Outcome simulate(double skew, bool steered, double quantum, double idle_from_s = -1, double idle_s = 0)
{
    platform::audio::RenderSteer steer(kPeriodUs, kTargetMs);
    Outcome out;
    const double hour_ms = 3600.0 * 1000.0;
    double now_ms = 0.0;
    double last_ms = 0.0;
    double waiting = kTargetMs * kRate;  // frames the stream and the server hold
    double owed = 0.0;                   // frames the sink's clock has used up, not yet taken
    bool fed = true;
    double window_from_s = 0.0;
    while (now_ms < hour_ms) {
        // The sink's clock runs at its own rate; it takes what it used up, in its chunks.
        owed += (now_ms - last_ms) * kRate * (1.0 + skew);
        last_ms = now_ms;
        const double take = quantum > 0 ? std::floor(owed / quantum) * quantum : owed;
        owed -= take;
        waiting = std::max(0.0, waiting - take);

        const double waiting_ms = waiting / kRate;
        const double s = now_ms / 1000.0;
        const bool idle = s >= idle_from_s && s < idle_from_s + idle_s;
        if (!idle && s < idle_from_s)
            out.learnt_before_idle = steer.learnt();
        if (idle)
            out.learnt_after_idle = steer.learnt();
        if (s > 30.0 && !idle && !(s >= idle_from_s + idle_s && s < idle_from_s + idle_s + 5.0))
            out.worst_error_ms = std::max(out.worst_error_ms, std::abs(waiting_ms - kTargetMs));
        const uint64_t period = steered ? steer.next_period_us(waiting_ms, fed) : kPeriodUs;
        if (s >= window_from_s + 10.0) {
            const platform::audio::SteerWindow w = steer.take_window();
            const bool near_idle = window_from_s < idle_from_s + idle_s + 5.0 && s > idle_from_s;
            if (window_from_s >= idle_from_s && s < idle_from_s + idle_s && w.periods > 0)
                ++out.reports_while_idle;
            if (window_from_s > 30.0 && !near_idle && w.periods > 0)
                out.reported_worst_error_ms = std::max(
                    {out.reported_worst_error_ms, std::abs(w.least_ms - kTargetMs), std::abs(w.most_ms - kTargetMs)});
            if (window_from_s > 30.0 && !near_idle && w.periods > 0)
                out.reported_mean_worst_error_ms =
                    std::max(out.reported_mean_worst_error_ms, std::abs(w.sum_ms / w.periods - kTargetMs));
            window_from_s = s;
        }
        // The engine wakes the writer, which queues this period's unit.
        fed = !idle;
        if (fed)
            waiting += kUnitFrames;
        now_ms += static_cast<double>(period) / 1000.0;
    }
    out.learnt = steer.learnt();
    return out;
}

TEST(RenderSteer, WhatWaitsForTheSinkStaysAtItsTargetWhateverTheSinksClock)
{
    struct Case {
        const char* what;
        double skew;
        double quantum;  // frames per chunk the sink takes (0: continuously)
    };
    const Case cases[] = {
        {"sink 0.1 % fast", 0.001, 0},
        {"sink 0.1 % slow", -0.001, 0},
        {"sink on time", 0.0, 0},
        {"sink 0.1 % fast, in graph periods", 0.001, 1024},
        {"sink 0.1 % slow, in graph periods", -0.001, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome steered = simulate(c.skew, true, c.quantum);
        EXPECT_LE(steered.worst_error_ms, 20.0);
        // The stream's reports show the same range (a person reads them to judge a sink).
        EXPECT_NEAR(steered.reported_worst_error_ms, steered.worst_error_ms, 0.5);
        // Held on average at the target itself, whatever the sink's chunks.
        EXPECT_LE(steered.reported_mean_worst_error_ms, 2.0);
        // It learnt the sink's clock: periods longer for a slow sink, shorter for a fast one.
        EXPECT_NEAR(steered.learnt, -c.skew, 0.0002);
        if (c.skew != 0.0) {
            // The engine's own 10 ms clock drifts off by the skew: 3.6 s in the hour.
            EXPECT_GT(simulate(c.skew, false, c.quantum).worst_error_ms, 20.0) << "the case shows nothing";
        }
    }
}

// A writer that stops for a minute (the host does not stream) teaches the steer nothing: it comes
// back on target without first running fast to refill what the sink took meanwhile.
TEST(RenderSteer, AnIdleWriterTeachesNothing)
{
    const Outcome o = simulate(0.001, true, 1024, 600, 60);
    EXPECT_NEAR(o.learnt_after_idle, o.learnt_before_idle, 0.0001) << "learnt from a queue that ran dry";
    EXPECT_EQ(o.reports_while_idle, 0) << "an idle stream reported the queue running dry";
    EXPECT_LE(o.worst_error_ms, 20.0);
    EXPECT_NEAR(o.learnt, -0.001, 0.0002);
}

}  // namespace
