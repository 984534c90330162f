// The translations between the kernel's USB/IP stream and the device's dialect, case by case, and
// the replies a hostile or broken device may send.
#include "vbusd/translation.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include "platform/log/log.h"
#include "vbusd/wire_builders.h"

namespace {

using namespace vbtest;
using vbusd::bus_translation;
using vbusd::translation_output;

constexpr int32_t kConnReset = -104;

struct Bus {
    bus_translation t;

    translation_output kernel(const kernel_request& r)
    {
        translation_output o;
        vbusd::kernel_request_in(t, r, o);
        return o;
    }
    translation_output device(const std::vector<uint8_t>& reply)
    {
        translation_output o;
        vbusd::device_reply_in(t, reply, o);
        return o;
    }
};

std::vector<std::string> texts(const translation_output& o, uint32_t level)
{
    std::vector<std::string> v;
    for (const auto& n : o.notes)
        if (n.level == level)
            v.push_back(n.text);
    return v;
}

TEST(Translation, SetConfigurationIsAnsweredByTheBusAndOtherControlRequestsReachTheDevice)
{
    Bus b;
    const auto set_config = b.kernel(control(7, 0x00, 9, 1, 0, 0));
    EXPECT_TRUE(set_config.to_device.empty());
    ASSERT_EQ(set_config.to_kernel.size(), 1u);
    const kernel_reply r = read_kernel_reply(set_config.to_kernel[0], false, 0);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.header.command, vbusd::RET_SUBMIT);
    EXPECT_EQ(r.header.seqnum, 7u);
    EXPECT_EQ(r.header.status(), 0);

    // GET_DESCRIPTOR device: numbered by the bus for the device, answered under the kernel's number.
    const auto get = b.kernel(control(8, 0x80, 6, 0x0100, 0, 18));
    ASSERT_EQ(get.to_device.size(), 1u);
    const kernel_request asked = read_device_request(get.to_device[0]);
    EXPECT_EQ(asked.header.command, vbusd::CMD_SUBMIT);
    EXPECT_EQ(asked.header.seqnum, 1u);
    EXPECT_EQ(asked.header.setup, control(8, 0x80, 6, 0x0100, 0, 18).header.setup);
    const std::vector<uint8_t> descriptor(18, 0x12);
    const auto answered = b.device(device_reply(vbusd::RET_SUBMIT, 1, 0, 0, 0, descriptor));
    ASSERT_EQ(answered.to_kernel.size(), 1u);
    const kernel_reply d = read_kernel_reply(answered.to_kernel[0], true, 0);
    EXPECT_TRUE(d.whole);
    EXPECT_EQ(d.header.seqnum, 8u);
    EXPECT_EQ(d.data, descriptor);

    // A stall passes as a stall; OUT data reaches the device with its request.
    const auto set_cur = b.kernel(control(9, 0x21, 1, 0x0200, 0x0200, 2, {0x34, 0x12}));
    ASSERT_EQ(set_cur.to_device.size(), 1u);
    EXPECT_EQ(read_device_request(set_cur.to_device[0]).data, (std::vector<uint8_t>{0x34, 0x12}));
    const auto stalled = b.device(device_reply(vbusd::RET_SUBMIT, 2, 0, 0, vbusd::kStatusStall, {}));
    ASSERT_EQ(stalled.to_kernel.size(), 1u);
    EXPECT_EQ(read_kernel_reply(stalled.to_kernel[0], false, 0).header.status(),
              vbusd::kStatusStall);
}

