// The RTP receive thread: the phone's microphone audio, linear PCM or G.722, arrives on the media
// socket and goes into the CP ring, one entry per 10 ms, at the microphone endpoint's rate.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/g722_decoder.h"
#include "media/resampler.h"
#include "usbdev/rings.h"

inline constexpr size_t RTP_RX_BUFFER_BYTES = 1500;
inline constexpr size_t RTP_FIXED_HEADER_LEN = 12;
// Linear PCM arrives at 48 kHz; one entry takes at most 10 ms of it.
inline constexpr uint32_t RTP_L16_RATE = 48000;
inline constexpr size_t RTP_L16_MAX_ENTRY_BYTES = 960;
inline constexpr uint32_t RTP_G722_RATE = 16000;

// Datagrams with a payload type other than 9 and 96 over the process lifetime (played as type 96).
extern std::atomic<uint32_t> g_rtp_rx_unexpected_types;

// Where the payload of one RTP packet lies, per RFC 3550: after the fixed header, the CSRC list and
// any header extension, and before any padding.
struct rtp_payload_view {
    uint8_t payload_type = 0;  // marker bit removed
    size_t offset = 0;
    size_t length = 0;  // may be 0
};

enum class rtp_parse_result : uint8_t {
    ok,
    too_short,      // shorter than the fixed header, its CSRC list or its extension
    bad_version,    // not RTP version 2
    bad_padding,    // padding count of 0 or beyond the payload
};

rtp_parse_result rtp_parse(std::span<const uint8_t> packet, rtp_payload_view& view);

// A decoded G.722 sample as a 16-bit sample: rounded half away from zero, then clamped.
int16_t g722_float_to_pcm(float sample);

// Without SRTP nothing but the sender tells the phone's media from a datagram anyone on the network
// can send to the media port, so the receive side takes the phone's address, its sending port and
// one SSRC per stream. The port is the one the phone announced for its media, or, when it announced
// none, the first one a datagram from it was accepted from. The SSRC is the first one accepted in
// the stream; another is taken only once the host restarts the microphone (the phone then starts a
// new stream) or once the latched one has been silent for RTP_RX_SSRC_IDLE_MS (the phone restarted
// its stream by itself). Only a datagram that passed every check (SRTP included) latches.
inline constexpr int64_t RTP_RX_SSRC_IDLE_MS = 1000;

struct rtp_rx_source_latch {
    uint16_t port = 0;  // network order; 0 until one is latched
    bool ssrc_known = false;
    uint32_t ssrc = 0;
    uint32_t stream = 0;  // the microphone start the SSRC belongs to
    int64_t last_ms = 0;  // when the latched SSRC was last accepted
};

enum class rtp_rx_source : uint8_t { phone, other_address, other_port, other_ssrc };

// The SSRC of an RTP or SRTP datagram (bytes 8 to 11); 0 for one shorter than the fixed header.
uint32_t rtp_ssrc_of(std::span<const uint8_t> datagram);

// Whether a datagram (as received, before any SRTP removal) comes from the phone's stream. phone
// is the phone's media address (a port of 0: none announced); stream counts the microphone starts.
rtp_rx_source rtp_rx_check_source(const rtp_rx_source_latch& latch, const sockaddr_in& phone, const sockaddr_in& from,
                                  std::span<const uint8_t> datagram, uint32_t stream, int64_t now_ms);
// Latches the port and SSRC of a datagram that was accepted.
void rtp_rx_latch_source(rtp_rx_source_latch& latch, const sockaddr_in& from, std::span<const uint8_t> datagram,
                         uint32_t stream, int64_t now_ms);

// What one run of the thread keeps: the receive buffer, the decoder state (continuous across
// datagrams) and the converters to the microphone's rate.
struct rtp_rx_context {
    uint32_t cp_rate = 0;
    std::array<uint8_t, RTP_RX_BUFFER_BYTES> buffer{};
    G722DecoderState g722{};
    resampler_state from_g722;  // 16 kHz to cp_rate
    resampler_state from_l16;   // 48 kHz to cp_rate
    std::array<float, G722_FRAME_SAMPLES> decoded{};
    std::array<int16_t, RTP_L16_MAX_ENTRY_BYTES / 2> samples{};
    std::array<int16_t, CP_SLOT_BYTES / 2> converted{};
    std::array<uint8_t, CP_SLOT_BYTES> entry{};
    rtp_rx_source_latch source;
    uint32_t drops = 0;  // datagrams refused before the microphone session or the phone's key
    uint32_t malformed = 0;
    uint32_t short_frames = 0;
    uint32_t decode_errors = 0;
};

// Sets the context up for entries at cp_rate; false when no converter to that rate can be made.
bool rtp_rx_init(rtp_rx_context& ctx, uint32_t cp_rate);

// One datagram of length bytes, received into ctx.buffer from the sender from: the source check,
// the microphone and key checks, SRTP removal, and the CP-ring entries it gives.
void rtp_rx_datagram(rtp_rx_context& ctx, size_t length, const sockaddr_in& from);

// Thread routine, started once per session in the default audio mode after the capture-pacing
// thread. Receives on the media socket, which the association has bound, until its stop is
// requested; ends at once when the socket is not bound. Returns 0.
int samples_receive_thread();
