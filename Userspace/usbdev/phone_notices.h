// What the emulated device tells the phone: its streams starting and stopping, the PC's speaker
// key, volumes and mutes, HID output reports, and the end of enumeration (with the two questions
// that follow it). The device cannot reach the control link itself: the phone session installs
// the sender before it plugs the device in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

enum class phone_notice : uint8_t {
    speaker_start,
    speaker_stop,
    mic_start,
    mic_stop,
    speaker_key,            // text: the PC's new speaker key in base64
    speaker_volume,         // text: the value in decimal, as the host set it
    speaker_mute,           // text: 0 or 1
    mic_volume,             // text: as speaker_volume
    mic_mute,               // text: as speaker_mute
    hid_output,             // report_id and report_value
    enumeration_completed,  // the host has read the last descriptor
    web_server_query,       // ask for the phone's web-server settings
    qos_query,              // ask for the DSCP value of the media traffic
};

struct phone_notice_arg {
    std::string_view text{};
    uint8_t report_id = 0;
    uint8_t report_value = 0;
};

using phone_notice_sink = void (*)(phone_notice notice, const phone_notice_arg& arg);

// The installed sender; none until the session installs one.
extern std::atomic<phone_notice_sink> g_phone_notice_sink;

// Hands the notice to the installed sender; nothing happens while none is installed.
void tell_phone(phone_notice notice, const phone_notice_arg& arg = {});
