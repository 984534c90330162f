#include "platform/bus/usbip_wire.h"

#include <cstring>

#include "platform/bus/unix_bus_protocol.h"

namespace platform::bus::usbip {

namespace {

constexpr size_t kHeaderWords = 10;
constexpr size_t kSetupOffset = kHeaderWords * 4;
static_assert(kSetupOffset + sizeof(usbip_header::setup) == USBIP_HEADER_SIZE);
static_assert(USBIP_ISO_DESC_SIZE == 4 * 4);

// The header's ten words in wire order.
constexpr std::array<uint32_t usbip_header::*, kHeaderWords> kHeaderWordFields = {
    &usbip_header::command,
    &usbip_header::seqnum,
    &usbip_header::devid,
    &usbip_header::direction,
    &usbip_header::ep,
    &usbip_header::transfer_flags,
    &usbip_header::transfer_buffer_length,
    &usbip_header::start_frame,
    &usbip_header::number_of_packets,
    &usbip_header::interval,
};

uint32_t get_word(std::span<const uint8_t> in, size_t word, usbip_byte_order order)
{
    if (order == usbip_byte_order::little)
        return get_le32(in, word * 4);
    const uint8_t* p = in.data() + word * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_word(std::span<uint8_t> out, size_t word, uint32_t v, usbip_byte_order order)
{
    if (order == usbip_byte_order::little) {
        put_le32(out, word * 4, v);
        return;
    }
    uint8_t* p = out.data() + word * 4;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void encode_usbip_header(const usbip_header& h, usbip_byte_order order, std::span<uint8_t, USBIP_HEADER_SIZE> out)
{
    for (size_t i = 0; i < kHeaderWords; ++i)
        put_word(out, i, h.*kHeaderWordFields[i], order);
    std::memcpy(out.data() + kSetupOffset, h.setup.data(), h.setup.size());
}

usbip_header decode_usbip_header(std::span<const uint8_t, USBIP_HEADER_SIZE> in, usbip_byte_order order)
{
    usbip_header h;
    for (size_t i = 0; i < kHeaderWords; ++i)
        h.*kHeaderWordFields[i] = get_word(in, i, order);
    std::memcpy(h.setup.data(), in.data() + kSetupOffset, h.setup.size());
    return h;
}

void encode_usbip_iso_descriptor(const usbip_iso_packet_descriptor& d, usbip_byte_order order,
                                 std::span<uint8_t, USBIP_ISO_DESC_SIZE> out)
{
    put_word(out, 0, d.offset, order);
    put_word(out, 1, d.length, order);
    put_word(out, 2, d.actual_length, order);
    put_word(out, 3, d.status, order);
}

usbip_iso_packet_descriptor decode_usbip_iso_descriptor(std::span<const uint8_t, USBIP_ISO_DESC_SIZE> in,
                                                        usbip_byte_order order)
{
    return {get_word(in, 0, order), get_word(in, 1, order), get_word(in, 2, order),
            get_word(in, 3, order)};
}

void append_usbip_header(std::vector<uint8_t>& out, const usbip_header& h, usbip_byte_order order)
{
    const size_t at = out.size();
    out.resize(at + USBIP_HEADER_SIZE);
    encode_usbip_header(h, order, std::span<uint8_t>(out).subspan(at).first<USBIP_HEADER_SIZE>());
}

void append_usbip_iso_descriptor(std::vector<uint8_t>& out, const usbip_iso_packet_descriptor& d,
                                 usbip_byte_order order)
{
    const size_t at = out.size();
    out.resize(at + USBIP_ISO_DESC_SIZE);
    encode_usbip_iso_descriptor(d, order, std::span<uint8_t>(out).subspan(at).first<USBIP_ISO_DESC_SIZE>());
}

}  // namespace platform::bus::usbip
