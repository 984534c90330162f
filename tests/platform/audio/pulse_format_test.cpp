#include "platform/audio/pulse_format.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::audio;

TEST(PulseFormats, SampleSpecsBecomeMixFormats)
{
    struct Case {
        pa_sample_spec spec;
        uint16_t bits;
        Guid sub;
        uint32_t mask;
    };
    const Case cases[] = {
        {{PA_SAMPLE_FLOAT32LE, 48000, 2}, 32, kSubtypeIeeeFloat, kSpeakerFrontLeftRight},
        {{PA_SAMPLE_S16LE, 44100, 2}, 16, kSubtypePcm, kSpeakerFrontLeftRight},
        {{PA_SAMPLE_S24LE, 96000, 1}, 24, kSubtypePcm, kSpeakerFrontCenter},
        {{PA_SAMPLE_S32LE, 16000, 6}, 32, kSubtypePcm, 0x3F},
    };
    for (const Case& c : cases) {
        const WaveFormat f = pulse_mix_format(c.spec);
        EXPECT_EQ(f.format_tag, kFormatTagExtensible);
        EXPECT_EQ(f.channels, c.spec.channels);
        EXPECT_EQ(f.samples_per_sec, c.spec.rate);
        EXPECT_EQ(f.bits_per_sample, c.bits);
        EXPECT_EQ(f.valid_bits_per_sample, c.bits);
        EXPECT_EQ(f.block_align, c.spec.channels * c.bits / 8);
        EXPECT_EQ(f.avg_bytes_per_sec, c.spec.rate * f.block_align);
        EXPECT_EQ(f.subformat, c.sub);
        EXPECT_EQ(f.channel_mask, c.mask);
        // And back.
        pa_sample_spec back{};
        ASSERT_TRUE(pulse_sample_spec(f, back));
        EXPECT_EQ(back.rate, c.spec.rate);
        EXPECT_EQ(back.channels, c.spec.channels);
    }
}

TEST(PulseFormats, FormatsTheServerCannotTakeAreRefused)
{
    pa_sample_spec spec{};
    WaveFormat eight = make_extensible_format(2, 48000, false);
    eight.bits_per_sample = 8;
    eight.block_align = 2;
    WaveFormat bad_align = make_extensible_format(2, 48000, false);
    bad_align.block_align = 3;
    WaveFormat short_ext = make_extensible_format(2, 48000, false);
    short_ext.cb_size = 0;
    WaveFormat no_channels = make_extensible_format(0, 48000, false);
    WaveFormat plain = make_extensible_format(1, 16000, false);
    plain.format_tag = kFormatTagPcm;
    plain.cb_size = 0;
    for (const WaveFormat& f : {eight, bad_align, short_ext, no_channels}) EXPECT_FALSE(pulse_sample_spec(f, spec));
    ASSERT_TRUE(pulse_sample_spec(plain, spec));
    EXPECT_EQ(spec.format, PA_SAMPLE_S16LE);
}

}  // namespace