// Speaker requests of a few packets are gathered into ten-packet device requests; each completes
// when the group holding its last packet is acknowledged, with every byte and its own descriptors.
TEST(Translation, SpeakerRequestsAreRegroupedIntoTenMillisecondDeviceRequests)
{
    struct Case {
        std::vector<uint32_t> packets_per_urb;
    };
    const Case cases[] = {{{6, 5, 6, 5}}, {{5, 5, 5, 5}}, {{10, 10}}, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                          {{6, 6, 6, 6, 6}}, {{3, 12, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packets_per_urb));
        Bus b;
        std::vector<uint8_t> sent_audio;
        std::vector<kernel_request> device_requests;
        std::map<uint32_t, uint32_t> last_packet;  // kernel seq -> index of its last packet overall
        uint32_t total = 0;
        uint32_t seq = 100;
        for (uint32_t n : c.packets_per_urb) {
            const kernel_request r = iso(seq, 0, n);
            sent_audio.insert(sent_audio.end(), r.data.begin(), r.data.end());
            const auto o = b.kernel(r);
            EXPECT_TRUE(o.to_kernel.empty());
            for (const auto& m : o.to_device)
                device_requests.push_back(read_device_request(m));
            total += n;
            last_packet[seq] = total - 1;
            ++seq;
        }
        const uint32_t full_groups = total / vbusd::kGroupPackets;
        ASSERT_EQ(device_requests.size(), full_groups);
        ASSERT_EQ(vbusd::speaker_group_waiting(b.t), total % vbusd::kGroupPackets != 0);
        // A kernel that waits for a group the device holds is not quiet: its partial group is not due.
        const bool waits_for_device = std::any_of(last_packet.begin(), last_packet.end(), [&](const auto& urb) {
            return urb.second / vbusd::kGroupPackets < full_groups;
        });
        EXPECT_EQ(vbusd::speaker_group_due(b.t), vbusd::speaker_group_waiting(b.t) && !waits_for_device);
        std::vector<uint8_t> grouped;
        for (const kernel_request& d : device_requests) {
            EXPECT_EQ(d.header.command, vbusd::CMD_SUBMIT);
            EXPECT_EQ(d.header.direction, 0u);
            EXPECT_EQ(d.header.ep, kSpeakerEp);
            EXPECT_EQ(d.header.number_of_packets, vbusd::kGroupPackets);
            EXPECT_EQ(d.header.transfer_buffer_length, 960u);
            ASSERT_EQ(d.packets.size(), vbusd::kGroupPackets);
            EXPECT_EQ(d.packets[9].offset, 9 * kPacketBytes);
            grouped.insert(grouped.end(), d.data.begin(), d.data.end());
        }
        EXPECT_TRUE(std::equal(grouped.begin(), grouped.end(), sent_audio.begin()));

        // Acknowledge group by group, as the device does (ten descriptors, nothing transferred).
        std::set<uint32_t> completed;
        for (size_t g = 0; g < device_requests.size(); ++g) {
            const auto o = b.device(device_reply(vbusd::RET_SUBMIT, device_requests[g].header.seqnum, 0, kSpeakerEp, 0,
                                                 {}, 10));
            std::set<uint32_t> expected;
            for (const auto& [s, last] : last_packet)
                if (last / vbusd::kGroupPackets == g)
                    expected.insert(s);
            std::set<uint32_t> got;
            for (const auto& m : o.to_kernel) {
                const uint32_t s = read_kernel_reply(m, false, 0).header.seqnum;
                const uint32_t n = c.packets_per_urb[s - 100];
                const kernel_reply r = read_kernel_reply(m, false, n);
                EXPECT_TRUE(r.whole);
                EXPECT_EQ(r.header.command, vbusd::RET_SUBMIT);
                EXPECT_EQ(r.header.status(), 0);
                EXPECT_EQ(r.header.transfer_buffer_length, n * kPacketBytes) << "every byte transferred";
                EXPECT_EQ(r.header.number_of_packets, n);
                for (uint32_t i = 0; i < n; ++i)
                    EXPECT_EQ(r.packets[i],
                              (usbip_iso_packet_descriptor{i * kPacketBytes, kPacketBytes, kPacketBytes, 0}));
                got.insert(s);
            }
            EXPECT_EQ(got, expected) << "group " << g;
            completed.insert(got.begin(), got.end());
        }
        EXPECT_EQ(vbusd::speaker_group_due(b.t), vbusd::speaker_group_waiting(b.t));
        // A stream stop sends the partial group, whose acknowledgement completes the rest.
        translation_output flushed;
        vbusd::flush_speaker_group(b.t, flushed);
        if (total % vbusd::kGroupPackets != 0) {
            ASSERT_EQ(flushed.to_device.size(), 1u);
            const kernel_request last = read_device_request(flushed.to_device[0]);
            EXPECT_EQ(last.header.number_of_packets, total % vbusd::kGroupPackets);
            const auto o = b.device(device_reply(vbusd::RET_SUBMIT, last.header.seqnum, 0, kSpeakerEp, 0, {}, 10));
            for (const auto& m : o.to_kernel)
                completed.insert(read_kernel_reply(m, false, 0).header.seqnum);
        } else {
            EXPECT_TRUE(flushed.to_device.empty());
        }
        EXPECT_EQ(completed.size(), c.packets_per_urb.size());
    }
}

