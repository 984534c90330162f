// The media flags and SRTP keys that the link and device threads set and the audio threads read.
// Every flag is one atomic word; the audio threads act on the next value they see.
#pragma once

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>

// Bits of g_srtp_key_error: why the phone's SRTP stream cannot be used.
enum : uint32_t {
    SRTP_ERR_NO_KEY = 1,          // SRTP on, but no phone key yet
    SRTP_ERR_NO_RX_SESSION = 2,   // a datagram arrived without a receive session
    SRTP_ERR_UNPROTECT = 4,       // a datagram failed authentication or decryption
};

// One SRTP master key and salt: 16-byte AES-128 key, then 14-byte salt.
inline constexpr size_t SRTP_MASTER_KEY_BYTES = 16;
inline constexpr size_t SRTP_MASTER_SALT_BYTES = 14;
inline constexpr size_t SRTP_MASTER_LEN = SRTP_MASTER_KEY_BYTES + SRTP_MASTER_SALT_BYTES;

extern std::atomic<uint32_t> g_spk_active;        // host selected the speaker's streaming setting
extern std::atomic<uint32_t> g_mic_active;        // host selected the microphone's streaming setting
extern std::atomic<uint32_t> g_playback_acked;    // phone accepted playback ("PBDone")
extern std::atomic<uint32_t> g_mic_ready;         // phone created its microphone session ("MICDone")
extern std::atomic<uint32_t> g_srtp_enabled;      // phone asked for SRTP
extern std::atomic<uint32_t> g_srtp_key_present;  // phone's key received
extern std::atomic<uint16_t> g_new_talkspurt;     // next packet starts a new RTP stream and TX session
extern std::atomic<uint32_t> g_rx_key_changed;    // phone sent a different key: re-create the RX session
extern std::atomic<uint32_t> g_srtp_key_error;    // SRTP_ERR_* bits; set with fetch_or, cleared with a store

// Written completely before the flag that announces them is set (g_new_talkspurt for the PC's key,
// g_rx_key_changed for the phone's); the SRTP side copies them only after taking that flag.
extern uint8_t g_srtp_tx_key[SRTP_MASTER_LEN + 1];  // the PC's key and salt, then a zero byte
extern uint8_t g_srtp_rx_key[256];                   // the phone's key and salt in the first 30 bytes
// Held while g_srtp_rx_key is changed or copied: the phone may send a key again at any time,
// also while the receive thread copies the last one.
extern std::mutex g_srtp_rx_key_lock;
