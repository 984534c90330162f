// The descriptors by which the host sees the emulated speakerphone: a full-speed composite device
// with one configuration (audio control, speaker and microphone streaming, HID telephony).
// The sets are fixed when the program is built; the copy last assembled is written only on the
// device-loop thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "usbdev/hid_report_descriptor.h"

inline constexpr size_t USB_DEVICE_DESCRIPTOR_LEN = 18;
inline constexpr size_t USB_CONFIG_DESCRIPTOR_LEN = 9;
inline constexpr size_t USB_CONFIG_SET_LEN = 225;
inline constexpr size_t USB_CONFIG_SET_COUNT = 25;
// Largest string descriptor: 2 header bytes and at most 126 UTF-16 code units.
inline constexpr size_t USB_STRING_DESCRIPTOR_MAX = 254;
// Longest serial text the serial-number string carries.
inline constexpr size_t PHONE_SERIAL_MAX_CHARS = 49;

inline constexpr uint8_t AUDIO_OUT_INTERFACE_NUM = 1;
inline constexpr uint8_t AUDIO_IN_INTERFACE_NUM = 2;

// The phone's serial text: "SerialUnset" until the first mode response, written by the association
// before the device is plugged in. Always NUL-terminated.
extern char g_phone_serial[50];

extern const std::array<uint8_t, USB_DEVICE_DESCRIPTOR_LEN> g_device_descriptor;
// The descriptors of the set last assembled (the 48 kHz set before any), in the order they are sent;
// four of them carry rate fields.
extern const std::array<std::span<const uint8_t>, USB_CONFIG_SET_COUNT> g_config_descriptor_set;

struct usb_string_entry {
    uint8_t index;
    const char* text;  // 8-bit characters, each sent as one UTF-16 code unit
};
extern const std::array<usb_string_entry, 2> g_string_table;

// The 18-byte device descriptor.
std::span<const uint8_t> device_descriptor();
// The bare 9-byte configuration descriptor; it leaves the last assembled set as it is.
std::span<const uint8_t> config_descriptor_alone();
// Takes the set built for g_device_streams.pb_rate and cp_rate (16000 or 48000 Hz for the speaker; 8000, 16000
// or 48000 Hz for the microphone; 48000 Hz for any other rate) and copies it into out (never past
// its end). Returns its whole length, 225.
size_t assemble_config_descriptor_set(std::span<uint8_t> out);
// String descriptor by index (0 language list, 1 serial, 2 and 3 from g_string_table), written into
// out cut to its size. Returns the full bLength, or nothing when the index has no string.
std::optional<size_t> string_descriptor(uint8_t index, std::span<uint8_t> out);
// The 104-byte HID report descriptor.
std::span<const uint8_t> hid_report_descriptor();
