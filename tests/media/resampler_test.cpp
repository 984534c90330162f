#include "media/resampler.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include "media_test_support.h"

namespace {

using media_test::amplitude_at;
using media_test::tone;

std::vector<int16_t> convert(uint32_t in_rate, uint32_t out_rate, const std::vector<int16_t>& in, size_t chunk)
{
    resampler_state st;
    EXPECT_TRUE(resampler_init(st, in_rate, out_rate));
    std::vector<int16_t> out;
    for (size_t at = 0; at < in.size(); at += chunk) {
        const size_t n = std::min(chunk, in.size() - at);
        std::vector<int16_t> part(resampler_max_output(st, n));
        part.resize(resampler_process(st, std::span<const int16_t>(in).subspan(at, n), part));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The last 100 ms of the output, well after the filter has filled.
std::span<const int16_t> tail(const std::vector<int16_t>& out, uint32_t rate)
{
    return std::span<const int16_t>(out).last(rate / 10);
}

struct ToneCase {
    uint32_t in_rate;
    uint32_t out_rate;
    double freq;       // the tone, kept at its pitch
    double unwanted;   // where an image (up) or alias (down) of it would land
};

TEST(Resampler, ToneKeepsPitchLevelAndLengthWithoutImagesOrAliases)
{
    const ToneCase cases[] = {
        {16000, 48000, 1000, 15000},  // image of 1 kHz around the old rate
        {16000, 48000, 7000, 9000},   // the G.722 band's top: sample repetition leaves its image at 9 kHz
        {48000, 16000, 1000, 7000},
        {48000, 16000, 12000, 4000},  // above the new Nyquist: must not fold down to 4 kHz
    };
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " at " << c.freq << " Hz");
        const std::vector<int16_t> in = tone(c.freq, c.in_rate, c.in_rate / 2);  // 500 ms
        const std::vector<int16_t> out = convert(c.in_rate, c.out_rate, in, c.in_rate / 100);
        EXPECT_EQ(out.size(), in.size() * c.out_rate / c.in_rate);

        const double level = amplitude_at(tail(out, c.out_rate), c.freq, c.out_rate);
        const double stray = amplitude_at(tail(out, c.out_rate), c.unwanted, c.out_rate);
        if (c.freq < 0.5 * std::min(c.in_rate, c.out_rate)) {
            EXPECT_NEAR(level, 12000.0, 12000.0 * 0.06);  // within half a dB
            EXPECT_LT(stray, level * 1e-3);               // 60 dB below
        } else {
            EXPECT_LT(stray, 12000.0 * 1e-3);  // the tone is removed, not folded
        }
    }
}

TEST(Resampler, PacketsConvertLikeOneStream)
{
    const std::vector<int16_t> in = tone(440, 16000, 16000);
    const std::vector<int16_t> whole = convert(16000, 48000, in, in.size());
    EXPECT_EQ(convert(16000, 48000, in, 160), whole);  // one G.722 frame at a time
    EXPECT_EQ(convert(16000, 48000, in, 37), whole);
    const std::vector<int16_t> down = convert(48000, 16000, tone(440, 48000, 48000), 48000);
    EXPECT_EQ(convert(48000, 16000, tone(440, 48000, 48000), 480), down);
}

TEST(Resampler, ConstantStaysConstantAndEqualRatesCopy)
{
    const std::vector<int16_t> dc(4800, 10000);
    const std::vector<int16_t> up = convert(16000, 48000, dc, 160);
    for (size_t i = 200; i < up.size(); ++i)
        ASSERT_NEAR(up[i], 10000, 2) << i;

    const std::vector<int16_t> in = tone(1000, 48000, 480);
    EXPECT_EQ(convert(48000, 48000, in, 480), in);
}

TEST(Resampler, FullScaleClampsInsteadOfWrapping)
{
    // A full-scale step: the filter's ringing overshoots the 16-bit range on both sides of it.
    std::vector<int16_t> step(1600, 32767);
    std::fill(step.begin() + 800, step.end(), int16_t{-32768});
    const std::vector<int16_t> out = convert(16000, 48000, step, 160);
    const size_t edge = 2400 + RESAMPLER_TAPS_PER_PHASE * 3 / 2;  // the step after the filter's delay
    for (size_t i = 200; i + 10 < edge; ++i)
        ASSERT_GT(out[i], 20000) << i;
    for (size_t i = edge + 10; i < out.size(); ++i)
        ASSERT_LT(out[i], -20000) << i;
}

TEST(Resampler, RefusesRatesItCannotServe)
{
    resampler_state st;
    EXPECT_FALSE(resampler_init(st, 0, 48000));
    EXPECT_FALSE(resampler_init(st, 48000, 0));
    EXPECT_FALSE(resampler_init(st, 48000, 47993));  // a prime ratio: no bounded filter bank
    std::vector<int16_t> out(16);
    const std::vector<int16_t> in(16, 1);
    EXPECT_EQ(resampler_process(st, in, out), 0u);
    EXPECT_TRUE(resampler_init(st, 44100, 48000));
}

}  // namespace
