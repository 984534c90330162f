#include "vbusd/kernel_stream.h"

namespace vbusd {

void stream_feed(kernel_stream& s, std::span<const uint8_t> bytes)
{
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
}

stream_status stream_next(kernel_stream& s, kernel_request& out)
{
    if (s.pending.size() < USBIP_HEADER_SIZE)
        return stream_status::need_more;
    const usbip_header h =
        decode_usbip_header(std::span<const uint8_t>(s.pending).first<USBIP_HEADER_SIZE>(), usbip_byte_order::network);
    size_t data = 0;
    size_t packets = 0;
    if (h.command == CMD_SUBMIT) {
        if (h.transfer_buffer_length > kMaxTransferLength || h.number_of_packets > kMaxIsoPackets)
            return stream_status::broken;
        data = h.direction == 0 ? h.transfer_buffer_length : 0;
        packets = h.number_of_packets;
    } else if (h.command != CMD_UNLINK) {
        return stream_status::broken;
    }
    const size_t total = USBIP_HEADER_SIZE + data + packets * USBIP_ISO_DESC_SIZE;
    if (s.pending.size() < total)
        return stream_status::need_more;

    out.header = h;
    const auto body = std::span<const uint8_t>(s.pending).subspan(USBIP_HEADER_SIZE);
    out.data.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(data));
    out.packets.clear();
    for (size_t i = 0; i < packets; ++i)
        out.packets.push_back(decode_usbip_iso_descriptor(
            body.subspan(data + i * USBIP_ISO_DESC_SIZE).first<USBIP_ISO_DESC_SIZE>(), usbip_byte_order::network));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(total));
    return stream_status::request;
}

}  // namespace vbusd
