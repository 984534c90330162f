#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace usbsim {

void tone_fill(std::span<uint8_t> out, double hz, uint32_t rate, double amplitude, double* phase)
{
    const double step = 2 * std::numbers::pi * hz / rate;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const auto s = static_cast<int16_t>(std::lround(amplitude * std::sin(*phase)));
        out[i] = static_cast<uint8_t>(s);
        out[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
        *phase = std::fmod(*phase + step, 2 * std::numbers::pi);
    }
}

tone_bins tone_search_bins(std::span<const int16_t> samples, uint32_t rate)
{
    if (samples.size() < 64 || rate == 0)
        return {};
    double energy = 0;
    for (int16_t s : samples)
        energy += static_cast<double>(s) * s;
    if (std::sqrt(energy / samples.size()) < 16)
        return {};
    const size_t n = samples.size();
    return {std::max<size_t>(1, 20 * n / rate), n / 2};
}

double tone_bin_power(std::span<const int16_t> samples, size_t bin)
{
    const double w = 2 * std::numbers::pi * bin / samples.size();
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

uint32_t dominant_frequency(std::span<const int16_t> samples, uint32_t rate)
{
    const tone_bins bins = tone_search_bins(samples, rate);
    // Goertzel at every bin of the block.
    double best = -1;
    size_t best_bin = 0;
    for (size_t k = bins.first; k < bins.end; ++k) {
        const double power = tone_bin_power(samples, k);
        if (power > best) {
            best = power;
            best_bin = k;
        }
    }
    if (best_bin == 0)
        return 0;
    return static_cast<uint32_t>(std::lround(static_cast<double>(best_bin) * rate / samples.size()));
}

}  // namespace usbsim