// One 10 ms microphone reply is spread over the kernel's 1 ms requests in whole samples.
TEST(Translation, MicrophoneReplyIsSpreadOverOneMillisecondRequests)
{
    struct Case {
        uint32_t reply_bytes;
        uint32_t packet_bytes;  // what each kernel request's one packet holds
        std::vector<uint32_t> expected;  // bytes each of the ten requests gets
    };
    const std::vector<uint32_t> tens96(10, 96);
    const Case cases[] = {
        {960, 96, tens96},                                                 // 48 kHz
        {320, 96, std::vector<uint32_t>(10, 32)},                          // 16 kHz
        {882, 96, {88, 88, 88, 88, 88, 88, 88, 88, 88, 90}},               // 44.1 kHz: 441 samples
        {959, 96, {94, 96, 96, 96, 96, 96, 96, 96, 96, 96}},               // the odd byte is dropped
        {640, 64, std::vector<uint32_t>(10, 64)},                          // requests sized by the packets
        {0, 96, std::vector<uint32_t>(10, 0)},                             // nothing: empty packets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_bytes);
        Bus b;
        // Three requests wait first: only one device request is made for them.
        std::vector<uint8_t> device_asks;
        for (uint32_t s = 1; s <= 3; ++s) {
            const auto o = b.kernel(iso(s, 1, 1, c.packet_bytes));
            EXPECT_TRUE(o.to_kernel.empty());
            for (const auto& m : o.to_device)
                device_asks.push_back(static_cast<uint8_t>(read_device_request(m).header.seqnum));
        }
        ASSERT_EQ(device_asks.size(), 1u);
        const uint32_t dseq = device_asks[0];

        std::vector<uint8_t> audio(c.reply_bytes);
        std::iota(audio.begin(), audio.end(), uint8_t{0});
        auto o = b.device(device_reply(vbusd::RET_SUBMIT, dseq, 1, kMicEp, 0, audio, 10));
        std::vector<kernel_reply> replies;
        for (const auto& m : o.to_kernel)
            replies.push_back(read_kernel_reply(m, true, 1));
        // The kernel sends the next requests as the first ones complete.
        for (uint32_t s = 4; s <= 10; ++s) {
            const auto more = b.kernel(iso(s, 1, 1, c.packet_bytes));
            EXPECT_TRUE(more.to_device.empty()) << "audio is still there";
            for (const auto& m : more.to_kernel)
                replies.push_back(read_kernel_reply(m, true, 1));
        }
        ASSERT_EQ(replies.size(), 10u);
        size_t at = 0;
        for (uint32_t i = 0; i < 10; ++i) {
            const kernel_reply& r = replies[i];
            EXPECT_TRUE(r.whole);
            EXPECT_EQ(r.header.seqnum, i + 1);
            EXPECT_EQ(r.header.transfer_buffer_length, c.expected[i]);
            EXPECT_EQ(r.header.number_of_packets, 1u);
            EXPECT_EQ(r.packets[0], (usbip_iso_packet_descriptor{0, c.packet_bytes, c.expected[i], 0}));
            if (c.packet_bytes == 96) {
                EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), audio.begin() + static_cast<ptrdiff_t>(at)));
            }
            at += c.expected[i];
        }
        // The eleventh request waits for the next device reply.
        const auto next = b.kernel(iso(11, 1, 1, c.packet_bytes));
        EXPECT_TRUE(next.to_kernel.empty());
        ASSERT_EQ(next.to_device.size(), 1u);
        const kernel_request ask = read_device_request(next.to_device[0]);
        EXPECT_EQ(ask.header.direction, 1u);
        EXPECT_EQ(ask.header.number_of_packets, 10u);
        EXPECT_EQ(ask.header.transfer_buffer_length, 10 * c.packet_bytes);
        EXPECT_EQ(ask.packets.size(), 10u);
    }
}

TEST(Translation, SetInterfaceSendsThePartialSpeakerGroupFirst)
{
    Bus b;
    b.kernel(iso(1, 0, 6));
    const auto o = b.kernel(control(2, 0x01, 11, 0, 1, 0));
    ASSERT_EQ(o.to_device.size(), 2u);
    const kernel_request group = read_device_request(o.to_device[0]);
    EXPECT_EQ(group.header.number_of_packets, 6u);
    EXPECT_EQ(group.data, iso(1, 0, 6).data);
    EXPECT_EQ(read_device_request(o.to_device[1]).header.setup[1], 11);
    EXPECT_FALSE(vbusd::speaker_group_waiting(b.t));
}

