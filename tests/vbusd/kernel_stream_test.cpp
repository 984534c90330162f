// Cutting the kernel's byte stream into requests, however its bytes arrive.
#include "vbusd/kernel_stream.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "vbusd/wire_builders.h"

namespace {

using namespace vbtest;

bool same(const kernel_request& a, const kernel_request& b)
{
    return a.header == b.header && a.data == b.data && a.packets == b.packets;
}

TEST(KernelStream, RequestsComeWholeWhateverTheReadSizes)
{
    const std::vector<kernel_request> sent = {
        control(1, 0x80, 6, 0x0100, 0, 18),             // IN: the header alone
        control(2, 0x21, 1, 0x0200, 0x0200, 2, {7, 8}), // OUT: data follows
        iso(3, 0, 6),                                   // speaker: data, then six descriptors
        iso(4, 1, 1),                                   // microphone: one descriptor, no data
        unlink(5, 3),
    };
    std::vector<uint8_t> wire;
    for (const kernel_request& r : sent) {
        const auto b = stream_bytes(r);
        wire.insert(wire.end(), b.begin(), b.end());
    }
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{48}, size_t{100}, wire.size()}) {
        SCOPED_TRACE(chunk);
        vbusd::kernel_stream s;
        std::vector<kernel_request> got;
        for (size_t at = 0; at < wire.size(); at += chunk) {
            vbusd::stream_feed(s, std::span<const uint8_t>(wire).subspan(at, std::min(chunk, wire.size() - at)));
            kernel_request r;
            while (vbusd::stream_next(s, r) == vbusd::stream_status::request)
                got.push_back(r);
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(same(got[i], sent[i])) << i;
        EXPECT_TRUE(s.pending.empty());
    }
}

TEST(KernelStream, WhatNoHostSendsBreaksTheStream)
{
    struct Case {
        const char* what;
        kernel_request r;
    };
    kernel_request reply = control(1, 0x80, 6, 0x0100, 0, 18);
    reply.header.command = vbusd::RET_SUBMIT;
    kernel_request huge = control(1, 0x00, 9, 1, 0, 0);
    huge.header.transfer_buffer_length = vbusd::kMaxTransferLength + 1;
    kernel_request many = iso(1, 1, 1);
    many.header.number_of_packets = vbusd::kMaxIsoPackets + 1;
    const Case cases[] = {{"a reply", reply}, {"a transfer beyond the bound", huge}, {"too many packets", many}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vbusd::kernel_stream s;
        const auto b = stream_bytes(c.r);
        vbusd::stream_feed(s, std::span<const uint8_t>(b).first(vbusd::USBIP_HEADER_SIZE));
        kernel_request r;
        EXPECT_EQ(vbusd::stream_next(s, r), vbusd::stream_status::broken);
    }
}

}  // namespace
