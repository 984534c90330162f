// The sample-rate converter on the paths of a call: one 10 ms packet of G.722's 16 kHz up to the
// host's 48 kHz, and the host's 48 kHz down to 16 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "media/resampler.h"

namespace {

void BM_Resample(benchmark::State& state)
{
    const auto in_rate = static_cast<uint32_t>(state.range(0));
    const auto out_rate = static_cast<uint32_t>(state.range(1));
    resampler_state st;
    resampler_init(st, in_rate, out_rate);
    std::vector<int16_t> in(in_rate / 100);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / in_rate));
    std::vector<int16_t> out(resampler_max_output(st, in.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler_process(st, in, out));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Resample)->Args({16000, 48000})->Args({48000, 16000})->Unit(benchmark::kMicrosecond);
