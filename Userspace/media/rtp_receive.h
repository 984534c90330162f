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
#include "platform/sync/event.h"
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
    uint32_t drops = 0;  // datagrams refused before the microphone session or the phone's key
    uint32_t malformed = 0;
    uint32_t short_frames = 0;
    uint32_t decode_errors = 0;
};

// Sets the context up for entries at cp_rate; false when no converter to that rate can be made.
bool rtp_rx_init(rtp_rx_context& ctx, uint32_t cp_rate);

// One datagram of length bytes, received into ctx.buffer from the sender from: the sender check,
// the microphone and key checks, SRTP removal, and the CP-ring entries it gives.
void rtp_rx_datagram(rtp_rx_context& ctx, size_t length, const sockaddr_in& from);

// Thread routine, started once per session in the default audio mode after the capture-pacing
// thread. Binds the media socket to the PC's address and media port, sets `started` once the bind
// is done or the start-up has failed (so that nothing sends on the socket before its bind), then
// receives until its stop is requested. Returns 0.
int samples_receive_thread(const platform::Event& started);
int samples_receive_thread();
