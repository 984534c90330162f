// Who the emulated speakerphone says it is. The device descriptor and the bus driver's plug-in
// record carry the same ids, and host software reads the two vendor identity reports; all of them
// are chosen here and nowhere else.
#pragma once

#include <array>
#include <cstdint>

// Placeholder ids from the open test range; a release build puts the maker's own pair here.
inline constexpr uint16_t VUSB_VENDOR_ID = 0x1209;
inline constexpr uint16_t VUSB_PRODUCT_ID = 0x0001;
// Device release, BCD; also the plug-in record's bcdDevice.
inline constexpr uint16_t VUSB_BCD_DEVICE = 0x0009;

// Answers to HID GET_REPORT for the two undeclared vendor reports: report id, then four constant bytes.
inline constexpr std::array<uint8_t, 5> HID_IDENTITY_REPORT_11 = {
    0x11,  // report id
    0x01,  // identity format
    0x00,  // reserved
    0x09,  // device release, low byte
    0x00,  // device release, high byte
};
inline constexpr std::array<uint8_t, 5> HID_IDENTITY_REPORT_12 = {
    0x12,  // report id
    0x01,  // identity format
    0x01,  // audio function present
    0x01,  // telephony function present
    0x00,  // reserved
};
