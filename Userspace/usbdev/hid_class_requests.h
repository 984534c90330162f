// Control requests to the HID interface (interface 3): the report descriptor, whose answer ends the
// host's enumeration, the two vendor identity reports, SET_IDLE, and SET_REPORT for the indicators
// that go on to the phone. Device-loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "usbdev/usbip.h"

// HID class request codes.
enum : uint8_t {
    USB_HID_REQ_GET_REPORT = 0x01,
    USB_HID_REQ_GET_IDLE = 0x02,
    USB_HID_REQ_GET_PROTOCOL = 0x03,
    USB_HID_REQ_SET_REPORT = 0x09,
    USB_HID_REQ_SET_IDLE = 0x0A,
    USB_HID_REQ_SET_PROTOCOL = 0x0B,
};

// HID descriptor types (high byte of wValue in GET_DESCRIPTOR).
enum : uint8_t {
    HID_DT_HID = 0x21,
    HID_DT_REPORT = 0x22,
    HID_DT_PHYSICAL = 0x23,
};

// The output reports of the report descriptor, by report id, as the log names them.
struct hid_led_report {
    uint8_t id;
    std::string_view name;
};
inline constexpr std::array<hid_led_report, 4> g_hid_led_reports = {{
    {3, "Ring"},
    {4, "Mute"},
    {5, "Off-Hook"},
    {6, "Hold"},
}};

// Answers one request; requests for any interface but 3 get no reply.
void process_hid_class_specific_requests(usb_reply_sink& dev, const usb_setup_packet& setup,
                                         const usbip_header& req, std::span<const uint8_t> data_stage);

// SET_REPORT: an indicator report of the host goes to the phone; every SET_REPORT gets an empty reply.
void process_hid_class_ReqSetReport_corra(usb_reply_sink& dev, const usb_setup_packet& setup,
                                          const usbip_header& req, std::span<const uint8_t> data_stage);

// Puts process_hid_class_specific_requests into the request routing's table.
void install_hid_class_requests();
