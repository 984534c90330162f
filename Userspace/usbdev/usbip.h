// USB/IP packets between the bus driver and the emulated device, on the device's side: the setup
// packet, the reading of a request's header, the reply framing with its isochronous packet
// descriptors, the packet dumps and the one way a reply leaves the program. Requests arrive in
// network order, replies leave in the host's little-endian order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bus/usbip_wire.h"

// The framing this layer shares with the bus service, used unqualified here.
using namespace platform::bus::usbip;

inline constexpr size_t USBIP_ISO_DESC_BYTES = USBIP_ISO_DESC_SIZE * USBIP_ISO_DESC_COUNT;  // 160
inline constexpr size_t USB_IO_BUF_SIZE = 1000000;

// The eight setup bytes of a control request, decoded (they travel little-endian, as on USB).
struct usb_setup_packet {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

usb_setup_packet usb_setup_of(const usbip_header& h);

// The host-order header of a request packet. Words 0 to 4 are always converted; words 5 to 9 only
// for the four known commands (an unknown command is logged and keeps them as received).
// False when the packet is shorter than a header.
bool duvo_header_correct_endian(std::span<const uint8_t> packet, usbip_header& out);

// Ten descriptors that split length evenly (the remainder is left out); returns 0.
int prepare_isoch_descriptors(uint32_t length, std::span<usbip_iso_packet_descriptor, USBIP_ISO_DESC_COUNT> out);

// --- Reply framing. Each builds one whole reply at the start of out and returns its length, or 0
// when out is too small. Every reply has devid, status, start_frame and error_count 0 and a zero
// setup area; the command is the request's + 2.

// A control reply: data cut to min(wLength, transfer_buffer_length); actual_length is what follows.
size_t frame_control_reply(std::span<uint8_t> out, const usbip_header& req, std::span<const uint8_t> data);
// A control request the device does not support: no data, status -EPIPE (a stall).
size_t frame_control_stall(std::span<uint8_t> out, const usbip_header& req);
// The acknowledgement of a speaker request: no data, ten descriptors for its transfer_buffer_length.
size_t frame_isoch_out_ack(std::span<uint8_t> out, const usbip_header& req);
// A microphone completion whose audio_len bytes already sit at out[48]; the audio is cut to the
// request's transfer_buffer_length and followed by ten descriptors for what is sent.
size_t frame_isoch_in_completion(std::span<uint8_t> out, const usbip_header& req, size_t audio_len);
// An interrupt IN completion carrying the report, cut to the request's transfer_buffer_length.
size_t frame_interrupt_in_completion(std::span<uint8_t> out, const usbip_header& req,
                                     std::span<const uint8_t> report);
// The answer to CMD_UNLINK: RET_UNLINK with the unlink's own seqnum and the given status.
size_t frame_unlink_reply(std::span<uint8_t> out, const usbip_header& unlink_req, int32_t status);

// --- Writing replies.

// Where replies go: the bus device in the program, a capture in tests.
class usb_reply_sink {
public:
    virtual ~usb_reply_sink() = default;
    // Writes one reply whole and returns once the write has completed. On failure returns false
    // with platform::last_error() set.
    virtual bool write_reply(std::span<const uint8_t> reply) = 0;
    // Writes one reply whole only if it can go at once; full (nothing written) when the write
    // would have to wait. This one waits as write_reply does.
    enum class now_result : uint8_t { sent, full, failed };
    virtual now_result write_reply_now(std::span<const uint8_t> reply)
    {
        return write_reply(reply) ? now_result::sent : now_result::failed;
    }
};

// Every reply is built at the start of this buffer; only the device-loop thread touches it.
extern std::array<uint8_t, USB_IO_BUF_SIZE> g_usb_write_buf;

// Writes the first length bytes of g_usb_write_buf, dumped first when a label is given.
bool soft_dev_write_reply(usb_reply_sink& dev, size_t length, const char* label);

// What a control request handler answers: no reply at all, an empty reply, or data bytes.
enum class control_answer : uint8_t { none, empty, data };

struct control_reply {
    control_answer answer = control_answer::none;
    std::vector<uint8_t> data;      // the answer's bytes before the length cut
    const char* label = nullptr;    // dump label, or none for an undumped reply
    bool log_error_code = false;    // a failed write logs "Write dev failed %d" with the error code
};

// Frames and writes a handler's answer to req; a failed write is logged.
void send_control_reply(usb_reply_sink& dev, const usbip_header& req, const control_reply& reply);

// --- Packet dumps, written at LOG_LEVEL 6 and above.
void dump_usbip_header(const usbip_header& h);
// The reply of length bytes at the start of g_usb_write_buf.
void dump_usb_send(const char* label, size_t length);
