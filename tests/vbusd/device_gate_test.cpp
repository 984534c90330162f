// What the kernel may ask of the attached speakerphone: descriptors come from the checked set,
// traffic passes only to the accepted interfaces and endpoints, the rest is stalled.
#include "vbusd/device_gate.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "vbusd/descriptor_sets.h"

namespace {

using namespace vbtest;
using vbusd::gate_verdict;

vbusd::device_gate speakerphone_gate()
{
    vbusd::device_gate g;
    const std::string why = vbusd::check_descriptors(speakerphone_set(), g.device);
    EXPECT_EQ(why, "");
    return g;
}

kernel_request transfer(uint32_t seq, uint32_t direction, uint32_t ep, uint32_t packets)
{
    kernel_request r;
    r.header = submit(seq, direction, ep, packets != 0 ? packets * 96 : 8, packets);
    for (uint32_t i = 0; i < packets; ++i)
        r.packets.push_back({i * 96, 96, 0, 0});
    if (direction == 0)
        r.data.resize(r.header.transfer_buffer_length);
    return r;
}

TEST(DeviceGate, OnlyTheSpeakerphonesOwnRequestsPass)
{
    const device_descriptors set = speakerphone_set();
    struct Case {
        const char* what;
        kernel_request request;
        gate_verdict verdict;
        std::vector<uint8_t> data;  // the answer's, for descriptors
    };
    std::vector<uint8_t> config_head(set.configuration.begin(), set.configuration.begin() + 9);
    const Case cases[] = {
        // Descriptors: answered from the checked set, cut to what the host asks.
        {"device descriptor, 64 asked", control(1, 0x80, 6, 0x0100, 0, 64), gate_verdict::answered_shown, set.device},
        {"configuration head", control(2, 0x80, 6, 0x0200, 0, 9), gate_verdict::answered_shown, config_head},
        {"whole configuration", control(3, 0x80, 6, 0x0200, 0, 255), gate_verdict::answered_shown,
         set.configuration},
        {"languages", control(4, 0x80, 6, 0x0300, 0, 255), gate_verdict::answered_shown, set.languages},
        {"product string", control(5, 0x80, 6, 0x0303, 0x0409, 255), gate_verdict::answered_shown,
         set.strings.at(3)},
        {"report descriptor", control(6, 0x81, 6, 0x2200, 3, 104), gate_verdict::answered_shown, set.report},
        {"string never named", control(7, 0x80, 6, 0x0309, 0x0409, 255), gate_verdict::answered, {}},
        {"device qualifier", control(8, 0x80, 6, 0x0600, 0, 10), gate_verdict::answered, {}},
        {"second configuration", control(9, 0x80, 6, 0x0201, 0, 255), gate_verdict::answered, {}},
        {"report of another interface", control(10, 0x81, 6, 0x2200, 1, 104), gate_verdict::answered, {}},
        // Control requests.
        {"SET_CONFIGURATION", control(20, 0x00, 9, 1, 0, 0), gate_verdict::pass, {}},
        {"GET_STATUS", control(21, 0x80, 0, 0, 0, 2), gate_verdict::pass, {}},
        {"SET_INTERFACE of the speaker", control(22, 0x01, 11, 1, 1, 0), gate_verdict::pass, {}},
        {"HID SET_IDLE", control(23, 0x21, 0x0A, 0, 3, 0), gate_verdict::pass, {}},
        {"audio GET_CUR of a feature unit", control(24, 0xA1, 0x81, 0x0200, 0x0200, 2), gate_verdict::pass, {}},
        {"sampling rate of the speaker endpoint", control(25, 0x22, 0x01, 0x0100, 0x01, 3, {0x80, 0xBB, 0}),
         gate_verdict::pass, {}},
        {"CLEAR_FEATURE of the microphone endpoint", control(26, 0x02, 1, 0, 0x82, 0), gate_verdict::pass, {}},
        {"class request to interface 4", control(30, 0x21, 0x0A, 0, 4, 0), gate_verdict::answered, {}},
        {"class request to endpoint 0x05", control(31, 0x22, 0x01, 0x0100, 0x05, 3, {0, 0, 0}),
         gate_verdict::answered, {}},
        {"vendor request", control(32, 0xC0, 0x01, 0, 0, 8), gate_verdict::answered, {}},
        {"vendor request to the HID interface", control(33, 0x41, 0x01, 0, 3, 0), gate_verdict::answered, {}},
        {"SET_DESCRIPTOR", control(34, 0x00, 7, 0x0100, 0, 18, std::vector<uint8_t>(18)), gate_verdict::answered, {}},
        {"SET_INTERFACE of the HID interface by device", control(35, 0x00, 11, 1, 3, 0), gate_verdict::answered, {}},
        // Transfers.
        {"speaker audio", transfer(40, 0, 1, 6), gate_verdict::pass, {}},
        {"microphone audio", transfer(41, 1, 2, 1), gate_verdict::pass, {}},
        {"HID report", transfer(42, 1, 3, 0), gate_verdict::pass, {}},
        {"bulk OUT to the speaker endpoint", transfer(43, 0, 1, 0), gate_verdict::answered, {}},
        {"isochronous to the HID endpoint", transfer(44, 1, 3, 1), gate_verdict::answered, {}},
        {"interrupt OUT 3", transfer(45, 0, 3, 0), gate_verdict::answered, {}},
        {"IN from the speaker endpoint", transfer(46, 1, 1, 1), gate_verdict::answered, {}},
        {"bulk IN 4", transfer(47, 1, 4, 0), gate_verdict::answered, {}},
        {"endpoint 15", transfer(48, 0, 15, 0), gate_verdict::answered, {}},
        {"unlink", unlink(49, 40), gate_verdict::pass, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vbusd::device_gate g = speakerphone_gate();
        vbusd::translation_output out;
        ASSERT_EQ(vbusd::gate_request(g, c.request, out), c.verdict);
        if (c.verdict == gate_verdict::pass) {
            EXPECT_TRUE(out.to_kernel.empty());
            continue;
        }
        ASSERT_EQ(out.to_kernel.size(), 1u);
        EXPECT_TRUE(out.to_device.empty());
        const uint32_t packets = c.request.header.number_of_packets;
        const kernel_reply r = read_kernel_reply(out.to_kernel[0], c.request.header.direction == 1, packets);
        EXPECT_TRUE(r.whole);
        EXPECT_EQ(r.header.seqnum, c.request.header.seqnum);
        EXPECT_EQ(r.packets.size(), packets);
        if (c.verdict == gate_verdict::answered_shown) {
            EXPECT_EQ(r.header.status(), 0);
            EXPECT_EQ(r.data, c.data);
        } else {
            EXPECT_EQ(r.header.status(), vbusd::kStatusStall);
            EXPECT_EQ(r.header.transfer_buffer_length, 0u);
            ASSERT_EQ(out.notes.size(), 1u);
            EXPECT_NE(out.notes[0].text.find("refused"), std::string::npos);
        }
    }
}

TEST(DeviceGate, RefusalLinesAreLimited)
{
    vbusd::device_gate g = speakerphone_gate();
    size_t lines = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        vbusd::translation_output out;
        vbusd::gate_request(g, transfer(i, 1, 4, 0), out);
        lines += out.notes.size();
        ASSERT_EQ(out.to_kernel.size(), 1u);
    }
    EXPECT_EQ(lines, 10u + 3u);
}

}  // namespace
