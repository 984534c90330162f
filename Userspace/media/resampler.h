// A streaming sample-rate converter for 16-bit mono audio: rational polyphase interpolation with a
// windowed-sinc low-pass, so a tone keeps its pitch and no images or aliases of it are heard. The
// history carries over from call to call, so a stream cut into packets converts as one signal.
// Storage is sized at set-up; converting never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Taps of the filter per output phase (per input sample of history).
inline constexpr size_t RESAMPLER_TAPS_PER_PHASE = 64;
// Largest interpolation factor (output rate / gcd) accepted.
inline constexpr uint32_t RESAMPLER_MAX_PHASES = 480;

struct resampler_state {
    uint32_t in_rate = 0;
    uint32_t out_rate = 0;
    uint32_t up = 1;    // L: output rate / gcd
    uint32_t down = 1;  // M: input rate / gcd
    uint32_t phase = 0; // position of the next output between two inputs, 0 .. up-1
    std::vector<float> taps;     // up * RESAMPLER_TAPS_PER_PHASE coefficients, phase-major
    std::vector<float> history;  // the last inputs, twice over so that a window reads straight
    size_t history_pos = 0;
};

// Sets the converter up for in_rate -> out_rate and clears its history. False (and nothing
// converts) for a rate of 0 or a ratio beyond RESAMPLER_MAX_PHASES.
bool resampler_init(resampler_state& st, uint32_t in_rate, uint32_t out_rate);

// The output samples that count_in input samples give at most.
size_t resampler_max_output(const resampler_state& st, size_t count_in);

// Converts in and appends to out; returns the samples written. Output beyond out's size is dropped
// (size out with resampler_max_output). Equal rates copy the samples as they are.
size_t resampler_process(resampler_state& st, std::span<const int16_t> in, std::span<int16_t> out);
