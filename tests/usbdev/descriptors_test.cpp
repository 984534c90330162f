#include "usbdev/descriptors.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "usbdev/stream_state.h"
#include "usbdev/device_identity.h"
#include "usbdev/reply_capture.h"
#include "usbdev/stream_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char* text)
{
    Bytes out;
    unsigned v;
    int used;
    while (std::sscanf(text, "%2x%n", &v, &used) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        text += used;
        while (*text == ' ')
            ++text;
    }
    return out;
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le24(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }

// The configuration as the host must receive it at 48000 Hz on both streams.
const Bytes kConfig48k = hex(
    "09 02 E1 00 04 01 00 C0 FA"
    " 08 0B 00 03 01 00 00 03"
    " 09 04 00 00 00 01 01 00 00"
    " 0A 24 01 00 01 46 00 02 01 02"
    " 0C 24 02 01 01 01 06 01 00 00 00 00"
    " 09 24 06 02 01 01 03 00 00"
    " 09 24 03 03 05 04 04 02 00"
    " 0C 24 02 04 05 04 03 01 00 00 00 00"
    " 09 24 06 05 04 01 03 00 00"
    " 09 24 03 06 01 01 01 05 00"
    " 09 04 01 00 00 01 02 00 00"
    " 09 04 01 01 01 01 02 00 00"
    " 07 24 01 01 01 01 00"
    " 0B 24 02 01 01 02 10 01 80 BB 00"
    " 09 05 01 09 60 00 01 00 00"
    " 07 25 01 00 00 00 00"
    " 09 04 02 00 00 01 02 00 00"
    " 09 04 02 01 01 01 02 00 00"
    " 07 24 01 06 01 01 00"
    " 0B 24 02 01 01 02 10 01 80 BB 00"
    " 09 05 82 05 60 00 01 00 00"
    " 07 25 01 00 00 00 00"
    " 09 04 03 00 01 03 00 00 00"
    " 09 21 01 01 00 01 22 68 00"
    " 07 05 83 03 08 00 08");

// Restores the rates and the serial the tests change.
class Descriptors : public ::testing::Test {
protected:
    void SetUp() override { std::memcpy(saved_serial_, g_phone_serial, sizeof saved_serial_); }
    void TearDown() override
    {
        reset_device_streams();
        std::memcpy(g_phone_serial, saved_serial_, sizeof saved_serial_);
    }
    static Bytes assemble()
    {
        Bytes out(USB_CONFIG_SET_LEN);
        EXPECT_EQ(assemble_config_descriptor_set(out), USB_CONFIG_SET_LEN);
        return out;
    }
    static void set_serial(const std::string& s)
    {
        std::memset(g_phone_serial, 0, sizeof g_phone_serial);
        std::memcpy(g_phone_serial, s.data(), std::min(s.size(), sizeof g_phone_serial - 1));
    }

    char saved_serial_[sizeof g_phone_serial] = {};
};

TEST_F(Descriptors, DeviceDescriptorFields)
{
    const Bytes d(device_descriptor().begin(), device_descriptor().end());
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(le16(d, 2), 0x0110);
    EXPECT_EQ(d[4], 0);
    EXPECT_EQ(d[7], 64);
    EXPECT_EQ(le16(d, 8), VUSB_VENDOR_ID);
    EXPECT_EQ(le16(d, 10), VUSB_PRODUCT_ID);
    EXPECT_EQ(le16(d, 12), 0x0009);
    EXPECT_EQ(d[14], 2);
    EXPECT_EQ(d[15], 3);
    EXPECT_EQ(d[16], 1);
    EXPECT_EQ(d[17], 1);
    // Every string the device names exists.
    uint8_t scratch[USB_STRING_DESCRIPTOR_MAX];
    for (int i : {14, 15, 16})
        EXPECT_TRUE(string_descriptor(d[i], scratch).has_value()) << "string " << int(d[i]);
}

TEST_F(Descriptors, ConfigurationAt48kIsByteExact)
{
    usbtest::LogCapture log(DUVO_DBG_WRN);
    EXPECT_EQ(assemble(), kConfig48k);
    const Bytes alone(config_descriptor_alone().begin(), config_descriptor_alone().end());
    EXPECT_EQ(alone, Bytes(kConfig48k.begin(), kConfig48k.begin() + 9));
    const std::string t = log.text();
    EXPECT_NE(t.find("usb pb samp freq 48khz\n"), std::string::npos) << t;
    EXPECT_NE(t.find("usb cp samp freq 48khz\n"), std::string::npos) << t;
    EXPECT_NE(t.find("cfg total len 225\n"), std::string::npos) << t;
}

// Walks the set the way a host does and checks the rules a strict host enforces.
TEST_F(Descriptors, ConfigurationParsesAsHostSeesIt)
{
    for (const uint32_t rate : {48000u, 16000u, 8000u}) {
        g_device_streams.pb_rate = rate;
        g_device_streams.cp_rate = rate;
        const Bytes c = assemble();
        SCOPED_TRACE(rate);

        ASSERT_EQ(c[1], 2);
        ASSERT_EQ(le16(c, 2), c.size());
        std::vector<size_t> starts;
        for (size_t at = 0; at < c.size(); at += c[at]) {
            ASSERT_GE(c[at], 2u);
            ASSERT_LE(at + c[at], c.size());
            starts.push_back(at);
        }
        EXPECT_EQ(starts.size(), 25u);

        struct Iface {
            uint8_t cls, subclass, num_endpoints, endpoints_seen;
        };
        std::map<std::pair<int, int>, Iface> ifaces;  // (number, alternate)
        std::pair<int, int> current{-1, -1};
        std::set<int> endpoint_addresses, interface_numbers;
        std::map<int, uint8_t> entity_subtype;  // terminal or unit id -> subtype
        std::vector<std::pair<int, int>> sources;  // (entity, source id)
        std::map<int, uint16_t> terminal_type;
        size_t ac_header_at = 0, ac_cs_sum = 0;
        uint32_t format_freq = 0;
        uint16_t format_frame = 0;
        int streaming_terminal_link = -1;
        uint16_t hid_report_len = 0;

        for (const size_t at : starts) {
            const uint8_t len = c[at], type = c[at + 1];
            switch (type) {
            case 0x0B:  // interface association
                ASSERT_EQ(len, 8);
                EXPECT_EQ(c[at + 2], 0);
                EXPECT_EQ(c[at + 3], 3);
                EXPECT_EQ(c[at + 4], 1);
                break;
            case 0x04: {  // interface
                ASSERT_EQ(len, 9);
                current = {c[at + 2], c[at + 3]};
                EXPECT_FALSE(ifaces.contains(current));
                ifaces[current] = {c[at + 5], c[at + 6], c[at + 4], 0};
                interface_numbers.insert(c[at + 2]);
                break;
            }
            case 0x05: {  // endpoint
                ASSERT_TRUE(ifaces.contains(current));
                ++ifaces[current].endpoints_seen;
                EXPECT_TRUE(endpoint_addresses.insert(c[at + 2]).second) << "endpoint reused";
                const uint8_t attr = c[at + 3] & 3;
                if (attr == 1) {  // isochronous: audio endpoints carry bRefresh and bSynchAddress
                    EXPECT_EQ(len, 9);
                    EXPECT_EQ(c[at + 6], 1) << "one packet per frame";
                    const bool out = (c[at + 2] & 0x80) == 0;
                    EXPECT_EQ(out, current.first == AUDIO_OUT_INTERFACE_NUM);
                    // One millisecond of the advertised format fits one packet.
                    EXPECT_GE(le16(c, at + 4), format_freq / 1000 * format_frame);
                } else {
                    EXPECT_EQ(attr, 3);
                    EXPECT_EQ(len, 7);
                    EXPECT_GE(le16(c, at + 4), 2) << "report id and one byte";
                    EXPECT_EQ(c[at + 2], 0x83);
                }
                break;
            }
            case 0x24: {  // class-specific interface
                const Iface& i = ifaces.at(current);
                ASSERT_EQ(i.cls, 1);
                if (i.subclass == 1) {
                    ac_cs_sum += len;
                    const uint8_t sub = c[at + 2];
                    if (sub == 1) {
                        ac_header_at = at;
                        continue;
                    }
                    const int id = c[at + 3];
                    EXPECT_FALSE(entity_subtype.contains(id)) << "id " << id << " reused";
                    entity_subtype[id] = sub;
                    if (sub == 2) {  // input terminal
                        ASSERT_EQ(len, 12);
                        terminal_type[id] = le16(c, at + 4);
                        EXPECT_EQ(c[at + 7], 1) << "mono";
                    } else if (sub == 3) {  // output terminal
                        ASSERT_EQ(len, 9);
                        terminal_type[id] = le16(c, at + 4);
                        sources.push_back({id, c[at + 7]});
                    } else if (sub == 6) {  // feature unit: 7 + (channels + 1) * bControlSize
                        ASSERT_EQ(len, 7 + 2 * c[at + 5]);
                        sources.push_back({id, c[at + 4]});
                    } else {
                        ADD_FAILURE() << "unexpected subtype " << int(sub);
                    }
                } else {
                    ASSERT_EQ(i.subclass, 2);
                    if (c[at + 2] == 1) {  // general
                        ASSERT_EQ(len, 7);
                        streaming_terminal_link = c[at + 3];
                        EXPECT_EQ(le16(c, at + 5), 1) << "PCM";
                    } else {
                        ASSERT_EQ(c[at + 2], 2);  // format type I, one discrete rate
                        ASSERT_EQ(len, 8 + 3 * c[at + 7]);
                        EXPECT_EQ(c[at + 3], 1);
                        EXPECT_GE(c[at + 5] * 8, c[at + 6]);
                        format_freq = le24(c, at + 8);
                        format_frame = static_cast<uint16_t>(c[at + 4] * c[at + 5]);
                        // The streaming interface links to a USB streaming terminal of the right kind.
                        const bool out = current.first == AUDIO_OUT_INTERFACE_NUM;
                        EXPECT_EQ(entity_subtype.at(streaming_terminal_link), out ? 2 : 3);
                        EXPECT_EQ(terminal_type.at(streaming_terminal_link), 0x0101);
                    }
                }
                break;
            }
            case 0x25:
                EXPECT_EQ(len, 7);
                EXPECT_EQ(c[at + 2], 1);
                break;
            case 0x21:  // HID
                EXPECT_EQ(ifaces.at(current).cls, 3);
                EXPECT_EQ(c[at + 6], 0x22);
                hid_report_len = le16(c, at + 7);
                break;
            case 0x02:
                break;
            default:
                ADD_FAILURE() << "unexpected descriptor type " << int(type);
            }
        }

        // Interfaces 0..3, as many as the configuration says, each alternate with its endpoints.
        EXPECT_EQ(interface_numbers, (std::set<int>{0, 1, 2, 3}));
        EXPECT_EQ(c[4], interface_numbers.size());
        for (const auto& [key, i] : ifaces)
            EXPECT_EQ(i.num_endpoints, i.endpoints_seen) << key.first << "/" << key.second;
        EXPECT_EQ(ifaces.at({AUDIO_OUT_INTERFACE_NUM, 0}).num_endpoints, 0);
        EXPECT_EQ(ifaces.at({AUDIO_IN_INTERFACE_NUM, 0}).num_endpoints, 0);
        EXPECT_EQ(endpoint_addresses, (std::set<int>{0x01, 0x82, 0x83}));

        // The audio-control header spans its class descriptors and lists the streaming interfaces.
        ASSERT_NE(ac_header_at, 0u);
        EXPECT_EQ(le16(c, ac_header_at + 5), ac_cs_sum);
        EXPECT_EQ(ac_cs_sum, 70u);
        std::set<int> listed;
        for (int k = 0; k < c[ac_header_at + 7]; ++k)
            listed.insert(c[ac_header_at + 8 + k]);
        EXPECT_EQ(listed, (std::set<int>{AUDIO_OUT_INTERFACE_NUM, AUDIO_IN_INTERFACE_NUM}));
        for (const auto& [id, src] : sources)
            EXPECT_TRUE(entity_subtype.contains(src)) << id << " sources missing " << src;

        EXPECT_EQ(hid_report_len, hid_report_descriptor().size());
    }
}

struct RateCase {
    uint32_t pb, cp;
    const char* pb_freq;  // bytes 129-131
    uint16_t pb_packet;   // bytes 136-137
    const char* cp_freq;  // bytes 181-183
    uint16_t cp_packet;   // bytes 188-189
    const char* pb_line;
    const char* cp_line;
};

TEST_F(Descriptors, RateFieldsFollowStreamRates)
{
    const RateCase cases[] = {
        {48000, 48000, "80 BB 00", 96, "80 BB 00", 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
        {16000, 16000, "80 3E 00", 32, "80 3E 00", 32, "usb pb samp freq 16khz", "usb cp samp freq 16khz"},
        {8000, 8000, "80 BB 00", 96, "40 1F 00", 32, "usb pb samp freq 48khz", "usb cp samp freq 8khz"},
        {44100, 44100, "80 BB 00", 96, "80 BB 00", 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
        {0, 0xFFFFFFFF, "80 BB 00", 96, "80 BB 00", 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
        // A later assembly restores what an earlier one changed.
        {48000, 48000, "80 BB 00", 96, "80 BB 00", 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
        {16000, 48000, "80 3E 00", 32, "80 BB 00", 96, "usb pb samp freq 16khz", "usb cp samp freq 48khz"},
        {48000, 16000, "80 BB 00", 96, "80 3E 00", 32, "usb pb samp freq 48khz", "usb cp samp freq 16khz"},
    };
    for (const RateCase& rc : cases) {
        SCOPED_TRACE(testing::Message() << rc.pb << "/" << rc.cp);
        usbtest::LogCapture log(DUVO_DBG_WRN);
        g_device_streams.pb_rate = rc.pb;
        g_device_streams.cp_rate = rc.cp;
        const Bytes c = assemble();
        EXPECT_EQ(Bytes(c.begin() + 129, c.begin() + 132), hex(rc.pb_freq));
        EXPECT_EQ(le16(c, 136), rc.pb_packet);
        EXPECT_EQ(Bytes(c.begin() + 181, c.begin() + 184), hex(rc.cp_freq));
        EXPECT_EQ(le16(c, 188), rc.cp_packet);
        // Nothing else moves.
        Bytes expected = kConfig48k;
        for (size_t at : {129, 130, 131, 136, 137, 181, 182, 183, 188, 189})
            expected[at] = c[at];
        EXPECT_EQ(c, expected);
        const std::string t = log.text();
        EXPECT_NE(t.find(std::string(rc.pb_line) + "\n"), std::string::npos) << t;
        EXPECT_NE(t.find(std::string(rc.cp_line) + "\n"), std::string::npos) << t;
    }
}

std::string sha256_hex(const Bytes& b)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

// Every set the rates can select, as the host has always been sent it (digests of the 225 bytes).
TEST_F(Descriptors, EverySetKeepsItsBytes)
{
    struct Case {
        uint32_t pb, cp;
        const char* sha256;
    };
    const Case cases[] = {
        {48000, 48000, "6e30423135336f51260ac4a0bae829080a72d208b1a72d8ca7d91b3f51766081"},
        {48000, 16000, "ab9c5c7a8bbccd58b2d83a71132521deabe640868a7b5dc291d72a876bfa1438"},
        {48000, 8000, "ab04c0490e1b09b4340f60faaee0051ab4a5520a3e226cb4c06e8ce9bced9319"},
        {16000, 48000, "84027e4a9d3647fdef02b2ed29d214b32285fa2065e8795b35931289a4cbf475"},
        {16000, 16000, "3ce79583e26519420d515798325832f03d99c78e1f152c3ce99babfb9a8202f2"},
        {16000, 8000, "5d41b32744614dc2731b7bea53bb53dbdae09e433645fc8b685d3a6117d4d570"},
    };
    for (const Case& c : cases) {
        g_device_streams.pb_rate = c.pb;
        g_device_streams.cp_rate = c.cp;
        const Bytes set = assemble();
        std::string shown;
        for (const uint8_t b : set) {
            char two[4];
            std::snprintf(two, sizeof two, "%02X ", b);
            shown += two;
        }
        EXPECT_EQ(sha256_hex(set), c.sha256) << c.pb << "/" << c.cp << ": " << shown;
    }
}

TEST_F(Descriptors, AssemblyNeverWritesPastItsBuffer)
{
    Bytes out(100 + 16, 0xEE);
    EXPECT_EQ(assemble_config_descriptor_set(std::span(out).first(100)), USB_CONFIG_SET_LEN);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(kConfig48k.begin(), kConfig48k.begin() + 100));
    EXPECT_EQ(Bytes(out.begin() + 100, out.end()), Bytes(16, 0xEE));
    EXPECT_EQ(assemble_config_descriptor_set({}), USB_CONFIG_SET_LEN);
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

TEST_F(Descriptors, StringsByIndex)
{
    const std::string long_serial(60, 'S');
    struct Case {
        uint8_t index;
        const char* serial;  // nullptr: the default "SerialUnset"
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {0, nullptr, hex("04 03 09 04")},
        {1, nullptr, utf16_string("SerialUnset")},
        {1, "ABC123", utf16_string("ABC123")},
        {1, "Serial", utf16_string("Serial")},
        {1, "", hex("02 03")},
        {1, long_serial.c_str(), utf16_string(std::string(49, 'S'))},
        {1, "\xE9t\xE9", hex("08 03 E9 00 74 00 E9 00")},  // 8-bit characters, zero high byte
        {2, nullptr, utf16_string("Kalvex")},
        {3, nullptr, utf16_string("Kalvex V-USB Speakerphone")},
        {4, nullptr, std::nullopt},
        {0xEE, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << int(c.index) << " serial " << (c.serial ? c.serial : "-"));
        if (c.serial)
            set_serial(c.serial);
        else
            std::memcpy(g_phone_serial, saved_serial_, sizeof saved_serial_);
        Bytes out(USB_STRING_DESCRIPTOR_MAX, 0xEE);
        const std::optional<size_t> len = string_descriptor(c.index, out);
        ASSERT_EQ(len.has_value(), c.expected.has_value());
        if (!len)
            continue;
        ASSERT_EQ(*len, c.expected->size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(*len)), *c.expected);
        EXPECT_EQ(out[*len], 0xEE);
    }
    EXPECT_EQ(utf16_string("SerialUnset").size(), 24u);
    EXPECT_EQ(utf16_string("Kalvex").size(), 14u);
    EXPECT_EQ(utf16_string("Kalvex V-USB Speakerphone").size(), 52u);
}

TEST_F(Descriptors, StringCutToBufferKeepsFullLength)
{
    uint8_t two[2];
    EXPECT_EQ(string_descriptor(1, two), 24u);
    EXPECT_EQ(two[0], 24);
    EXPECT_EQ(two[1], 3);
    uint8_t five[5 + 1] = {0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(string_descriptor(3, std::span(five).first(5)), 52u);
    EXPECT_EQ(Bytes(five, five + 6), hex("34 03 4B 00 61 EE"));
    EXPECT_EQ(string_descriptor(0, {}), 4u);
}

// Walks the report descriptor's short items and totals the bits of every report.
TEST_F(Descriptors, HidReportDescriptorDeclaresTwoByteReports)
{
    const std::span<const uint8_t> d = hid_report_descriptor();
    EXPECT_EQ(d.size(), 104u);
    std::map<int, int> input_bits, output_bits;
    int report_id = 0, report_size = 0, report_count = 0, depth = 0, log_min = -1, log_max = -1;
    for (size_t at = 0; at < d.size();) {
        const uint8_t prefix = d[at];
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        ASSERT_LE(at + 1 + size, d.size());
        int value = 0;
        for (size_t k = 0; k < size; ++k)
            value |= d[at + 1 + k] << (8 * k);
        switch (prefix & 0xFC) {
        case 0x84: report_id = value; break;
        case 0x74: report_size = value; break;
        case 0x94: report_count = value; break;
        case 0x14: log_min = value; break;
        case 0x24: log_max = value; break;
        case 0xA0: ++depth; break;
        case 0xC0: --depth; ASSERT_GE(depth, 0); break;
        case 0x80: ASSERT_GT(report_id, 0); input_bits[report_id] += report_size * report_count; break;
        case 0x90: ASSERT_GT(report_id, 0); output_bits[report_id] += report_size * report_count; break;
        default: break;
        }
        at += 1 + size;
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(log_min, 0);
    EXPECT_EQ(log_max, 1);
    EXPECT_EQ(input_bits, (std::map<int, int>{{1, 8}, {2, 8}}));
    EXPECT_EQ(output_bits, (std::map<int, int>{{3, 8}, {4, 8}, {5, 8}, {6, 8}}));
}

}  // namespace
