// The kernel's end of an attached port is a byte stream: this cuts it into whole requests. A
// submission is the header, then its OUT data (transfer_buffer_length bytes), then, for an
// isochronous one, number_of_packets packet descriptors; an unlink is the header alone. All words
// are in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bus/usbip_wire.h"

namespace vbusd {

// The USB/IP framing the device shares, used unqualified here.
using namespace platform::bus::usbip;

// Bounds no request of a working host comes near; beyond them the stream is taken as broken.
inline constexpr uint32_t kMaxTransferLength = 1u << 20;
inline constexpr uint32_t kMaxIsoPackets = 1024;

struct kernel_request {
    usbip_header header;  // host order
    std::vector<uint8_t> data;  // OUT data
    std::vector<usbip_iso_packet_descriptor> packets;
};

struct kernel_stream {
    std::vector<uint8_t> pending;  // bytes received, not yet a whole request
};

enum class stream_status : uint8_t { request, need_more, broken };

void stream_feed(kernel_stream& s, std::span<const uint8_t> bytes);
// Takes the next whole request into out. broken: a command or size no host sends; the stream
// cannot be resynchronised after it.
stream_status stream_next(kernel_stream& s, kernel_request& out);

// Whether a submission is isochronous: only those carry packets.
inline bool is_iso(const usbip_header& h)
{
    return h.command == CMD_SUBMIT && h.number_of_packets != 0;
}

}  // namespace vbusd
