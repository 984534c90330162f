#include "platform/audio/render_steer.h"

#include <algorithm>

namespace platform::audio {

namespace {

// A critically damped loop with a time constant of about 2 s: fast against a clock that drifts,
// slow against the server's requests, which come in chunks of its own period (tens of ms).
constexpr double kProportionalPerMs = 1e-3;       // 10 ms of error: periods 1 % shorter or longer
constexpr double kIntegralPerMsPerMs = 2.5e-7;    // learnt per ms of error and ms of time
constexpr double kMostCorrection = 0.02;          // no sink runs 2 % off; beyond it is a fault

}  // namespace

uint64_t RenderSteer::next_period_us(double pending_ms, bool fed)
{
    const double error_ms = pending_ms - target_ms_;
    if (fed) {
        window_.least_ms = window_.periods == 0 ? pending_ms : std::min(window_.least_ms, pending_ms);
        window_.most_ms = window_.periods == 0 ? pending_ms : std::max(window_.most_ms, pending_ms);
        window_.sum_ms += pending_ms;
        ++window_.periods;
        const double period_ms = static_cast<double>(nominal_us_) / 1000.0;
        learnt_ = std::clamp(learnt_ + kIntegralPerMsPerMs * error_ms * period_ms, -kMostCorrection, kMostCorrection);
        correction_ = std::clamp(learnt_ + kProportionalPerMs * error_ms, -kMostCorrection, kMostCorrection);
    } else {
        correction_ = learnt_;
    }
    return static_cast<uint64_t>(static_cast<double>(nominal_us_) * (1.0 + correction_) + 0.5);
}

SteerWindow RenderSteer::take_window()
{
    const SteerWindow taken = window_;
    window_ = {};
    return taken;
}

}  // namespace platform::audio
