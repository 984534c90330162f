#include "speaker_stats.h"

#include <algorithm>
#include <cmath>

#include "tone.h"

namespace phone_sim {
namespace {

// A sequence jump this large is a new sender (the PC restarted), not a loss.
constexpr int kMaxSeqJump = 3000;
constexpr uint32_t kMeasureEveryPackets = 200;
constexpr size_t kMeasureOverPackets = 40;

uint32_t rate_of(uint8_t payload_type) {
    switch (payload_type) {
        case 96: return 48000;  // linear PCM, 10 ms is 960 bytes
        case 97: return 16000;
        default: return 0;      // not measured
    }
}

}  // namespace

std::optional<RtpView> parse_rtp(std::span<const uint8_t> p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
    size_t header = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0F)};
    if (p.size() < header) return std::nullopt;
    if (p[0] & 0x10) {
        if (p.size() < header + 4) return std::nullopt;
        header += 4 + 4 * ((size_t{p[header + 2]} << 8) | p[header + 3]);
        if (p.size() < header) return std::nullopt;
    }
    size_t end = p.size();
    if (p[0] & 0x20) {
        const size_t pad = p.back();
        if (pad == 0 || pad > end - header) return std::nullopt;
        end -= pad;
    }
    RtpView v;
    v.marker = (p[1] & 0x80) != 0;
    v.payload_type = p[1] & 0x7F;
    v.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    v.ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
    v.payload = p.subspan(header, end - header);
    return v;
}

bool SpeakerStats::add(std::span<const uint8_t> packet, std::chrono::nanoseconds at) {
    const auto rtp = parse_rtp(packet);
    if (!rtp) return false;
    ++received_;

    bool restart = !have_seq_;
    if (have_seq_) {
        const int delta = static_cast<int16_t>(static_cast<uint16_t>(rtp->seq - max_seq_));
        if (delta > 0 && delta < kMaxSeqJump) {
            lost_ += static_cast<uint64_t>(delta - 1);
            max_seq_ = rtp->seq;
        } else if (delta <= 0 && delta > -kMaxSeqJump) {
            if (delta < 0 && lost_ > 0) --lost_;  // a late packet fills a gap counted before
        } else {
            restart = true;
        }
    }
    if (restart) {
        have_seq_ = true;
        max_seq_ = rtp->seq;
    }

    if (restart || rtp->marker || spurts_.empty()) spurts_.emplace_back();
    ++spurts_.back().packets;
    if (std::any_of(rtp->payload.begin(), rtp->payload.end(), [](uint8_t b) { return b != 0; }))
        ++spurts_.back().audible;

    // A talk spurt's first packet follows a pause, not a pacing interval.
    if (last_at_ && !restart && !rtp->marker) {
        const double ms = std::chrono::duration<double, std::milli>(at - *last_at_).count();
        const size_t bin = std::min(static_cast<size_t>(std::max(ms, 0.0) * 10.0), kIntervalBins - 1);
        ++intervals_[bin];
        ++interval_count_;
    }
    last_at_ = at;
    add_audio(*rtp);
    return true;
}

void SpeakerStats::add_audio(const RtpView& rtp) {
    const uint32_t rate = rate_of(rtp.payload_type);
    if (rate == 0) return;
    if (rate != rate_) {
        rate_ = rate;
        window_.assign(rate / 1000 * kWindowMs, 0);
        window_fill_ = 0;
        window_pos_ = 0;
        packets_since_measure_ = kMeasureEveryPackets;  // measure as soon as the window is full
        next_bin_ = end_bin_ = 0;                          // and drop one of the old rate
    }
    for (size_t i = 0; i + 1 < rtp.payload.size(); i += 2) {
        window_[window_pos_] = static_cast<int16_t>((rtp.payload[i] << 8) | rtp.payload[i + 1]);
        window_pos_ = (window_pos_ + 1) % window_.size();
        window_fill_ = std::min(window_fill_ + 1, window_.size());
    }
    if (next_bin_ < end_bin_) {
        measure_step();
        return;
    }
    if (window_fill_ < window_.size() || ++packets_since_measure_ < kMeasureEveryPackets) return;
    packets_since_measure_ = 0;
    measured_.resize(window_.size());
    std::rotate_copy(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_pos_), window_.end(),
                     measured_.begin());
    const usbsim::tone_bins bins = usbsim::tone_search_bins(measured_, rate_);
    next_bin_ = bins.first;
    end_bin_ = bins.end;
    best_bin_ = 0;
    best_power_ = -1;
    measure_step();
}

void SpeakerStats::measure_step() {
    const size_t per_packet = end_bin_ / kMeasureOverPackets + 1;
    for (size_t n = 0; n < per_packet && next_bin_ < end_bin_; ++n, ++next_bin_) {
        const double power = usbsim::tone_bin_power(measured_, next_bin_);
        if (power > best_power_) {
            best_power_ = power;
            best_bin_ = next_bin_;
        }
    }
    if (next_bin_ == end_bin_ && best_bin_ != 0)
        tone_hz_ = static_cast<uint32_t>(std::lround(static_cast<double>(best_bin_) * rate_ / measured_.size()));
}

double SpeakerStats::interval_p99_ms() const {
    if (interval_count_ == 0) return 0;
    const uint64_t need = (interval_count_ * 99 + 99) / 100;  // ceil(0.99 n)
    uint64_t seen = 0;
    for (size_t i = 0; i < kIntervalBins; ++i) {
        seen += intervals_[i];
        if (seen >= need) return static_cast<double>(i + 1) / 10.0;
    }
    return static_cast<double>(kIntervalBins) / 10.0;
}

}  // namespace phone_sim
