#include "vbusd/wire.h"

namespace vbusd {

namespace {

uint32_t get_word(const uint8_t* p, byte_order order)
{
    if (order == byte_order::network)
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

void put_word(std::vector<uint8_t>& out, uint32_t v, byte_order order)
{
    if (order == byte_order::network) {
        out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    } else {
        out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                               static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
}

}  // namespace

wire_header decode_header(std::span<const uint8_t, kHeaderSize> in, byte_order order)
{
    const uint8_t* p = in.data();
    wire_header h;
    uint32_t* const words[10] = {&h.command, &h.seqnum, &h.devid,       &h.direction, &h.ep,
                                 &h.flags,   &h.length, &h.start_frame, &h.packets,   &h.interval};
    for (size_t i = 0; i < 10; ++i)
        *words[i] = get_word(p + i * 4, order);
    for (size_t i = 0; i < h.setup.size(); ++i)
        h.setup[i] = p[40 + i];
    return h;
}

void append_header(std::vector<uint8_t>& out, const wire_header& h, byte_order order)
{
    for (uint32_t w : {h.command, h.seqnum, h.devid, h.direction, h.ep, h.flags, h.length, h.start_frame, h.packets,
                       h.interval})
        put_word(out, w, order);
    out.insert(out.end(), h.setup.begin(), h.setup.end());
}

iso_descriptor decode_iso_descriptor(std::span<const uint8_t, kIsoDescriptorSize> in, byte_order order)
{
    const uint8_t* p = in.data();
    return {get_word(p, order), get_word(p + 4, order), get_word(p + 8, order), get_word(p + 12, order)};
}

void append_iso_descriptor(std::vector<uint8_t>& out, const iso_descriptor& d, byte_order order)
{
    for (uint32_t w : {d.offset, d.length, d.actual_length, d.status})
        put_word(out, w, order);
}

}  // namespace vbusd
