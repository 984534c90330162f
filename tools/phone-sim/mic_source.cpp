#include "mic_source.h"

#include <spandsp.h>

#include <array>

#include "stamp.h"
#include "tone.h"

namespace phone_sim {
namespace {

constexpr double kAmplitude = 8000.0;  // about -12 dBFS: clear of clipping through both codecs
constexpr uint32_t kL16Rate = 48000;
constexpr uint32_t kG722Rate = 16000;
// RTP clock units per 10 ms: 48 kHz for L16; 8 kHz for G.722, whose RTP clock runs at half its
// sampling rate for historical reasons.
constexpr uint32_t kL16Ticks = 480;
constexpr uint32_t kG722Ticks = 80;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

MicSource::MicSource(MicCodec codec, uint16_t first_seq, uint32_t ssrc, bool stamp)
    : codec_(codec), seq_(first_seq), ssrc_(ssrc), stamp_(stamp) {
    if (codec_ == MicCodec::g722) g722_ = g722_encode_init(nullptr, 64000, 0);
}

MicSource::~MicSource() {
    if (g722_) g722_encode_free(g722_);
}

size_t MicSource::next_packet(std::span<uint8_t> out) {
    const size_t payload = payload_bytes(codec_);
    if (out.size() < kRtpHeaderLen + payload || (codec_ == MicCodec::g722 && !g722_)) return 0;
    uint8_t* p = out.data();
    p[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    p[1] = static_cast<uint8_t>((first_ ? 0x80 : 0) | (codec_ == MicCodec::l16 ? kPtL16 : kPtG722));  // marker, type
    const uint16_t seq = seq_++;
    put16(p + 2, seq);                                                                            // sequence number
    put32(p + 4, timestamp_);                                                                     // timestamp
    put32(p + 8, ssrc_);                                                                          // SSRC
    first_ = false;

    uint8_t* body = p + kRtpHeaderLen;
    if (codec_ == MicCodec::l16) {
        std::array<uint8_t, 960> le{};
        usbsim::tone_fill(le, kMicToneHz, kL16Rate, kAmplitude, &phase_);
        if (stamp_) usbsim::stamp_put(le, seq, false);
        for (size_t i = 0; i + 1 < le.size(); i += 2) {  // network byte order
            body[i] = le[i + 1];
            body[i + 1] = le[i];
        }
        timestamp_ += kL16Ticks;
    } else {
        std::array<uint8_t, 320> le{};
        usbsim::tone_fill(le, kMicToneHz, kG722Rate, kAmplitude, &phase_);
        std::array<int16_t, 160> pcm{};
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(le[2 * i] | (le[2 * i + 1] << 8));
        const int n = g722_encode(g722_, body, pcm.data(), static_cast<int>(pcm.size()));
        if (n != static_cast<int>(payload)) return 0;
        timestamp_ += kG722Ticks;
    }
    return kRtpHeaderLen + payload;
}

}  // namespace phone_sim
