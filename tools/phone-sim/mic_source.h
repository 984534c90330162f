// The phone's microphone: a steady tone sent as one RTP packet per 10 ms, linear PCM at 48 kHz
// (payload type 96) or G.722 (payload type 9), each packet built in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct g722_encode_state_s;

namespace phone_sim {

enum class MicCodec { l16, g722 };

inline constexpr size_t kRtpHeaderLen = 12;
inline constexpr uint8_t kPtL16 = 96;
inline constexpr uint8_t kPtG722 = 9;
inline constexpr double kMicToneHz = 1000.0;

class MicSource {
public:
    // seq and ssrc are where the stream starts (the phone draws them at random).
    // stamp: linear PCM packets carry their sequence number as a stamp (usb-host-sim/stamp.h).
    MicSource(MicCodec codec, uint16_t first_seq, uint32_t ssrc, bool stamp = false);
    ~MicSource();
    MicSource(const MicSource&) = delete;
    MicSource& operator=(const MicSource&) = delete;

    // The next 10 ms as an RTP packet at the start of out; its length, or 0 when out is too small
    // or the encoder is missing. The first packet carries the marker.
    size_t next_packet(std::span<uint8_t> out);

    static size_t payload_bytes(MicCodec codec) { return codec == MicCodec::l16 ? 960 : 80; }
    uint32_t ssrc() const { return ssrc_; }
    // The sequence number of the last packet built.
    uint16_t last_seq() const { return static_cast<uint16_t>(seq_ - 1); }

private:
    MicCodec codec_;
    uint16_t seq_;
    uint32_t timestamp_ = 0;
    uint32_t ssrc_;
    bool first_ = true;
    bool stamp_ = false;
    double phase_ = 0;
    g722_encode_state_s* g722_ = nullptr;
};

}  // namespace phone_sim
