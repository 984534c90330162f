// Control requests on endpoint 0 addressed to the device or to an endpoint. Each handler writes its
// own answer (data, an empty reply, a stall, or nothing) through the reply sink before it returns.
// Device-loop thread only.
#pragma once

#include <cstdint>
#include <span>

#include "usbdev/usbip.h"

enum : uint8_t {
    USB_REQ_GET_STATUS = 0,
    USB_REQ_CLEAR_FEATURE = 1,
    USB_REQ_SET_FEATURE = 3,
    USB_REQ_SET_ADDRESS = 5,
    USB_REQ_GET_DESCRIPTOR = 6,
    USB_REQ_SET_DESCRIPTOR = 7,
    USB_REQ_GET_CONFIGURATION = 8,
    USB_REQ_SET_CONFIGURATION = 9,
    USB_REQ_GET_INTERFACE = 10,
    USB_REQ_SET_INTERFACE = 11,
};

enum : uint8_t {
    USB_DT_DEVICE = 1,
    USB_DT_CONFIG = 2,
    USB_DT_STRING = 3,
};

// A request whose recipient is the device. The type bits of bmRequestType are not looked at.
void process_standard_device_requests(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req);

// A request whose recipient is an endpoint (the low four bits of wIndex). data_stage is the request's
// OUT data as read (at most the bytes that followed the header); it is only logged.
void process_endpoint_requests(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req,
                               std::span<const uint8_t> data_stage);
