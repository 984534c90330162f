// The emulated device's volumes and mutes as the host and the phone last set them. They outlive
// sessions; each association overwrites them with the phone's values.
#pragma once

#include <atomic>
#include <cstdint>

// Volumes in the phone's scale, 0 to 100 (the phone may send more; the host's decibels are mapped
// onto this scale by usbdev/volume_scale.h).
extern std::atomic<uint16_t> m_wVolSpeaker;  // 75 at start
extern std::atomic<uint16_t> m_wVolMic;      // 99 at start
// Mutes, 0 or 1.
extern std::atomic<uint8_t> m_bMuteSpeaker;
extern std::atomic<uint8_t> m_bMuteMic;
