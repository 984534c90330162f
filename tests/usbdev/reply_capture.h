// Test helpers of the device's request path: a reply sink that keeps every reply in memory, and a
// capture of the log lines written meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "support/log_capture.h"
#include "usbdev/usbip.h"

namespace usbtest {

class ReplyCapture : public usb_reply_sink {
public:
    bool write_reply(std::span<const uint8_t> reply) override
    {
        if (fail_with != 0) {
            platform::set_last_error(fail_with);
            return false;
        }
        replies.emplace_back(reply.begin(), reply.end());
        return true;
    }
    // A reply's header, decoded in the little-endian order replies use.
    static usbip_header header_of(const std::vector<uint8_t>& reply)
    {
        return decode_usbip_header(std::span<const uint8_t>(reply).first<USBIP_HEADER_SIZE>(),
                                   usbip_byte_order::little);
    }

    std::vector<std::vector<uint8_t>> replies;
    uint32_t fail_with = 0;  // non-zero: every write fails with this error code
};

using LogCapture = test_support::LogCapture;

// A request packet as the bus driver sends it: header words in network order, then data, then for
// an isochronous submission its number_of_packets descriptors (network order) splitting the length.
inline std::vector<uint8_t> request_packet(const usbip_header& h, std::span<const uint8_t> data = {})
{
    std::vector<uint8_t> p(USBIP_HEADER_SIZE);
    encode_usbip_header(h, usbip_byte_order::network, std::span<uint8_t>(p).first<USBIP_HEADER_SIZE>());
    p.insert(p.end(), data.begin(), data.end());
    const bool isochronous = h.ep == 1 || h.ep == 2;  // the speaker's and the microphone's endpoints
    if (h.command != CMD_SUBMIT || !isochronous)
        return p;
    const uint32_t each = h.number_of_packets != 0 ? h.transfer_buffer_length / h.number_of_packets : 0;
    for (uint32_t i = 0; i < h.number_of_packets; ++i) {
        for (uint32_t w : {i * each, each, 0u, 0u}) {
            p.insert(p.end(), {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                               static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
        }
    }
    return p;
}

inline usbip_header control_request(uint32_t seqnum, uint8_t type, uint8_t request, uint16_t value,
                                    uint16_t index, uint16_t length, uint32_t direction = 1)
{
    usbip_header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = 0x00010002;
    h.direction = direction;
    h.ep = 0;
    h.transfer_buffer_length = length;
    h.setup = {type,
               request,
               static_cast<uint8_t>(value),
               static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(index),
               static_cast<uint8_t>(index >> 8),
               static_cast<uint8_t>(length),
               static_cast<uint8_t>(length >> 8)};
    return h;
}

inline usbip_header isoch_request(uint32_t seqnum, uint32_t ep, uint32_t direction, uint32_t length)
{
    usbip_header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = 0x00010002;
    h.direction = direction;
    h.ep = ep;
    h.transfer_flags = 0x2;
    h.transfer_buffer_length = length;
    h.start_frame = 77;
    h.number_of_packets = 10;
    h.interval = 1;
    return h;
}

}  // namespace usbtest
