#include "usbdev/standard_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "usbdev/descriptors.h"
#include "usbdev/reply_capture.h"
#include "usbdev/stream_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Counts write attempts too, failed ones included.
class CaptureSink : public usbtest::ReplyCapture {
public:
    bool write_reply(std::span<const uint8_t> reply) override
    {
        ++attempts;
        return ReplyCapture::write_reply(reply);
    }
    int attempts = 0;
};

// A device-to-host control request whose buffer may differ from wLength.
usbip_header control_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                             uint32_t buffer_length)
{
    usbip_header h = usbtest::control_request(0x1234, type, request, value, index, length, (type & 0x80) ? 1 : 0);
    h.transfer_buffer_length = buffer_length;
    return h;
}

Bytes utf16_string(const std::string& text)
{
    Bytes b = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (const char ch : text) {
        b.push_back(static_cast<uint8_t>(ch));
        b.push_back(0);
    }
    return b;
}

Bytes first(std::span<const uint8_t> s, size_t n) { return Bytes(s.begin(), s.begin() + static_cast<long>(n)); }

// Restores the rates and the serial the tests change.
class StandardRequests : public ::testing::Test {
protected:
    void SetUp() override { std::memcpy(saved_serial_, g_phone_serial, sizeof saved_serial_); }
    void TearDown() override
    {
        reset_device_streams();
        std::memcpy(g_phone_serial, saved_serial_, sizeof saved_serial_);
    }

    // Checks one reply's framing against its request and returns the data after the header.
    static Bytes reply_data(const Bytes& reply, const usbip_header& req)
    {
        EXPECT_GE(reply.size(), USBIP_HEADER_SIZE);
        if (reply.size() < USBIP_HEADER_SIZE)
            return {};
        const usbip_header r = usbtest::ReplyCapture::header_of(reply);
        EXPECT_EQ(r.command, RET_SUBMIT);
        EXPECT_EQ(r.seqnum, req.seqnum);
        EXPECT_EQ(r.status(), 0) << "status";
        EXPECT_EQ(r.transfer_buffer_length, reply.size() - USBIP_HEADER_SIZE) << "actual_length";
        return Bytes(reply.begin() + USBIP_HEADER_SIZE, reply.end());
    }

    char saved_serial_[sizeof g_phone_serial] = {};
};

struct DeviceCase {
    const char* name;
    uint8_t type, request;
    uint16_t value, index, length;
    uint32_t buffer_length;
    std::optional<Bytes> answer;  // nothing: no reply; empty: an empty reply
    std::vector<const char*> log;  // in this order
    std::vector<const char*> absent;
    bool stall = false;  // answered with a stall in place of data
};

