// Control requests to the audio function: the feature units' volume and mute on interface 0, and
// SET_INTERFACE on the two streaming interfaces, which starts and stops playback and microphone at
// the phone. Device-loop thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "usbdev/usbip.h"

// Audio-class request codes.
enum : uint8_t {
    UAC_SET_CUR = 0x01,
    UAC_GET_CUR = 0x81,
    UAC_GET_MIN = 0x82,
    UAC_GET_MAX = 0x83,
    UAC_GET_RES = 0x84,
};

// Feature-unit control selectors (high byte of wValue).
enum : uint8_t {
    MUTE_CONTROL = 1,
    VOLUME_CONTROL = 2,
};

// The microphone's feature unit (high byte of wIndex); any other unit is the speaker's.
inline constexpr uint8_t MIC_FEATURE_UNIT_ID = 5;

inline constexpr const char* CP_START_STOP_EVENT_NAME = "Local\\KALVEX_VUSB_CP_START_STOP_EVENT";

// Answers one request addressed to interface 0, 1 or 2.
void process_audio_class_specific_requests(usb_reply_sink& dev, const usb_setup_packet& setup,
                                           const usbip_header& req, std::span<const uint8_t> data_stage);

// Puts the handler above into the request routing's table.
void install_audio_class_requests();

// Where the PC's SRTP key comes from: fills out and returns 0, or returns an error code.
// The operating system's random source unless a test replaces it.
using pc_key_random_source = int (*)(std::span<uint8_t> out);
int os_random_bytes(std::span<uint8_t> out);
extern pc_key_random_source g_pc_key_random_source;
