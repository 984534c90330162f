// Kernel requests and device replies as the two sides put them on the wire, and the kernel's reading
// of what the bus sends back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bus/usbip_wire.h"
#include "vbusd/kernel_stream.h"

namespace vbtest {

using vbusd::kernel_request;
using vbusd::usbip_header;
using vbusd::usbip_iso_packet_descriptor;

inline constexpr uint32_t kDevid = 0x00010001;
inline constexpr uint32_t kSpeakerEp = 1;
inline constexpr uint32_t kMicEp = 2;
inline constexpr uint32_t kHidEp = 3;
inline constexpr uint32_t kPacketBytes = 96;  // 1 ms at 48 kHz, 16-bit mono

inline usbip_header submit(uint32_t seq, uint32_t direction, uint32_t ep, uint32_t length, uint32_t packets = 0)
{
    usbip_header h;
    h.command = vbusd::CMD_SUBMIT;
    h.seqnum = seq;
    h.devid = kDevid;
    h.direction = direction;
    h.ep = ep;
    h.transfer_buffer_length = length;
    h.number_of_packets = packets;
    h.interval = packets != 0 ? 1 : 0;
    return h;
}

// A control request; OUT data follows when data is given.
inline kernel_request control(uint32_t seq, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              uint16_t length, std::vector<uint8_t> data = {})
{
    kernel_request r;
    r.header = submit(seq, (type & 0x80) != 0 ? 1 : 0, 0, length);
    r.header.setup = {type,
                      request,
                      static_cast<uint8_t>(value),
                      static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(index),
                      static_cast<uint8_t>(index >> 8),
                      static_cast<uint8_t>(length),
                      static_cast<uint8_t>(length >> 8)};
    r.data = std::move(data);
    return r;
}

// An isochronous request of n packets of `each` bytes, packed; OUT requests carry audio whose every
// byte names its request and position (seq * 16 + byte index, truncated).
inline kernel_request iso(uint32_t seq, uint32_t direction, uint32_t n, uint32_t each = kPacketBytes)
{
    kernel_request r;
    r.header = submit(seq, direction, direction == 0 ? kSpeakerEp : kMicEp, n * each, n);
    for (uint32_t i = 0; i < n; ++i)
        r.packets.push_back({i * each, each, 0, 0});
    if (direction == 0)
        for (uint32_t i = 0; i < n * each; ++i)
            r.data.push_back(static_cast<uint8_t>(seq * 16 + i));
    return r;
}

inline kernel_request unlink(uint32_t seq, uint32_t target)
{
    kernel_request r;
    r.header.command = vbusd::CMD_UNLINK;
    r.header.seqnum = seq;
    r.header.devid = kDevid;
    r.header.set_unlink_seqnum(target);
    return r;
}

// The whole request as it travels (network order), for the stream.
inline std::vector<uint8_t> stream_bytes(const kernel_request& r)
{
    std::vector<uint8_t> m;
    vbusd::append_usbip_header(m, r.header, vbusd::usbip_byte_order::network);
    m.insert(m.end(), r.data.begin(), r.data.end());
    for (const usbip_iso_packet_descriptor& d : r.packets)
        vbusd::append_usbip_iso_descriptor(m, d, vbusd::usbip_byte_order::network);
    return m;
}

// A device reply: little-endian header, data, then `descriptors` packet descriptors splitting the data.
inline std::vector<uint8_t> device_reply(uint32_t command, uint32_t seq, uint32_t direction, uint32_t ep,
                                         int32_t status, std::span<const uint8_t> data, uint32_t descriptors = 0,
                                         uint32_t actual = UINT32_MAX)
{
    usbip_header h;
    h.command = command;
    h.seqnum = seq;
    h.direction = direction;
    h.ep = ep;
    h.set_status(status);
    h.set_actual_length(actual != UINT32_MAX ? actual : static_cast<uint32_t>(data.size()));
    h.number_of_packets = descriptors;
    std::vector<uint8_t> m;
    vbusd::append_usbip_header(m, h, vbusd::usbip_byte_order::little);
    m.insert(m.end(), data.begin(), data.end());
    const uint32_t each = descriptors != 0 ? static_cast<uint32_t>(data.size()) / descriptors : 0;
    for (uint32_t i = 0; i < descriptors; ++i)
        vbusd::append_usbip_iso_descriptor(m, {i * each, each, each, 0}, vbusd::usbip_byte_order::little);
    return m;
}

// What the kernel reads from one message of the bus: the header, the data and the descriptors.
struct kernel_reply {
    usbip_header header;
    std::vector<uint8_t> data;
    std::vector<usbip_iso_packet_descriptor> packets;
    bool whole = false;  // the message holds exactly that and nothing more
};

// Reads a reply as vhci does: data only for IN, `packets` descriptors when it is isochronous.
inline kernel_reply read_kernel_reply(std::span<const uint8_t> m, bool in, uint32_t packets)
{
    kernel_reply r;
    if (m.size() < vbusd::USBIP_HEADER_SIZE)
        return r;
    r.header = vbusd::decode_usbip_header(m.first<vbusd::USBIP_HEADER_SIZE>(), vbusd::usbip_byte_order::network);
    size_t at = vbusd::USBIP_HEADER_SIZE;
    const size_t data = in && r.header.command == vbusd::RET_SUBMIT ? r.header.transfer_buffer_length : 0;
    if (m.size() < at + data)
        return r;
    r.data.assign(m.begin() + static_cast<ptrdiff_t>(at), m.begin() + static_cast<ptrdiff_t>(at + data));
    at += data;
    for (uint32_t i = 0; i < packets && at + vbusd::USBIP_ISO_DESC_SIZE <= m.size();
         ++i, at += vbusd::USBIP_ISO_DESC_SIZE)
        r.packets.push_back(vbusd::decode_usbip_iso_descriptor(m.subspan(at).first<vbusd::USBIP_ISO_DESC_SIZE>(),
                                                         vbusd::usbip_byte_order::network));
    r.whole = at == m.size() && r.packets.size() == packets;
    return r;
}

// A device request as the device reads it (network order throughout).
inline kernel_request read_device_request(std::span<const uint8_t> m)
{
    vbusd::kernel_stream s;
    vbusd::stream_feed(s, m);
    kernel_request r;
    if (vbusd::stream_next(s, r) != vbusd::stream_status::request || !s.pending.empty())
        r.header.command = 0;  // not exactly one request
    return r;
}

}  // namespace vbtest
