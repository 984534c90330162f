#include "common/media_flags.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string.h>  // explicit_bzero

media_flags g_media_flags;

void reset_media_flags()
{
    media_flags& m = g_media_flags;
    for (std::atomic<uint32_t>* flag : {&m.spk_active, &m.mic_active, &m.playback_acked, &m.mic_ready,
                                        &m.srtp_enabled, &m.srtp_key_present, &m.rx_key_changed,
                                        &m.srtp_key_error})
        flag->store(0);
    m.new_talkspurt.store(0);
    explicit_bzero(m.srtp_tx_key, sizeof m.srtp_tx_key);
    std::lock_guard lock(m.srtp_rx_key_lock);
    explicit_bzero(m.srtp_rx_key, sizeof m.srtp_rx_key);
}

bool hand_over_phone_key(std::span<const uint8_t> key)
{
    media_flags& m = g_media_flags;
    // Laid out aside, so that the published key changes in one step and only when it differs: the
    // phone sends the same key again with every new media session.
    std::array<uint8_t, SRTP_RX_KEY_ROOM> next{};
    std::copy_n(key.begin(), std::min(key.size(), next.size()), next.begin());
    bool changed = false;
    {
        std::lock_guard lock(m.srtp_rx_key_lock);
        changed = std::memcmp(next.data(), m.srtp_rx_key, next.size()) != 0;
        if (changed)
            std::memcpy(m.srtp_rx_key, next.data(), next.size());
    }
    explicit_bzero(next.data(), next.size());
    // The key is whole before the flag that announces it.
    if (changed)
        m.rx_key_changed.store(1);
    m.srtp_key_present.store(1);
    return changed;
}

void copy_phone_key(std::span<uint8_t, SRTP_RX_KEY_ROOM> out)
{
    std::lock_guard lock(g_media_flags.srtp_rx_key_lock);
    std::memcpy(out.data(), g_media_flags.srtp_rx_key, out.size());
}
