#include "common/media_flags.h"

std::atomic<uint32_t> g_spk_active{0};
std::atomic<uint32_t> g_mic_active{0};
std::atomic<uint32_t> g_playback_acked{0};
std::atomic<uint32_t> g_mic_ready{0};
std::atomic<uint32_t> g_srtp_enabled{0};
std::atomic<uint32_t> g_srtp_key_present{0};
std::atomic<uint16_t> g_new_talkspurt{0};
std::atomic<uint32_t> g_rx_key_changed{0};
std::atomic<uint32_t> g_srtp_key_error{0};

uint8_t g_srtp_tx_key[SRTP_MASTER_LEN + 1]{};
uint8_t g_srtp_rx_key[256]{};
std::mutex g_srtp_rx_key_lock;
