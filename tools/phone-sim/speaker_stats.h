// What the phone makes of the PC's RTP: packets counted, losses from the sequence numbers, the
// arrival pacing and the dominant frequency of the audio.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace phone_sim {

// Where the payload of an RTP packet lies (fixed header, CSRC list, extension and padding taken
// into account); nothing when the packet is not well-formed RTP version 2.
struct RtpView {
    uint8_t payload_type = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    std::span<const uint8_t> payload;
};
std::optional<RtpView> parse_rtp(std::span<const uint8_t> packet);

class SpeakerStats {
public:
    // One packet that passed the sender check and SRTP, with its arrival time (any fixed origin;
    // only differences count). False when it is not RTP.
    bool add(std::span<const uint8_t> packet, std::chrono::nanoseconds at);

    uint64_t received() const { return received_; }
    uint64_t lost() const { return lost_; }
    // The most recent dominant frequency of non-silent audio, in Hz; 0 before any.
    uint32_t tone_hz() const { return tone_hz_; }
    // The 99th percentile of the gaps between packets within a talk spurt, in ms (to 0.1 ms,
    // rounded up); 0 before two packets.
    double interval_p99_ms() const;
    // Per talk spurt (a marker or a new sender starts one), in order: the packets, and those of them
    // whose audio is not all silence.
    struct Spurt {
        uint64_t packets = 0;
        uint64_t audible = 0;
    };
    const std::vector<Spurt>& spurts() const { return spurts_; }

private:
    void add_audio(const RtpView& rtp);

    uint64_t received_ = 0;
    uint64_t lost_ = 0;
    bool have_seq_ = false;
    uint16_t max_seq_ = 0;
    std::optional<std::chrono::nanoseconds> last_at_;
    std::vector<Spurt> spurts_;

    // Gaps in 0.1 ms bins; the last bin takes everything longer.
    static constexpr size_t kIntervalBins = 10001;
    std::vector<uint32_t> intervals_ = std::vector<uint32_t>(kIntervalBins, 0);
    uint64_t interval_count_ = 0;

    // The last 100 ms of audio at the stream's rate (10 Hz steps), measured when first full and
    // then every 2 s, which keeps the search's cost off the phone's pacing.
    static constexpr size_t kWindowMs = 100;
    uint32_t rate_ = 0;
    std::vector<int16_t> window_;
    size_t window_fill_ = 0;  // samples written since the rate was set (saturating)
    size_t window_pos_ = 0;
    uint32_t packets_since_measure_ = 0;
    uint32_t tone_hz_ = 0;
    // A measurement runs a slice of its bins with each packet: the whole search at once would hold the
    // phone's thread (and its microphone) for tens of milliseconds.
    std::vector<int16_t> measured_;
    size_t next_bin_ = 0, end_bin_ = 0, best_bin_ = 0;
    double best_power_ = -1;
    void measure_step();
};

}  // namespace phone_sim
