// The two SRTP sessions of the media path (AES-CM-128 / HMAC-SHA1-80): the send session, keyed with
// the PC's key, used by the render thread, and the receive session, keyed with the phone's key, used
// by the receive thread. Keys never reach the log.
#pragma once

#include <srtp2/srtp.h>

#include <atomic>
#include <cstdint>
#include <span>

extern srtp_policy_t g_srtp_tx_policy;
extern srtp_policy_t g_srtp_rx_policy;
extern srtp_t g_srtp_tx_session;  // nullptr: none
extern srtp_t g_srtp_rx_session;
extern srtp_err_status_t g_srtp_tx_status;  // last library status of each side
extern srtp_err_status_t g_srtp_rx_status;

// Process-wide, never reset: datagrams that failed unprotection, and those that came without a
// receive session.
extern std::atomic<uint32_t> g_srtp_unprotect_failures;
extern std::atomic<uint32_t> g_srtp_no_rx_session_drops;

// Room a packet buffer needs beyond the RTP packet for protection to write its trailer.
inline constexpr int SRTP_PACKET_ROOM = SRTP_MAX_TRAILER_LEN;
// Bytes the authentication tag adds to each packet.
inline constexpr int SRTP_AUTH_TAG_LEN = 10;

// Render thread start: initialises the library. A non-zero status ends the thread's start-up.
srtp_err_status_t duvo_srtp_tx_init();
// Render and receive thread starts: the fixed policy values (the send side takes g_rtp_ssrc).
void duvo_srtp_fill_tx_policy();
void duvo_srtp_fill_rx_policy();
// Render thread start, while no receive thread runs: releases sessions left from an earlier
// stream and marks both sides none.
void duvo_srtp_clear_sessions();

// Protects one RTP packet of `length` bytes in place; `buffer` must hold SRTP_PACKET_ROOM bytes
// beyond it. Returns the protected length, or 0 when nothing may be sent.
int rtp_to_srtp(std::span<uint8_t> buffer, int length);

// Unprotects one received datagram of `length` bytes in place. Returns the RTP length, or -1 when
// the datagram must be dropped.
int srtp_to_rtp(std::span<uint8_t> buffer, int length);

// Render thread end: releases the send session and shuts the library down.
void duvo_srtp_tx_shutdown();
// Receive thread end: releases the receive session.
void duvo_srtp_rx_shutdown();
