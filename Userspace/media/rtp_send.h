// The render-playback thread: every 10 ms it takes one unit of the host's speaker audio from the PB
// ring and, while the phone has acknowledged playback, sends it to the phone as one RTP packet
// (SRTP-protected when the phone asked for it). Each tick also lets the device loop complete the
// oldest consumed speaker request, so the host's requests complete at this thread's pace.
// A new stream's units stay in the ring until the phone has accepted the stream (the host waits with
// them, so none of its audio is lost to the phone's answer time), for at most RENDER_ACCEPT_WAIT_NS;
// past that, and whenever the phone pauses a running stream, the units are taken and dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/pacing.h"

inline constexpr const char* PB_SHUTDOWN_EVENT_NAME = "Local\\KALVEX_VUSB_PB_SHUTDOWN";
inline constexpr const char* AUD_PB_DONE_EVENT_NAME = "Local\\KALVEX_VUSB_AUD_PB_DONE_EVENT";

inline constexpr size_t RTP_HEADER_LEN = 12;
inline constexpr size_t RTP_PACKET_BUFFER_BYTES = 1500;

// RTP payload types of the media path.
enum : uint8_t {
    RTP_PT_G722 = 9,
    RTP_PT_L16_48K = 96,
    RTP_PT_L16_16K = 97,
    RTP_PT_L16_OTHER = 110,
};

inline constexpr uint8_t RTP_VERSION_BYTE = 0x80;  // version 2, no padding, no extension, no CSRC
inline constexpr uint8_t RTP_MARKER = 0x80;
inline constexpr uint32_t RTP_SSRC_UNPROTECTED = 0xFFFFFFFF;

// The longest a new stream's units wait for the phone to accept the stream.
inline constexpr int64_t RENDER_ACCEPT_WAIT_NS = 1'000'000'000;

struct rtp_send_format {
    uint8_t payload_type = RTP_PT_L16_48K;
    uint16_t unit_bytes = 0;  // one 10 ms unit of 16-bit mono PCM
};

// The stream's payload type and unit size for a speaker rate; another rate than 48000 or 16000 is
// logged and sent as type 110.
rtp_send_format rtp_send_format_for(uint32_t rate);

// Whether one packet of this unit, with its header and the largest SRTP trailer, fits the packet
// buffer. An empty unit does not.
bool rtp_unit_fits(uint16_t unit_bytes);

// Builds one packet in packet from unit (little-endian samples) and advances the stream state:
// sequence number, timestamp, and at a talk spurt the SSRC, the timestamp's restart and the marker.
// packet must hold RTP_HEADER_LEN + unit.size() bytes. Returns the packet's length.
size_t rtp_build_packet(std::span<uint8_t> packet, std::span<const uint8_t> unit, uint8_t payload_type,
                        bool srtp_enabled);

// Thread routine, started once per session in the default audio mode. Signals
// "Local\KALVEX_VUSB_AUD_PB_DONE_EVENT" once its start-up has succeeded; ends when
// "Local\KALVEX_VUSB_PB_SHUTDOWN" is set or its stop is requested. Returns 0.
int duvo_audio_render_playback();

// Ticks the render thread skipped because it woke a period or more late, since the program started.
extern std::atomic<uint64_t> g_pb_ticks_skipped;
// How late the render thread woke for its ticks, since the program started.
extern PacingLateness g_pb_wake_lateness;
