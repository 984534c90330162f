#include "vbusd/kernel_stream.h"

namespace vbusd {

void stream_feed(kernel_stream& s, std::span<const uint8_t> bytes)
{
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
}

stream_status stream_next(kernel_stream& s, kernel_request& out)
{
    if (s.pending.size() < kHeaderSize)
        return stream_status::need_more;
    const wire_header h =
        decode_header(std::span<const uint8_t>(s.pending).first<kHeaderSize>(), byte_order::network);
    size_t data = 0;
    size_t packets = 0;
    if (h.command == kCmdSubmit) {
        if (h.length > kMaxTransferLength || h.packets > kMaxIsoPackets)
            return stream_status::broken;
        data = h.direction == 0 ? h.length : 0;
        packets = h.packets;
    } else if (h.command != kCmdUnlink) {
        return stream_status::broken;
    }
    const size_t total = kHeaderSize + data + packets * kIsoDescriptorSize;
    if (s.pending.size() < total)
        return stream_status::need_more;

    out.header = h;
    const auto body = std::span<const uint8_t>(s.pending).subspan(kHeaderSize);
    out.data.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(data));
    out.packets.clear();
    for (size_t i = 0; i < packets; ++i)
        out.packets.push_back(decode_iso_descriptor(
            body.subspan(data + i * kIsoDescriptorSize).first<kIsoDescriptorSize>(), byte_order::network));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(total));
    return stream_status::request;
}

}  // namespace vbusd
