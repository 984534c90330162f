// Independent G.722 codecs to check our decoder against: the encoder and decoder of one DSP library
// and the decoder of one media library. Each library lives in its own source file, since their
// headers do not mix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace g722ref {

// Encodes 16 kHz PCM at 64 kbit/s: one code byte per two samples.
std::vector<uint8_t> encode(std::span<const int16_t> pcm);

// Decodes a stream of 64 kbit/s codes, two samples per code, with one decoder state.
class DspDecoder {
public:
    DspDecoder();
    ~DspDecoder();
    DspDecoder(const DspDecoder&) = delete;
    DspDecoder& operator=(const DspDecoder&) = delete;
    void decode(std::span<const uint8_t> codes, std::span<int16_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The media library's decoder, one packet per call. bits_per_code 8, 7 or 6 selects 64, 56 or
// 48 kbit/s (codes keep the 8-bit layout; the low bits of the low band are ignored).
class MediaDecoder {
public:
    explicit MediaDecoder(int bits_per_code = 8);
    ~MediaDecoder();
    MediaDecoder(const MediaDecoder&) = delete;
    MediaDecoder& operator=(const MediaDecoder&) = delete;
    void decode(std::span<const uint8_t> codes, std::span<int16_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace g722ref
