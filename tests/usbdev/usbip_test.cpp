#include "usbdev/usbip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/distinct_usbip_header.h"
#include "usbdev/reply_capture.h"

namespace {

using usbtest::LogCapture;
using usbtest::ReplyCapture;

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(UsbipHeader, RequestConversionByCommand)
{
    usbip_header submit = testsupport::distinct_usbip_header();
    submit.command = CMD_SUBMIT;
    usbip_header unlink = testsupport::distinct_usbip_header();
    unlink.command = CMD_UNLINK;
    unlink.set_unlink_seqnum(41);
    usbip_header unknown = testsupport::distinct_usbip_header();
    unknown.command = 7;

    LogCapture log(DUVO_DBG_ERR);
    for (const usbip_header& in : {submit, unlink}) {
        const std::vector<uint8_t> packet = usbtest::request_packet(in);
        usbip_header out;
        ASSERT_TRUE(duvo_header_correct_endian(packet, out));
        EXPECT_EQ(in, out);
    }
    EXPECT_EQ(0u, log.count("unknown command"));

    // Unknown command: words 0 to 4 converted, 5 to 9 left as received, and the command logged.
    const std::vector<uint8_t> packet = usbtest::request_packet(unknown);
    usbip_header out;
    ASSERT_TRUE(duvo_header_correct_endian(packet, out));
    EXPECT_EQ(7u, out.command);
    EXPECT_EQ(unknown.ep, out.ep);
    uint32_t raw_word5;
    std::memcpy(&raw_word5, packet.data() + 20, 4);
    EXPECT_EQ(raw_word5, out.transfer_flags);
    EXPECT_NE(unknown.transfer_flags, out.transfer_flags);
    EXPECT_EQ(1u, log.count("unknown command in usb packet header: 7"));

    EXPECT_FALSE(duvo_header_correct_endian(std::span<const uint8_t>(packet).first(47), out));
}

TEST(UsbipHeader, SetupPacketFieldsAreLittleEndian)
{
    const usbip_header h = usbtest::control_request(1, 0x80, 6, 0x0100, 0x0409, 0x0012);
    const usb_setup_packet s = usb_setup_of(h);
    EXPECT_EQ(0x80, s.bmRequestType);
    EXPECT_EQ(6, s.bRequest);
    EXPECT_EQ(0x0100, s.wValue);
    EXPECT_EQ(0x0409, s.wIndex);
    EXPECT_EQ(0x0012, s.wLength);
}

TEST(IsochDescriptors, TenEvenPartsRemainderLeftOut)
{
    struct Case {
        uint32_t length;
        uint32_t part;
    };
    for (const Case c : {Case{960, 96}, Case{965, 96}, Case{0, 0}, Case{9, 0}}) {
        std::array<usbip_iso_packet_descriptor, USBIP_ISO_DESC_COUNT> d;
        d.fill({1, 1, 1, 1});
        EXPECT_EQ(0, prepare_isoch_descriptors(c.length, d));
        for (uint32_t i = 0; i < d.size(); ++i)
            EXPECT_EQ((usbip_iso_packet_descriptor{i * c.part, c.part, c.part, 0}), d[i]) << c.length << " #" << i;
    }
}

// The words of a reply header in order, checked against the bytes (little-endian).
void expect_reply_words(const std::vector<uint8_t>& b, const std::array<uint32_t, 10>& words)
{
    ASSERT_GE(b.size(), USBIP_HEADER_SIZE);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(words[i], le32(b, i * 4)) << "word " << i;
    for (size_t i = 40; i < 48; ++i)
        EXPECT_EQ(0, b[i]) << "setup area byte " << i;
}

void expect_descriptors(const std::vector<uint8_t>& b, size_t at, uint32_t part)
{
    ASSERT_EQ(at + USBIP_ISO_DESC_BYTES, b.size());
    for (uint32_t i = 0; i < 10; ++i) {
        const size_t d = at + i * 16;
        EXPECT_EQ(i * part, le32(b, d));
        EXPECT_EQ(part, le32(b, d + 4));
        EXPECT_EQ(part, le32(b, d + 8));
        EXPECT_EQ(0u, le32(b, d + 12));
    }
}

TEST(ReplyFraming, ControlReplyIsCutToWLengthAndBufferLength)
{
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        uint16_t wLength;
        uint32_t buffer_length;
        size_t data_len;
        size_t expected;
    };
    const Case cases[] = {
        {18, 64, 64, 18},    // host asked for the first 18 bytes
        {255, 9, 64, 9},     // its buffer is smaller than wLength
        {255, 255, 5, 5},    // the answer is shorter than both
        {0, 64, 64, 0},      // no data stage at all
    };
    for (const Case& c : cases) {
        usbip_header req = usbtest::control_request(0x1234, 0x80, 6, 0x0200, 0, c.wLength);
        req.transfer_buffer_length = c.buffer_length;
        std::vector<uint8_t> out(USBIP_HEADER_SIZE + 64);
        const size_t len = frame_control_reply(out, req, std::span<const uint8_t>(data).first(c.data_len));
        ASSERT_EQ(USBIP_HEADER_SIZE + c.expected, len);
        out.resize(len);
        expect_reply_words(out, {RET_SUBMIT, 0x1234, 0, 0, 0, 0, static_cast<uint32_t>(c.expected), 0, 0, 0});
        EXPECT_EQ(0, std::memcmp(out.data() + 48, data.data(), c.expected));
    }
}

