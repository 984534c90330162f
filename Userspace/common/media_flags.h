// The media flags and SRTP keys that the link and device threads set and the audio threads read,
// kept in one process-wide record with one reset. Every flag is one atomic word; the audio threads
// act on the next value they see.
#pragma once

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <span>

// Bits of media_flags::srtp_key_error: why the phone's SRTP stream cannot be used.
enum : uint32_t {
    SRTP_ERR_NO_KEY = 1,          // SRTP on, but no phone key yet
    SRTP_ERR_NO_RX_SESSION = 2,   // a datagram arrived without a receive session
    SRTP_ERR_UNPROTECT = 4,       // a datagram failed authentication or decryption
};

// One SRTP master key and salt: 16-byte AES-128 key, then 14-byte salt.
inline constexpr size_t SRTP_MASTER_KEY_BYTES = 16;
inline constexpr size_t SRTP_MASTER_SALT_BYTES = 14;
inline constexpr size_t SRTP_MASTER_LEN = SRTP_MASTER_KEY_BYTES + SRTP_MASTER_SALT_BYTES;
// Room of the phone's key: its key and salt in the first 30 bytes, zero after them.
inline constexpr size_t SRTP_RX_KEY_ROOM = 256;

struct media_flags {
    std::atomic<uint32_t> spk_active{0};        // host selected the speaker's streaming setting
    std::atomic<uint32_t> mic_active{0};        // host selected the microphone's streaming setting
    std::atomic<uint32_t> playback_acked{0};    // phone accepted playback ("PBDone")
    std::atomic<uint32_t> mic_ready{0};         // phone created its microphone session ("MICDone")
    std::atomic<uint32_t> srtp_enabled{0};      // phone asked for SRTP
    std::atomic<uint32_t> srtp_key_present{0};  // phone's key received
    std::atomic<uint16_t> new_talkspurt{0};     // next packet starts a new RTP stream and TX session
    std::atomic<uint32_t> rx_key_changed{0};    // phone sent a different key: re-create the RX session
    std::atomic<uint32_t> srtp_key_error{0};    // SRTP_ERR_* bits; set with fetch_or, cleared with a store

    // Written completely before the flag that announces them is set (new_talkspurt for the PC's key,
    // rx_key_changed for the phone's); the SRTP side copies them only after taking that flag.
    uint8_t srtp_tx_key[SRTP_MASTER_LEN + 1]{};  // the PC's key and salt, then a zero byte
    // The phone's key: changed only by hand_over_phone_key, copied only by copy_phone_key.
    uint8_t srtp_rx_key[SRTP_RX_KEY_ROOM]{};
    // Held while srtp_rx_key is changed or copied: the phone may send a key again at any time,
    // also while the receive thread copies the last one.
    std::mutex srtp_rx_key_lock;
};

extern media_flags g_media_flags;

// Every flag back to 0 and both keys wiped: how the process starts.
void reset_media_flags();

// The phone's key from the link to the receive side: key is the decoded key and salt (what lies
// beyond it reads as zero; more than SRTP_RX_KEY_ROOM bytes are cut). Compared with the current key
// under the lock and written only when it differs, which raises rx_key_changed; srtp_key_present is
// raised either way. Returns whether the key changed.
bool hand_over_phone_key(std::span<const uint8_t> key);

// The receive side's copy of the phone's key, taken whole under the lock (after it took
// rx_key_changed).
void copy_phone_key(std::span<uint8_t, SRTP_RX_KEY_ROOM> out);
