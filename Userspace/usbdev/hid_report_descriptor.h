// The speakerphone's HID report descriptor: two input reports (the consumer volume keys; the
// telephony hook switch, phone mute and flash) and four output reports (the ring, mute, off-hook
// and hold indicators). Constants only, so that the bus service can hold a device to these bytes
// without linking the device layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t HID_REPORT_DESCRIPTOR_LEN = 104;

// Logical Minimum 0, Logical Maximum 1 and Report Size 1, set in the first report, hold for all.
inline constexpr auto g_hid_report_descriptor = std::to_array<uint8_t>({
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x01,  //   Report ID (1)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x09, 0xE9,  //   Usage (Volume Increment)
    0x09, 0xEA,  //   Usage (Volume Decrement)
    0x95, 0x02,  //   Report Count (2)
    0x75, 0x01,  //   Report Size (1)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x01,  //   Input (Constant)
    0xC0,        // End Collection
    0x05, 0x0B,  // Usage Page (Telephony)
    0x09, 0x01,  // Usage (Phone)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x02,  //   Report ID (2)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hook Switch)
    0x81, 0x22,  //   Input (Data, Variable, Absolute, No Preferred State)
    0x09, 0x2F,  //   Usage (Phone Mute)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x09, 0x21,  //   Usage (Flash)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x95, 0x05,  //   Report Count (5)
    0x81, 0x03,  //   Input (Constant, Variable)
    0x05, 0x08,  //   Usage Page (LEDs)
    0x85, 0x03,  //   Report ID (3)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x18,  //   Usage (Ring)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x04,  //   Report ID (4)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x09,  //   Usage (Mute)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x05,  //   Report ID (5)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x17,  //   Usage (Off-Hook)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x06,  //   Report ID (6)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hold)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0xC0,        // End Collection
});
static_assert(g_hid_report_descriptor.size() == HID_REPORT_DESCRIPTOR_LEN);