TEST(ReplyFraming, IsochOutAcknowledgementIs208Bytes)
{
    const usbip_header req = usbtest::isoch_request(500, 1, 0, 965);
    std::vector<uint8_t> out(300, 0xEE);
    const size_t len = frame_isoch_out_ack(out, req);
    ASSERT_EQ(208u, len);
    out.resize(len);
    expect_reply_words(out, {RET_SUBMIT, 500, 0, 0, 1, 0, 0, 0, 10, 0});
    expect_descriptors(out, 48, 96);
}

TEST(ReplyFraming, IsochInCompletionNeverExceedsItsRequest)
{
    struct Case {
        uint32_t request_len;
        size_t audio_len;
        size_t sent;
    };
    for (const Case c : {Case{960, 320, 320}, Case{960, 960, 960}, Case{320, 960, 320}}) {
        const usbip_header req = usbtest::isoch_request(9, 2, 1, c.request_len);
        std::vector<uint8_t> out(2000, 0x5A);  // the audio is already in place at byte 48
        const size_t len = frame_isoch_in_completion(out, req, c.audio_len);
        ASSERT_EQ(48 + c.sent + 160, len);
        out.resize(len);
        expect_reply_words(out, {RET_SUBMIT, 9, 0, 1, 2, 0, static_cast<uint32_t>(c.sent), 0, 10, 0});
        EXPECT_EQ(0x5A, out[48 + c.sent - 1]);
        expect_descriptors(out, 48 + c.sent, static_cast<uint32_t>(c.sent / 10));
    }
}

TEST(ReplyFraming, InterruptCompletionCutToRequestAndUnlinkReply)
{
    usbip_header req = usbtest::isoch_request(21, 3, 1, 2);
    req.number_of_packets = 0;
    const std::vector<uint8_t> report(33, 0);
    std::vector<uint8_t> out(100);
    ASSERT_EQ(50u, frame_interrupt_in_completion(out, req, report));
    out.resize(50);
    expect_reply_words(out, {RET_SUBMIT, 21, 0, 1, 3, 0, 2, 0, 0, 0});

    usbip_header unlink;
    unlink.command = CMD_UNLINK;
    unlink.seqnum = 30;
    unlink.devid = 5;
    unlink.ep = 2;
    unlink.set_unlink_seqnum(21);
    std::vector<uint8_t> u(48);
    ASSERT_EQ(48u, frame_unlink_reply(u, unlink, -104));
    expect_reply_words(u, {RET_UNLINK, 30, 0, 0, 0, static_cast<uint32_t>(-104), 0, 0, 0, 0});

    std::vector<uint8_t> tiny(40);
    EXPECT_EQ(0u, frame_unlink_reply(tiny, unlink, 0));
    EXPECT_EQ(0u, frame_isoch_out_ack(out, req)) << "a buffer too small for 208 bytes";
}

