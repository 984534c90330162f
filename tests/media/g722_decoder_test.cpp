#include "media/g722_decoder.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "media/reference/g722_reference.h"

namespace {

constexpr size_t kSeconds = 2;
constexpr size_t kPcmSamples = 16000 * kSeconds;

uint32_t lcg(uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

std::vector<int16_t> sweep()
{
    // Linear chirp from 20 Hz to 7980 Hz.
    std::vector<int16_t> pcm(kPcmSamples);
    const double f0 = 20.0;
    const double f1 = 7980.0;
    const double duration = static_cast<double>(kSeconds);
    for (size_t n = 0; n < pcm.size(); ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        const double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * duration));
        pcm[n] = static_cast<int16_t>(std::lround(20000.0 * std::sin(phase)));
    }
    return pcm;
}

std::vector<int16_t> noise()
{
    std::vector<int16_t> pcm(kPcmSamples);
    uint32_t seed = 12345;
    for (auto& s : pcm)
        s = static_cast<int16_t>(lcg(seed) >> 16);
    return pcm;
}

std::vector<int16_t> silence()
{
    return std::vector<int16_t>(kPcmSamples, 0);
}

std::vector<int16_t> loud_square()
{
    // Full scale at 400 Hz, then 6 kHz: drives both bands into their limiters and the output into
    // saturation.
    std::vector<int16_t> pcm(kPcmSamples);
    for (size_t n = 0; n < pcm.size(); ++n) {
        const double hz = n < pcm.size() / 2 ? 400.0 : 6000.0;
        const bool high = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 16000.0) >= 0.0;
        pcm[n] = high ? int16_t{32767} : int16_t{-32768};
    }
    return pcm;
}

// Every code value, including those no encoder sends.
std::vector<uint8_t> random_codes()
{
    std::vector<uint8_t> codes(kPcmSamples / 2);
    uint32_t seed = 777;
    for (auto& c : codes)
        c = static_cast<uint8_t>(lcg(seed) >> 24);
    return codes;
}

// Decodes a whole stream frame by frame through one state, as the receive thread does.
std::vector<int16_t> decode_ours(const std::vector<uint8_t>& codes, G722Mode mode)
{
    G722DecoderState state;
    EXPECT_EQ(g722_decoder_reset(&state, mode), G722Result::Success);
    std::vector<int16_t> pcm;
    float out[G722_FRAME_SAMPLES];
    for (size_t at = 0; at + G722_FRAME_BYTES <= codes.size(); at += G722_FRAME_BYTES) {
        EXPECT_EQ(G722_DecodeFrame(&state, codes.data() + at, out), G722Result::Success);
        for (float f : out) {
            EXPECT_EQ(f, std::trunc(f));
            pcm.push_back(static_cast<int16_t>(f));
        }
    }
    return pcm;
}

std::vector<int16_t> decode_media(const std::vector<uint8_t>& codes, int bits_per_code)
{
    g722ref::MediaDecoder dec(bits_per_code);
    std::vector<int16_t> pcm(codes.size() / G722_FRAME_BYTES * G722_FRAME_SAMPLES);
    for (size_t f = 0; f < codes.size() / G722_FRAME_BYTES; ++f)
        dec.decode(std::span(codes).subspan(f * G722_FRAME_BYTES, G722_FRAME_BYTES),
                   std::span(pcm).subspan(f * G722_FRAME_SAMPLES, G722_FRAME_SAMPLES));
    return pcm;
}

std::vector<int16_t> decode_dsp(const std::vector<uint8_t>& codes)
{
    g722ref::DspDecoder dec;
    std::vector<int16_t> pcm(codes.size() / G722_FRAME_BYTES * G722_FRAME_SAMPLES);
    dec.decode(std::span(codes).first(codes.size() / G722_FRAME_BYTES * G722_FRAME_BYTES), pcm);
    return pcm;
}

// Index of the first differing sample, or -1. With skip_clipped, samples that `a` saturated are not
// compared: the DSP library's decoder lets its output wrap around there instead.
long first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, bool skip_clipped = false)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (skip_clipped && (a[i] == 32767 || a[i] == -32768))
            continue;
        if (a[i] != b[i])
            return static_cast<long>(i);
    }
    return -1;
}

struct Stream {
    const char* name;
    std::vector<uint8_t> (*codes)();
};

void PrintTo(const Stream& s, std::ostream* os)
{
    *os << s.name;
}

