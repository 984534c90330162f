// Test audio for the simulated host: a sine tone to play, and the dominant frequency of what came back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace usbsim {

// Fills out with 16-bit little-endian mono samples of a sine at hz, continuing from *phase (radians).
void tone_fill(std::span<uint8_t> out, double hz, uint32_t rate, double amplitude, double* phase);

// The frequency (in steps of rate / samples.size(), at least 1 Hz) with the most energy between 20 Hz
// and rate / 2; 0 when the block is silence (RMS below 16).
uint32_t dominant_frequency(std::span<const int16_t> samples, uint32_t rate);

// The search of dominant_frequency in steps, for a caller that must not stall: the bins to try, whether
// the block is loud enough to try them, and the power of one bin (Goertzel).
struct tone_bins {
    size_t first = 0;
    size_t end = 0;  // one past the last
};
tone_bins tone_search_bins(std::span<const int16_t> samples, uint32_t rate);
double tone_bin_power(std::span<const int16_t> samples, size_t bin);

}  // namespace usbsim
