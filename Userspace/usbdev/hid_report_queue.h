// The HID report queue: phone events waiting for an interrupt IN request of the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/sync/lock.h"

enum : uint16_t {
    HID_REQ_SIGNIN = 0x02,
    HID_REQ_SIGNIN_FAILED = 0x08,
    HID_REQ_DESKPHONE_SIGNOUT = 0x10,
    HID_REQ_ANSWER_CALL = 0xF8,
    HID_REQ_MUTE = 0xF9,
    HID_REQ_DTMF = 0xFA,
    HID_REQ_END_CALL = 0xFB,
    HID_REQ_UNMUTE = 0xFC,
    HID_REQ_HOLD_CALL = 0xFD,
    HID_REQ_RESUME_CALL = 0xFE,
    HID_REQ_RAW = 0xFF,
};

inline constexpr size_t HID_REQ_DATA_BYTES = 12;

struct hid_request {
    uint16_t type = 0;   // HID_REQ_*
    uint16_t value = 0;  // HID_REQ_RAW: report length (at most 12); HID_REQ_DTMF: key + 1
    uint32_t flag = 0;
    std::array<uint8_t, HID_REQ_DATA_BYTES> data{};  // HID_REQ_RAW: the report bytes
};

extern platform::CriticalSection g_hid_report_lock;  // g_hid_report_queue and its records
extern std::deque<hid_request> g_hid_report_queue;    // oldest first