TEST(ReplyWrite, ControlAnswersAndWriteFailures)
{
    const usbip_header req = usbtest::control_request(3, 0x80, 6, 0x0100, 0, 4);
    ReplyCapture dev;
    LogCapture log(DUVO_DBG_ERR);

    send_control_reply(dev, req, control_reply{});
    EXPECT_TRUE(dev.replies.empty()) << "no answer writes nothing";

    send_control_reply(dev, req, control_reply{control_answer::empty, {1, 2, 3}, "X", false});
    ASSERT_EQ(1u, dev.replies.size());
    EXPECT_EQ(48u, dev.replies[0].size()) << "an empty answer carries no data";

    send_control_reply(dev, req, control_reply{control_answer::data, {1, 2, 3, 4, 5, 6}, nullptr, false});
    ASSERT_EQ(2u, dev.replies.size());
    EXPECT_EQ(52u, dev.replies[1].size());

    dev.fail_with = 31;
    send_control_reply(dev, req, control_reply{control_answer::data, {1}, nullptr, false});
    send_control_reply(dev, req, control_reply{control_answer::data, {1}, nullptr, true});
    EXPECT_EQ(1u, log.count("Write dev failed\n"));
    EXPECT_EQ(1u, log.count("Write dev failed 31\n"));
}

TEST(PacketDumps, ReplyDumpAtLevelSix)
{
    const usbip_header req = usbtest::control_request(77, 0x80, 6, 0x0100, 0, 4);
    const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef};
    ReplyCapture dev;
    {
        LogCapture log(DUVO_DBG_DUMP);
        ASSERT_TRUE(soft_dev_write_reply(dev, frame_control_reply(g_usb_write_buf, req, data), "USB_DT_DEVICE"));
        EXPECT_EQ(1u, log.count("USB send len:4(52) cmd:3 seq:77 dir:0 ep:0 act:4/0x4 pkts:0/0x0 - USB_DT_DEVICE\n"));
        EXPECT_EQ(1u, log.count("Kalvex Virtual USB:  de ad be ef\n"));
        EXPECT_EQ(2u, log.count("Kalvex Virtual USB:")) << log.text();
    }
    {
        LogCapture log(DUVO_DBG_DUMP);
        soft_dev_write_reply(dev, frame_control_reply(g_usb_write_buf, req, {}), "USB_DESC_ERR");
        EXPECT_EQ(1u, log.count("Kalvex Virtual USB:")) << "a 48-byte reply has no hex line";
        dump_usb_send("short", 20);
        EXPECT_EQ(1u, log.count("USB send invalid buf:"));
    }
    {
        LogCapture log(DUVO_DBG_VDBG);
        soft_dev_write_reply(dev, frame_control_reply(g_usb_write_buf, req, data), "USB_DT_DEVICE");
        EXPECT_EQ("", log.text());
    }
    // Every written reply reached the sink whole.
    ASSERT_EQ(3u, dev.replies.size());
    EXPECT_EQ(52u, dev.replies[0].size());
}

TEST(PacketDumps, HeaderDumpByCommand)
{
    struct Case {
        uint32_t command;
        const char* line;
    };
    const Case cases[] = {
        {CMD_SUBMIT, "CMD_SUBMIT: x_flags 0 x_len 18 sf 0 #p 0 iv 0\n"},
        {CMD_UNLINK, "CMD_UNLINK: seq 0\n"},
        {RET_SUBMIT, "RET_SUBMIT: st 0 al 18 sf 0 #p 0 ec 0\n"},
        {RET_UNLINK, "RET_UNLINK: status 0\n"},
        {9, "UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        usbip_header h = usbtest::control_request(5, 0x80, 6, 0x0100, 0, 18);
        h.command = c.command;
        LogCapture log(DUVO_DBG_DUMP);
        dump_usbip_header(h);
        const std::string t = log.text();
        EXPECT_EQ(0u, t.find("\n\n")) << "two empty lines first";
        EXPECT_EQ(1u, log.count("BASE: cmd " + std::to_string(c.command) + " seq 5 devid 65538 dir 1 ep 0\n"));
        EXPECT_EQ(1u, log.count(c.line)) << t;
        EXPECT_EQ(c.command == CMD_SUBMIT ? 1u : 0u,
                  log.count("ST PKT: 0x80 0x06 0x00 0x01 0x00 0x00 0x12 0x00\n"));
    }
}

}  // namespace
