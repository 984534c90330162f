#include "media/resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace {

// The filter's sums run in eight lanes (two SSE registers), added pairwise at the end.
constexpr size_t kLanes = 8;
static_assert(RESAMPLER_TAPS_PER_PHASE % kLanes == 0);

constexpr double kKaiserBeta = 8.0;  // about 80 dB of stop-band attenuation
// Cut-off as a share of the lower rate's Nyquist frequency: keeps the G.722 band (7 kHz of 8)
// while the transition ends before the first image.
constexpr double kCutoffShare = 0.97;

double bessel_i0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12)
            break;
    }
    return sum;
}

int16_t to_sample(float v)
{
    const float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
    return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

}  // namespace

bool resampler_init(resampler_state& st, uint32_t in_rate, uint32_t out_rate)
{
    st = resampler_state{};
    if (in_rate == 0 || out_rate == 0)
        return false;
    const uint32_t g = std::gcd(in_rate, out_rate);
    const uint32_t up = out_rate / g;
    const uint32_t down = in_rate / g;
    if (up > RESAMPLER_MAX_PHASES || down > RESAMPLER_MAX_PHASES * RESAMPLER_TAPS_PER_PHASE)
        return false;
    st.in_rate = in_rate;
    st.out_rate = out_rate;
    st.up = up;
    st.down = down;
    if (in_rate == out_rate)
        return true;

    // The prototype low-pass runs at the common rate in_rate * up, cut at the lower Nyquist.
    const size_t n = size_t{up} * RESAMPLER_TAPS_PER_PHASE;
    const double fc = kCutoffShare * 0.5 * std::min(in_rate, out_rate) / (static_cast<double>(in_rate) * up);
    const double centre = (static_cast<double>(n) - 1.0) / 2.0;
    const double i0_beta = bessel_i0(kKaiserBeta);
    std::vector<double> proto(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - centre;
        const double x = 2.0 * fc * t;
        const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = t / centre;
        const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        proto[i] = 2.0 * fc * sinc * window;
        sum += proto[i];
    }
    // Phase p holds taps p, p + up, p + 2*up ... ; each phase sums to 1, so a constant stays constant.
    st.taps.resize(n);
    for (uint32_t p = 0; p < up; ++p) {
        double phase_sum = 0.0;
        for (size_t k = 0; k < RESAMPLER_TAPS_PER_PHASE; ++k)
            phase_sum += proto[p + k * up];
        const double scale = phase_sum != 0.0 ? 1.0 / phase_sum : up / sum;
        for (size_t k = 0; k < RESAMPLER_TAPS_PER_PHASE; ++k)
            st.taps[p * RESAMPLER_TAPS_PER_PHASE + k] = static_cast<float>(proto[p + k * up] * scale);
    }
    st.history.assign(2 * RESAMPLER_TAPS_PER_PHASE, 0.0f);
    return true;
}

size_t resampler_max_output(const resampler_state& st, size_t count_in)
{
    if (st.in_rate == 0)
        return 0;
    return count_in * st.up / st.down + 2;
}

size_t resampler_process(resampler_state& st, std::span<const int16_t> in, std::span<int16_t> out)
{
    if (st.in_rate == 0)
        return 0;
    if (st.in_rate == st.out_rate) {
        const size_t n = std::min(in.size(), out.size());
        std::copy_n(in.begin(), n, out.begin());
        return n;
    }
    constexpr size_t K = RESAMPLER_TAPS_PER_PHASE;
    size_t written = 0;
    for (const int16_t s : in) {
        // history[pos .. pos+K-1] is the window, newest first.
        st.history_pos = st.history_pos == 0 ? K - 1 : st.history_pos - 1;
        st.history[st.history_pos] = s;
        st.history[st.history_pos + K] = s;
        const float* window = &st.history[st.history_pos];
        // Output n sits at input position n*down/up: every output whose position falls at or after
        // this input and before the next one is made now.
        while (st.phase < st.up) {
            const float* h = &st.taps[size_t{st.phase} * K];
            // Independent sums, one per lane: the compiler keeps them in vector registers at every
            // optimisation level, where one running sum must be added strictly in order.
            std::array<float, kLanes> lanes{};
            for (size_t k = 0; k < K; k += kLanes)
                for (size_t j = 0; j < kLanes; ++j)
                    lanes[j] += h[k + j] * window[k + j];
            const float acc = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
            if (written < out.size())
                out[written++] = to_sample(acc);
            st.phase += st.down;
        }
        st.phase -= st.up;
    }
    return written;
}
