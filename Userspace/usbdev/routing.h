// Where the host's USB requests enter: one USB/IP packet at a time, checked for its sequence number
// and routed by endpoint (and, on endpoint 0, by recipient and interface). Device-loop thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/sync/event.h"
#include "usbdev/usbip.h"

// The interface numbers of the emulated speakerphone.
enum : uint8_t {
    USB_INTF_AUDIO_CONTROL = 0,
    USB_INTF_SPEAKER_STREAM = 1,
    USB_INTF_MIC_STREAM = 2,
    USB_INTF_HID = 3,
};

// The endpoint numbers as USB/IP carries them.
enum : uint32_t {
    USB_EP_CONTROL = 0,
    USB_EP_ISOCH_OUT = 1,  // speaker audio
    USB_EP_ISOCH_IN = 2,   // microphone audio
    USB_EP_INTR_IN = 3,    // HID input reports
};

// A control request handler: it writes its own answer (data, an empty reply, or none) to dev.
// data_stage is the request's OUT data as read (empty for IN requests).
using control_request_handler = void (*)(usb_reply_sink& dev, const usb_setup_packet& setup,
                                         const usbip_header& req, std::span<const uint8_t> data_stage);

// The class-request handlers, filled in by the code that implements them
// (process_audio_class_specific_requests, process_hid_class_specific_requests). A request for an
// unfilled entry is logged as unhandled and gets no reply.
struct class_request_handlers {
    control_request_handler audio_class = nullptr;  // interfaces 0 to 2
    control_request_handler hid_class = nullptr;    // interface 3
};
extern class_request_handlers g_class_request_handlers;

// Set by the worker's unnamed auto-reset event: wakes the interrupt-endpoint thread when an interrupt
// IN request is queued.
extern platform::Event g_intr_req_event;

inline constexpr const char* PB_START_STOP_EVENT_NAME = "Local\\KALVEX_VUSB_PB_START_STOP_EVENT";

// Processes one request packet of bytes read. A request for an interface or endpoint the device
// does not have is refused with a stall and reading goes on; -1 (the device loop then reads no
// more) is kept for a request after which nothing more could be read, of which there is none now.
int process_dev_data(usb_reply_sink& dev, std::span<const uint8_t> packet);

// Stores a speaker request in the PB ring. A request whose slot is still in use cannot be kept; it is
// acknowledged at once so the host never waits for it. data is what followed the header.
void process_Isoch_out_requests(usb_reply_sink& dev, const usbip_header& req, std::span<const uint8_t> data);