const Stream kStreams[] = {
    {"sweep", [] { return g722ref::encode(sweep()); }},
    {"noise", [] { return g722ref::encode(noise()); }},
    {"silence", [] { return g722ref::encode(silence()); }},
    {"loud_square", [] { return g722ref::encode(loud_square()); }},
    {"random_codes", random_codes},
};

class G722BitExact : public ::testing::TestWithParam<Stream> {};

TEST_P(G722BitExact, MatchesBothIndependentDecoders)
{
    const std::vector<uint8_t> codes = GetParam().codes();
    ASSERT_EQ(codes.size(), kPcmSamples / 2);
    const std::vector<int16_t> ours = decode_ours(codes, G722Mode::Kbit64);
    ASSERT_EQ(ours.size(), kPcmSamples);
    EXPECT_EQ(first_difference(ours, decode_media(codes, 8)), -1);
    EXPECT_EQ(first_difference(ours, decode_dsp(codes), true), -1);
}

INSTANTIATE_TEST_SUITE_P(Streams, G722BitExact, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G722Decoder, LowerRatesMatchTheIndependentDecoder)
{
    const std::vector<uint8_t> streams[] = {g722ref::encode(noise()), g722ref::encode(sweep()), random_codes()};
    const struct {
        G722Mode mode;
        int bits;
    } rates[] = {{G722Mode::Kbit56, 7}, {G722Mode::Kbit48, 6}};
    for (const auto& rate : rates) {
        for (const auto& codes : streams) {
            SCOPED_TRACE(rate.bits);
            EXPECT_EQ(first_difference(decode_ours(codes, rate.mode), decode_media(codes, rate.bits)), -1);
        }
    }
}

TEST(G722Decoder, StateSizeIsTheBlockTheCallerAllocates)
{
    EXPECT_EQ(G722_GetDecoderStateSize(), 152u);
}

TEST(G722Decoder, InitRefusesMissingStateAndOptionsWithoutTouchingTheState)
{
    EXPECT_EQ(G722_DecoderInit(nullptr, 0), G722Result::NoState);

    // A state in the middle of a stream stays as it was when the options are refused.
    const std::vector<uint8_t> codes = g722ref::encode(sweep());
    G722DecoderState state;
    ASSERT_EQ(G722_DecoderInit(&state, 0), G722Result::Success);
    float out[G722_FRAME_SAMPLES];
    ASSERT_EQ(G722_DecodeFrame(&state, codes.data(), out), G722Result::Success);
    const G722DecoderState before = state;
    for (uint32_t options : {1u, 2u, 0x80000000u}) {
        EXPECT_EQ(G722_DecoderInit(&state, options), G722Result::BadOptions);
        EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
    }
}

TEST(G722Decoder, InitRestartsTheStream)
{
    const std::vector<uint8_t> codes = g722ref::encode(noise());
    G722DecoderState state;
    float first[G722_FRAME_SAMPLES];
    float again[G722_FRAME_SAMPLES];
    ASSERT_EQ(G722_DecoderInit(&state, 0), G722Result::Success);
    ASSERT_EQ(G722_DecodeFrame(&state, codes.data(), first), G722Result::Success);
    ASSERT_EQ(G722_DecodeFrame(&state, codes.data() + G722_FRAME_BYTES, again), G722Result::Success);
    ASSERT_EQ(G722_DecoderInit(&state, 0), G722Result::Success);
    ASSERT_EQ(G722_DecodeFrame(&state, codes.data(), again), G722Result::Success);
    EXPECT_EQ(std::memcmp(first, again, sizeof first), 0);
}

TEST(G722Decoder, DecodeRefusesMissingPointersAndWritesNothing)
{
    G722DecoderState state;
    ASSERT_EQ(G722_DecoderInit(&state, 0), G722Result::Success);
    const G722DecoderState before = state;
    uint8_t frame[G722_FRAME_BYTES];
    std::memset(frame, 0x5A, sizeof frame);
    float out[G722_FRAME_SAMPLES];
    std::fill(std::begin(out), std::end(out), -7.0f);

    EXPECT_EQ(G722_DecodeFrame(nullptr, frame, out), G722Result::NoState);
    EXPECT_EQ(G722_DecodeFrame(nullptr, nullptr, nullptr), G722Result::NoState);
    EXPECT_EQ(G722_DecodeFrame(&state, nullptr, out), G722Result::NoBuffer);
    EXPECT_EQ(G722_DecodeFrame(&state, frame, nullptr), G722Result::NoBuffer);
    for (float f : out)
        EXPECT_EQ(f, -7.0f);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
}

}  // namespace
