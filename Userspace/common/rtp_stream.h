// The outgoing RTP stream's numbering: process-wide, carried on from one session to the next.
// Used only by the render thread (building packets and protecting them).
#pragma once

#include <cstdint>

extern uint16_t g_rtp_seq;        // next sequence number; wraps at 65536
extern uint32_t g_rtp_timestamp;  // next timestamp; restarts at each talk spurt
extern uint32_t g_rtp_ssrc;       // advances by RTP_SSRC_STEP for each new stream

inline constexpr uint16_t RTP_SEQ_INITIAL = 100;
inline constexpr uint32_t RTP_SSRC_INITIAL = 0x76767676;
inline constexpr uint32_t RTP_SSRC_STEP = 0x100;
inline constexpr uint32_t RTP_TALKSPURT_TIMESTAMP = 0x78C5F0F8;