TEST(Translation, UnlinksOfHeldRequestsAreAnsweredAndOthersPassedOn)
{
    Bus b;
    // Speaker: 6 packets sit in the partial group. Its unlink is answered here, and the group goes.
    b.kernel(iso(20, 0, 6));
    b.kernel(iso(21, 0, 2));
    auto o = b.kernel(unlink(22, 20));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    kernel_reply r = read_kernel_reply(o.to_kernel[0], false, 0);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.header.command, vbusd::RET_UNLINK);
    EXPECT_EQ(r.header.seqnum, 22u);
    EXPECT_EQ(r.header.status(), kConnReset);
    ASSERT_EQ(o.to_device.size(), 1u) << "the stopping stream's partial group is sent";
    const uint32_t group = read_device_request(o.to_device[0]).header.seqnum;
    o = b.device(device_reply(vbusd::RET_SUBMIT, group, 0, kSpeakerEp, 0, {}, 10));
    ASSERT_EQ(o.to_kernel.size(), 1u) << "only the request still open completes";
    EXPECT_EQ(read_kernel_reply(o.to_kernel[0], false, 2).header.seqnum, 21u);

    // Microphone: a waiting request is answered here; with the last one gone the stream has stopped,
    // and the device's open request is cancelled.
    o = b.kernel(iso(30, 1, 1));
    const uint32_t mic_request = read_device_request(o.to_device.at(0)).header.seqnum;
    b.kernel(iso(31, 1, 1));
    o = b.kernel(unlink(32, 30));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    EXPECT_EQ(read_kernel_reply(o.to_kernel[0], false, 0).header.seqnum, 32u);
    EXPECT_TRUE(o.to_device.empty()) << "request 31 still waits";
    o = b.kernel(unlink(33, 31));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    ASSERT_EQ(o.to_device.size(), 1u);
    const kernel_request cancel = read_device_request(o.to_device[0]);
    EXPECT_EQ(cancel.header.command, vbusd::CMD_UNLINK);
    EXPECT_EQ(cancel.header.unlink_seqnum(), mic_request);
    // Its audio, should the device still send it, is no one's; a new stream asks anew.
    const std::vector<uint8_t> late(960, 5);
    EXPECT_TRUE(b.device(device_reply(vbusd::RET_SUBMIT, mic_request, 1, kMicEp, 0, late, 10)).to_kernel.empty());
    EXPECT_TRUE(
        b.device(device_reply(vbusd::RET_UNLINK, cancel.header.seqnum, 0, 0, kConnReset, {})).to_kernel.empty());
    o = b.kernel(iso(34, 1, 1));
    EXPECT_TRUE(o.to_kernel.empty());
    EXPECT_EQ(o.to_device.size(), 1u);

    // Interrupt IN: the device holds it, so the unlink goes on, naming the device's number.
    o = b.kernel([] {
        kernel_request r;
        r.header = submit(40, 1, kHidEp, 64);
        return r;
    }());
    const uint32_t hid = read_device_request(o.to_device.at(0)).header.seqnum;
    o = b.kernel(unlink(41, 40));
    EXPECT_TRUE(o.to_kernel.empty());
    ASSERT_EQ(o.to_device.size(), 1u);
    const kernel_request passed = read_device_request(o.to_device[0]);
    EXPECT_EQ(passed.header.command, vbusd::CMD_UNLINK);
    EXPECT_EQ(passed.header.unlink_seqnum(), hid);
    o = b.device(device_reply(vbusd::RET_UNLINK, passed.header.seqnum, 0, 0, kConnReset, {}));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    r = read_kernel_reply(o.to_kernel[0], false, 0);
    EXPECT_EQ(r.header.command, vbusd::RET_UNLINK);
    EXPECT_EQ(r.header.seqnum, 41u);
    EXPECT_EQ(r.header.status(), kConnReset);
    // A late completion of the unlinked request is no longer the kernel's: dropped.
    const std::vector<uint8_t> report = {1, 2};
    EXPECT_TRUE(b.device(device_reply(vbusd::RET_SUBMIT, hid, 1, kHidEp, 0, report)).to_kernel.empty());

    // A control request the device never answers: its unlink is a cancellation for the kernel even
    // when the device says it had nothing open; one it did answer is reported as the device says.
    o = b.kernel(control(60, 0x80, 8, 0, 0, 1));  // GET_CONFIGURATION: the device gives no reply
    const uint32_t unanswered = read_device_request(o.to_device.at(0)).header.seqnum;
    o = b.kernel(unlink(61, 60));
    const uint32_t passed_on = read_device_request(o.to_device.at(0)).header.seqnum;
    EXPECT_EQ(read_device_request(o.to_device.at(0)).header.unlink_seqnum(), unanswered);
    o = b.device(device_reply(vbusd::RET_UNLINK, passed_on, 0, 0, 0, {}));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    EXPECT_EQ(read_kernel_reply(o.to_kernel[0], false, 0).header.status(), kConnReset);

    o = b.kernel(control(62, 0x80, 6, 0x0100, 0, 18));
    const uint32_t answered = read_device_request(o.to_device.at(0)).header.seqnum;
    o = b.kernel(unlink(63, 62));
    const uint32_t late_unlink = read_device_request(o.to_device.at(0)).header.seqnum;
    const std::vector<uint8_t> descriptor(18, 1);
    EXPECT_EQ(b.device(device_reply(vbusd::RET_SUBMIT, answered, 0, 0, 0, descriptor)).to_kernel.size(), 1u);
    o = b.device(device_reply(vbusd::RET_UNLINK, late_unlink, 0, 0, 0, {}));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    EXPECT_EQ(read_kernel_reply(o.to_kernel[0], false, 0).header.status(), 0);

    // An unlink of something answered long ago is answered here.
    o = b.kernel(unlink(50, 8));
    ASSERT_EQ(o.to_kernel.size(), 1u);
    EXPECT_EQ(read_kernel_reply(o.to_kernel[0], false, 0).header.seqnum, 50u);
}

