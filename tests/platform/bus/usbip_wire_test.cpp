#include "platform/bus/usbip_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/distinct_usbip_header.h"

namespace {

using namespace platform::bus::usbip;

TEST(UsbipHeader, RoundTripAndWireLayoutInBothOrders)
{
    const usbip_header h = testsupport::distinct_usbip_header();
    struct Case {
        usbip_byte_order order;
        uint8_t seqnum_bytes[4];  // how word 1 lies at bytes 4..7
    };
    const Case cases[] = {
        {usbip_byte_order::network, {0x11, 0x12, 0x13, 0x14}},
        {usbip_byte_order::little, {0x14, 0x13, 0x12, 0x11}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, USBIP_HEADER_SIZE> raw{};
        encode_usbip_header(h, c.order, raw);
        EXPECT_EQ(0, std::memcmp(raw.data() + 4, c.seqnum_bytes, 4));
        EXPECT_EQ(0xA0, raw[40]) << "setup is never converted";
        EXPECT_EQ(0xA7, raw[47]);
        EXPECT_EQ(h, decode_usbip_header(raw, c.order));

        // Appending lays down the same bytes after what the message already holds.
        std::vector<uint8_t> m{0xEE};
        append_usbip_header(m, h, c.order);
        ASSERT_EQ(1 + USBIP_HEADER_SIZE, m.size());
        EXPECT_EQ(0, std::memcmp(m.data() + 1, raw.data(), raw.size()));
    }
}

TEST(UsbipIsoDescriptor, FieldOrderAndRoundTripInBothOrders)
{
    const usbip_iso_packet_descriptor d{0x01020304, 0x11121314, 0x21222324, 0xF1F2F3F4};
    struct Case {
        usbip_byte_order order;
        uint8_t bytes[USBIP_ISO_DESC_SIZE];  // offset, length, actual_length, status
    };
    const Case cases[] = {
        {usbip_byte_order::network,
         {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0xF1, 0xF2, 0xF3, 0xF4}},
        {usbip_byte_order::little,
         {0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0xF4, 0xF3, 0xF2, 0xF1}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, USBIP_ISO_DESC_SIZE> raw{};
        encode_usbip_iso_descriptor(d, c.order, raw);
        EXPECT_EQ(0, std::memcmp(raw.data(), c.bytes, raw.size()));
        EXPECT_EQ(d, decode_usbip_iso_descriptor(raw, c.order));

        std::vector<uint8_t> m(USBIP_HEADER_SIZE, 0);
        append_usbip_iso_descriptor(m, d, c.order);
        ASSERT_EQ(USBIP_HEADER_SIZE + USBIP_ISO_DESC_SIZE, m.size());
        EXPECT_EQ(0, std::memcmp(m.data() + USBIP_HEADER_SIZE, c.bytes, USBIP_ISO_DESC_SIZE));
    }
}

}  // namespace