TEST_F(StandardRequests, DeviceRequestsAnswerByTable)
{
    std::array<uint8_t, USB_CONFIG_SET_LEN> set{};
    assemble_config_descriptor_set(set);
    const std::span<const uint8_t> device = device_descriptor();
    const Bytes empty_reply;
    const DeviceCase cases[] = {
        {"device, wLength 64", 0x80, 6, 0x0100, 0, 64, 64, first(device, 18),
         {"Send Device Descriptor", "- USB_DT_DEVICE\n"}, {}},
        {"device, wLength 8", 0x80, 6, 0x0100, 0, 8, 8, first(device, 8), {"Send Device Descriptor"}, {}},
        {"device, buffer shorter than wLength", 0x80, 6, 0x0100, 0, 64, 8, first(device, 8), {}, {}},
        {"device, class type bits ignored", 0xA0, 6, 0x0100, 0, 64, 64, first(device, 18), {}, {}},
        {"config alone", 0x80, 6, 0x0200, 0, 9, 9, first(set, 9), {"Send Config Descriptor", "- USB_DT_CONFIG\n"},
         {"samp freq", "cfg total len"}},
        {"config whole, 255", 0x80, 6, 0x0200, 0, 255, 255, first(set, 225),
         {"Send Config Descriptor", "usb pb samp freq 48khz", "usb cp samp freq 48khz", "cfg total len 225",
          "- USB_DT_CONFIG\n"},
         {}},
        {"config whole, 225", 0x80, 6, 0x0200, 0, 225, 225, first(set, 225), {"cfg total len 225"}, {}},
        {"config cut to wLength", 0x80, 6, 0x0200, 0, 100, 255, first(set, 100), {"cfg total len 225"}, {}},
        {"string 0", 0x80, 6, 0x0300, 0, 255, 255, Bytes{4, 3, 9, 4},
         {"Send String Descriptor for 0", "- STRING-GetLang\n"}, {}},
        {"string 1, two bytes", 0x80, 6, 0x0301, 0x0409, 2, 255, Bytes{24, 3},
         {"Send String Descriptor for 1", "- STRING-Serial\n"}, {}},
        {"string 1", 0x80, 6, 0x0301, 0x0409, 255, 255, utf16_string("SerialUnset"), {}, {}},
        {"string 2", 0x80, 6, 0x0302, 0x0409, 255, 255, utf16_string("Kalvex"),
         {"Send String Descriptor for 2", "Found String Descriptor 2 - \"Kalvex\"", "- STRING-GetEntry\n"}, {}},
        {"string 3, other language", 0x80, 6, 0x0303, 0x0407, 255, 255, utf16_string("Kalvex V-USB Speakerphone"),
         {"Found String Descriptor 3 - \"Kalvex V-USB Speakerphone\""}, {}},
        {"string 4", 0x80, 6, 0x0304, 0x0409, 255, 255, std::nullopt,
         {"Send String Descriptor for 4",
          "ERR: (process_standard_device_requests:", "Missing STRING DESCRIPTOR REQUEST for 4\n"},
         {"USB send"}},
        {"device qualifier", 0x80, 6, 0x0600, 0, 10, 10, empty_reply,
         {"Not supported standard descriptor Request", "Need to handle this, But still continuing by replying the request",
          "- USB_DESC_ERR\n"},
         {},
         true},
        {"GET_CONFIGURATION", 0x80, 8, 0, 0, 1, 1, std::nullopt, {"Get Confiuration Request"}, {"USB send"}},
        {"SET_CONFIGURATION", 0x00, 9, 1, 0, 0, 0, std::nullopt, {"Set Configuration Request"}, {"USB send"}},
        {"GET_INTERFACE", 0x80, 10, 0, 0, 1, 1, std::nullopt,
         {"ERR: (process_standard_device_requests:", "Get Interface Request\n"}, {"USB send"}},
        {"SET_INTERFACE, not dumped", 0x00, 11, 1, 1, 0, 0, empty_reply, {"Set Interface Request"}, {"USB send"}},
        {"GET_STATUS: self-powered", 0x80, 0, 0, 0, 2, 2, Bytes{0x01, 0x00}, {"Get Status Request"},
         {"Need to handle"}},
        {"GET_STATUS, one byte asked", 0x80, 0, 0, 0, 1, 1, Bytes{0x01}, {}, {}},
        {"SET_ADDRESS", 0x00, 5, 7, 0, 0, 0, empty_reply, {"- USB_DEFAULT_STD_REQ\n"}, {}},
        {"vendor 0xFF", 0x40, 0xFF, 0, 0, 0, 0, empty_reply, {"Need to Handle standard device request"}, {}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::LogCapture log(DUVO_DBG_DUMP);  // request traces, and reply dumps with their labels
        CaptureSink sink;
        const usbip_header req = control_request(c.type, c.request, c.value, c.index, c.length, c.buffer_length);
        process_standard_device_requests(sink, usb_setup_of(req), req);
        if (!c.answer) {
            EXPECT_EQ(sink.attempts, 0);
        } else if (c.stall) {
            ASSERT_EQ(sink.replies.size(), 1u);
            ASSERT_EQ(sink.replies[0].size(), USBIP_HEADER_SIZE);
            const usbip_header r = usbtest::ReplyCapture::header_of(sink.replies[0]);
            EXPECT_EQ(r.command, RET_SUBMIT);
            EXPECT_EQ(r.seqnum, req.seqnum);
            EXPECT_EQ(r.status(), -32) << "-EPIPE";
            EXPECT_EQ(r.transfer_buffer_length, 0u);
        } else {
            ASSERT_EQ(sink.replies.size(), 1u);
            EXPECT_EQ(reply_data(sink.replies[0], req), *c.answer);
        }
        const std::string t = log.text();
        size_t at = 0;
        for (const char* line : c.log) {
            const size_t found = t.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << t;
            if (found != std::string::npos)
                at = found;
        }
        for (const char* line : c.absent)
            EXPECT_EQ(t.find(line), std::string::npos) << line << "\n" << t;
    }
}

// The bare descriptor leaves the tables as the last whole read set them; each whole read follows
// the rate of the moment.
TEST_F(StandardRequests, RateFieldsChangeOnlyOnWholeReads)
{
    CaptureSink sink;
    const usbip_header alone = control_request(0x80, 6, 0x0200, 0, 9, 9);
    const usbip_header whole = control_request(0x80, 6, 0x0200, 0, 255, 255);
    const std::span<const uint8_t> speaker_format = g_config_descriptor_set[13];
    ASSERT_EQ(speaker_format.size(), 11u);

    g_device_streams.pb_rate = 16000;
    process_standard_device_requests(sink, usb_setup_of(whole), whole);
    g_device_streams.pb_rate = 48000;
    process_standard_device_requests(sink, usb_setup_of(alone), alone);
    EXPECT_EQ(Bytes(speaker_format.begin() + 8, speaker_format.end()), (Bytes{0x80, 0x3E, 0x00}));
    process_standard_device_requests(sink, usb_setup_of(whole), whole);
    EXPECT_EQ(Bytes(speaker_format.begin() + 8, speaker_format.end()), (Bytes{0x80, 0xBB, 0x00}));

    ASSERT_EQ(sink.replies.size(), 3u);
    const Bytes a = reply_data(sink.replies[0], whole), b = reply_data(sink.replies[2], whole);
    EXPECT_EQ(Bytes(a.begin() + 129, a.begin() + 132), (Bytes{0x80, 0x3E, 0x00}));
    EXPECT_EQ(a[136], 32);
    EXPECT_EQ(Bytes(b.begin() + 129, b.begin() + 132), (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(b[136], 96);
}

TEST_F(StandardRequests, SerialComesFromThePhoneAtEachRequest)
{
    CaptureSink sink;
    const usbip_header req = control_request(0x80, 6, 0x0301, 0x0409, 255, 255);
    for (const char* serial : {"ABC123", "Serial"}) {
        std::memset(g_phone_serial, 0, sizeof g_phone_serial);
        std::strcpy(g_phone_serial, serial);
        process_standard_device_requests(sink, usb_setup_of(req), req);
        ASSERT_FALSE(sink.replies.empty());
        EXPECT_EQ(reply_data(sink.replies.back(), req), utf16_string(serial));
    }
}

struct FailCase {
    const char* name;
    uint8_t type, request;
    uint16_t value, index;
    bool endpoint;
    const char* error;  // with its handler's name
};

TEST_F(StandardRequests, FailedWriteIsLoggedOnceAndDropped)
{
    const FailCase cases[] = {
        {"device", 0x80, 6, 0x0100, 0, false, "(process_standard_device_requests:"},
        {"device code", 0x80, 6, 0x0100, 0, false, "Write dev failed 31\n"},
        {"config", 0x80, 6, 0x0200, 0, false, "Write dev failed\n"},
        {"string 0", 0x80, 6, 0x0300, 0, false, "Write dev STRING-GetLang failed\n"},
        {"string 1", 0x80, 6, 0x0301, 0, false, "Write dev STRING-Serial failed\n"},
        {"string 3", 0x80, 6, 0x0303, 0, false, "Write dev STRING-GetEntry failed\n"},
        {"descriptor type 6", 0x80, 6, 0x0600, 0, false, "Write dev failed\n"},
        {"SET_INTERFACE", 0x01, 11, 0, 0, false, "Write dev failed\n"},
        {"other request", 0x00, 3, 0, 0, false, "Write dev failed\n"},
        {"endpoint", 0x02, 1, 0, 0x0083, true, "(process_endpoint_requests:"},
        {"endpoint text", 0x02, 1, 0, 0x0083, true, "Write dev failed\n"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::LogCapture log(DUVO_DBG_DUMP);  // request traces, and reply dumps with their labels
        CaptureSink sink;
        sink.fail_with = 31;
        const usbip_header req = control_request(c.type, c.request, c.value, c.index, 255, 255);
        if (c.endpoint)
            process_endpoint_requests(sink, usb_setup_of(req), req, {});
        else
            process_standard_device_requests(sink, usb_setup_of(req), req);
        EXPECT_EQ(sink.attempts, 1) << "never retried";
        const std::string t = log.text();
        EXPECT_NE(t.find(c.error), std::string::npos) << t;
    }
}

// The packet as the full dump writes it: "0x%02x " per byte.
std::string raw_dump(const Bytes& packet)
{
    std::string out;
    for (const uint8_t b : packet) {
        char s[8];
        std::snprintf(s, sizeof s, "0x%02x ", b);
        out += s;
    }
    return out;
}

TEST_F(StandardRequests, FullDumpOfDescriptorPackets)
{
    for (const uint32_t level : {3513u, 3514u}) {
        SCOPED_TRACE(level);
        usbtest::LogCapture log(level);
        CaptureSink sink;
        const usbip_header req = control_request(0x80, 6, 0x0100, 0, 64, 64);
        process_standard_device_requests(sink, usb_setup_of(req), req);
        const usbip_header cfg = control_request(0x80, 6, 0x0200, 0, 9, 9);
        process_standard_device_requests(sink, usb_setup_of(cfg), cfg);
        ASSERT_EQ(sink.replies.size(), 2u);

        const std::string device_bytes = raw_dump(sink.replies[0]);
        const std::string config_bytes = raw_dump(sink.replies[1]);
        const std::string t = log.text();
        const size_t dev_line = t.find("DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_DEVICE : \n");
        const size_t cfg_line = t.find("DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : \n");
        ASSERT_NE(dev_line, std::string::npos) << t;
        ASSERT_NE(cfg_line, std::string::npos) << t;
        const bool bytes_expected = level == 3513;
        EXPECT_EQ(t.find("\n" + device_bytes + "\n") != std::string::npos, bytes_expected) << t;
        EXPECT_EQ(t.find("\n" + config_bytes + "\n") != std::string::npos, bytes_expected) << t;
    }
}

struct EndpointCase {
    const char* name;
    uint8_t type, request;
    uint16_t value, index;
    Bytes data;
    std::vector<const char*> log;
};

TEST_F(StandardRequests, EndpointRequestsGetEmptyReplies)
{
    const EndpointCase cases[] = {
        {"rate SET_CUR to 0x82", 0x22, 0x01, 0x0100, 0x0082, {0x80, 0xBB, 0x00},
         {"Ctrl request for ISOCH IN endpoint", "80 bb 00\n"}},
        {"rate SET_CUR to 0x01", 0x22, 0x01, 0x0100, 0x0001, {0x80, 0x3E, 0x00, 0x55},
         {"Ctrl request for ISOCH OUT endpoint", "80 3e 00\n"}},
        {"short data stage", 0x22, 0x01, 0x0100, 0x0001, {0x7F}, {"Ctrl request for ISOCH OUT endpoint", "7f 00 00\n"}},
        {"GET_STATUS without data", 0x82, 0x00, 0, 0x0082, {}, {"Ctrl request for ISOCH IN endpoint", "00 00 00\n"}},
        {"CLEAR_FEATURE to 0x83", 0x02, 0x01, 0, 0x0083, {}, {"Ctrl request for Interrupt IN endpoint"}},
        {"endpoint 5", 0x02, 0x01, 0, 0x0005, {},
         {"ERR: (process_endpoint_requests:", "Unknown Endpoint 5 wIndex 5\n"}},
        {"endpoint 0x8f", 0x02, 0x03, 0, 0x008F, {}, {"Unknown Endpoint f wIndex 8f\n"}},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::LogCapture log(DUVO_DBG_DUMP);  // request traces, and reply dumps with their labels
        CaptureSink sink;
        const usbip_header req = control_request(c.type, c.request, c.value, c.index, 2, 2);
        process_endpoint_requests(sink, usb_setup_of(req), req, c.data);
        ASSERT_EQ(sink.replies.size(), 1u);
        EXPECT_EQ(reply_data(sink.replies[0], req), Bytes{});
        const std::string t = log.text();
        size_t at = 0;
        for (const char* line : c.log) {
            const size_t found = t.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << t;
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_EQ(t.find("USB send"), std::string::npos) << "not dumped\n" << t;
    }
}

}  // namespace