// Replies that do not fit their request never reach the kernel; each is a line, and a flood of them
// only a few.
TEST(Translation, RepliesThatDoNotFitTheirRequestAreDropped)
{
    struct Case {
        const char* what;
        kernel_request request;
        std::vector<uint8_t> (*reply)(uint32_t device_seq);
    };
    const std::vector<uint8_t> eighteen(18, 1);
    const Case cases[] = {
        {"shorter than a header", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t) { return std::vector<uint8_t>(47, 0); }},
        {"more data than asked", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, 0, 0, std::vector<uint8_t>(19, 1)); }},
        {"actual_length beyond the data", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, 0, 0, std::vector<uint8_t>(8, 1), 0, 18); }},
        {"data after actual_length", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, 0, 0, std::vector<uint8_t>(18, 1), 0, 8); }},
        {"data for an OUT request", control(1, 0x21, 1, 0x0200, 0x0200, 2, {1, 2}),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, 0, 0, std::vector<uint8_t>(2, 1)); }},
        {"an unknown status", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, 0, -5, {}); }},
        {"an unlink's answer to a submission", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(vbusd::RET_UNLINK, s, 0, 0, 0, {}); }},
        {"an unknown command", control(1, 0x80, 6, 0x0100, 0, 18),
         [](uint32_t s) { return device_reply(77, s, 0, 0, 0, {}); }},
        {"microphone reply without descriptors", iso(1, 1, 1),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 1, kMicEp, 0, std::vector<uint8_t>(960, 1)); }},
        {"microphone reply larger than asked", iso(1, 1, 1),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 1, kMicEp, 0, std::vector<uint8_t>(970, 1), 10); }},
        {"microphone reply that says OUT", iso(1, 1, 1),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, kMicEp, 0, std::vector<uint8_t>(960, 1), 10); }},
        {"speaker acknowledgement with data", iso(1, 0, 10),
         [](uint32_t s) {
             return device_reply(vbusd::RET_SUBMIT, s, 0, kSpeakerEp, 0, std::vector<uint8_t>(960, 1), 10);
         }},
        {"speaker acknowledgement with five descriptors", iso(1, 0, 10),
         [](uint32_t s) { return device_reply(vbusd::RET_SUBMIT, s, 0, kSpeakerEp, 0, {}, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus b;
        const auto asked = b.kernel(c.request);
        ASSERT_EQ(asked.to_device.size(), 1u);
        const uint32_t dseq = read_device_request(asked.to_device[0]).header.seqnum;
        const auto o = b.device(c.reply(dseq));
        EXPECT_TRUE(o.to_kernel.empty());
        EXPECT_EQ(texts(o, DUVO_DBG_ERR).size(), 1u);
        EXPECT_EQ(b.t.misfits, 1u);
    }

    // Lines are limited when a device keeps sending them.
    Bus b;
    size_t lines = 0;
    for (uint32_t i = 0; i < 3000; ++i)
        lines += texts(b.device(std::vector<uint8_t>(10, 0)), DUVO_DBG_ERR).size();
    EXPECT_EQ(b.t.misfits, 3000u);
    EXPECT_LE(lines, 15u);
}

// Whatever the device sends, the kernel only ever gets answers to requests it has open, each once.
TEST(Translation, RandomDeviceRepliesNeverAnswerTheKernelWrongly)
{
    std::mt19937 rng(11);
    Bus b;
    std::set<uint32_t> open;
    std::set<uint32_t> answered;
    std::vector<uint32_t> device_seqs;
    uint32_t seq = 1;
    auto watch = [&](const translation_output& o) {
        for (const auto& m : o.to_kernel) {
            const kernel_reply r = read_kernel_reply(m, false, 0);
            const uint32_t s = r.header.seqnum;
            EXPECT_TRUE(open.count(s) == 1) << "answer to " << s << ", which is not open";
            EXPECT_TRUE(answered.insert(s).second) << s << " answered twice";
            open.erase(s);
        }
        for (const auto& m : o.to_device)
            device_seqs.push_back(read_device_request(m).header.seqnum);
    };
    for (int round = 0; round < 20000; ++round) {
        const uint32_t pick = rng() % 8;
        if (pick < 3) {
            kernel_request r;
            switch (rng() % 4) {
            case 0: r = control(seq, 0x80, 6, 0x0100, 0, 18); break;
            case 1: r = iso(seq, 0, 5 + rng() % 2); break;
            case 2: r = iso(seq, 1, 1); break;
            default: r.header = submit(seq, 1, kHidEp, 64); break;
            }
            open.insert(seq++);
            watch(b.kernel(r));
        } else if (pick == 3 && !open.empty()) {
            auto it = open.begin();
            std::advance(it, static_cast<long>(rng() % open.size()));
            const uint32_t unlink_seq = seq++;
            open.insert(unlink_seq);
            watch(b.kernel(unlink(unlink_seq, *it)));
        } else if (!device_seqs.empty()) {
            const uint32_t target = device_seqs[rng() % device_seqs.size()] + (rng() % 4 == 0 ? 1 : 0);
            std::vector<uint8_t> data(rng() % 1100);
            for (auto& v : data)
                v = static_cast<uint8_t>(rng());
            const uint32_t command = rng() % 5 == 0 ? vbusd::RET_UNLINK : vbusd::RET_SUBMIT;
            const int32_t status = rng() % 4 == 0 ? kConnReset : 0;
            const uint32_t descriptors = rng() % 3 == 0 ? 10 : 0;
            const uint32_t actual = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 2000) : UINT32_MAX;
            watch(b.device(device_reply(command, target, rng() % 2, rng() % 4, status, data, descriptors, actual)));
        }
    }
}

