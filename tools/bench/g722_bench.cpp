// G.722 decoding of one 10 ms frame: our decoder, the two independent ones, and their ratio measured
// in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/g722_decoder.h"
#include "media/reference/g722_reference.h"

namespace {

constexpr size_t kFrames = 500;  // 5 s of audio, decoded in a loop

// Speech-like material: a few moving tones over low noise, encoded by the independent encoder.
const std::vector<uint8_t>& stream()
{
    static const std::vector<uint8_t> codes = [] {
        std::vector<int16_t> pcm(kFrames * G722_FRAME_SAMPLES);
        uint32_t seed = 1;
        for (size_t n = 0; n < pcm.size(); ++n) {
            const double t = static_cast<double>(n) / 16000.0;
            const double v = 6000.0 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(3 * t)) * t) +
                             3000.0 * std::sin(2 * std::numbers::pi * 1250 * t) +
                             1500.0 * std::sin(2 * std::numbers::pi * 5200 * t);
            seed = seed * 1664525u + 1013904223u;
            pcm[n] = static_cast<int16_t>(v + static_cast<int16_t>(seed >> 16) / 64);
        }
        return g722ref::encode(pcm);
    }();
    return codes;
}

const uint8_t* frame(size_t f)
{
    return stream().data() + f * G722_FRAME_BYTES;
}

void BM_G722DecodeFrame_Ours(benchmark::State& state)
{
    G722DecoderState dec;
    G722_DecoderInit(&dec, 0);
    float out[G722_FRAME_SAMPLES];
    size_t f = 0;
    for (auto _ : state) {
        G722_DecodeFrame(&dec, frame(f), out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G722DecodeFrame_Ours);

void BM_G722DecodeFrame_Dsp(benchmark::State& state)
{
    g722ref::DspDecoder dec;
    int16_t out[G722_FRAME_SAMPLES];
    size_t f = 0;
    for (auto _ : state) {
        dec.decode({frame(f), G722_FRAME_BYTES}, out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G722DecodeFrame_Dsp);

void BM_G722DecodeFrame_Media(benchmark::State& state)
{
    g722ref::MediaDecoder dec;
    int16_t out[G722_FRAME_SAMPLES];
    size_t f = 0;
    for (auto _ : state) {
        dec.decode({frame(f), G722_FRAME_BYTES}, out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G722DecodeFrame_Media);

// Each iteration decodes the same block of frames with each decoder in turn, back to back, so that
// all three meet the same machine load; the counters are medians over the blocks: the time per
// frame of each decoder and our time over theirs (below 1: ours is faster).
void BM_G722DecoderRatio(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    constexpr size_t kBlock = 25;
    G722DecoderState ours;
    G722_DecoderInit(&ours, 0);
    g722ref::DspDecoder dsp;
    g722ref::MediaDecoder media;
    float fout[G722_FRAME_SAMPLES];
    int16_t iout[G722_FRAME_SAMPLES];
    std::vector<double> t_ours, t_dsp, t_media, vs_dsp, vs_media, vs_faster;
    size_t first = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (size_t f = first; f < first + kBlock; ++f) {
            G722_DecodeFrame(&ours, frame(f), fout);
            benchmark::DoNotOptimize(fout);
        }
        const auto t1 = clock::now();
        for (size_t f = first; f < first + kBlock; ++f) {
            dsp.decode({frame(f), G722_FRAME_BYTES}, iout);
            benchmark::DoNotOptimize(iout);
        }
        const auto t2 = clock::now();
        for (size_t f = first; f < first + kBlock; ++f) {
            media.decode({frame(f), G722_FRAME_BYTES}, iout);
            benchmark::DoNotOptimize(iout);
        }
        const auto t3 = clock::now();
        first = (first + kBlock) % kFrames;
        const double o = std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlock;
        const double d = std::chrono::duration<double, std::nano>(t2 - t1).count() / kBlock;
        const double m = std::chrono::duration<double, std::nano>(t3 - t2).count() / kBlock;
        t_ours.push_back(o);
        t_dsp.push_back(d);
        t_media.push_back(m);
        vs_dsp.push_back(o / d);
        vs_media.push_back(o / m);
        vs_faster.push_back(o / std::min(d, m));
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    state.counters["ours_ns"] = median(t_ours);
    state.counters["dsp_ns"] = median(t_dsp);
    state.counters["media_ns"] = median(t_media);
    state.counters["ours/dsp"] = median(vs_dsp);
    state.counters["ours/media"] = median(vs_media);
    state.counters["ours/faster"] = median(vs_faster);
}
BENCHMARK(BM_G722DecoderRatio)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