TEST(Translation, EachTranslationIsNamedOnceInTheLog)
{
    Bus b;
    std::vector<std::string> named;
    auto keep = [&](const translation_output& o) {
        for (const std::string& t : texts(o, DUVO_DBG_INFO))
            named.push_back(t);
    };
    for (int round = 0; round < 3; ++round) {
        const uint32_t base = 100 * static_cast<uint32_t>(round) + 100;
        keep(b.kernel(control(base, 0x00, 9, 1, 0, 0)));
        auto o = b.kernel(iso(base + 1, 0, 10));
        keep(o);
        keep(b.device(device_reply(vbusd::RET_SUBMIT, read_device_request(o.to_device.at(0)).header.seqnum, 0,
                                   kSpeakerEp, 0, {}, 10)));
        o = b.kernel(iso(base + 2, 1, 1));
        keep(o);
        if (!o.to_device.empty())  // else the last reply's audio answered it
            keep(b.device(device_reply(vbusd::RET_SUBMIT, read_device_request(o.to_device[0]).header.seqnum, 1,
                                       kMicEp, 0, std::vector<uint8_t>(960, 0), 10)));
        keep(b.kernel(unlink(base + 3, 1)));
        keep(b.device(device_reply(vbusd::RET_SUBMIT, 9999, 0, 0, 0, {})));
    }
    std::set<std::string> distinct(named.begin(), named.end());
    EXPECT_EQ(distinct.size(), named.size()) << "a translation named twice";
    EXPECT_EQ(named.size(), 6u);
}

}  // namespace
