#include "usbdev/request_lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "usbdev/reply_capture.h"
#include "usbdev/rings.h"

namespace {

using usbtest::isoch_request;

class RequestLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        reset_request_lists();
    }
};

TEST_F(RequestLists, MicrophoneCompletionsOldestFirstCutToTheRequest)
{
    ASSERT_TRUE(isoch_in_append(isoch_request(1, 2, 1, 960)));
    ASSERT_TRUE(isoch_in_append(isoch_request(2, 2, 1, 320)));
    ASSERT_TRUE(isoch_in_append(isoch_request(3, 2, 1, 960)));
    g_cp_ring.put(std::vector<uint8_t>(320, 0x11), CP_FORMAT_MONO);
    g_cp_ring.put(std::vector<uint8_t>(960, 0x22), CP_FORMAT_MONO);

    std::vector<uint8_t> audio(4000, 0xAA);
    struct Expected {
        uint32_t seqnum;
        size_t len;
        uint8_t byte;
    };
    // A unit shorter than the request is sent as it is; a longer one is cut to the request;
    // an empty ring gives silence of the request's length.
    for (const Expected e : {Expected{1, 320, 0x11}, Expected{2, 320, 0x22}, Expected{3, 960, 0x00}}) {
        const auto unit = isoch_in_complete_oldest(audio);
        ASSERT_TRUE(unit.has_value());
        EXPECT_EQ(e.seqnum, unit->request.seqnum);
        EXPECT_EQ(e.len, unit->audio_len);
        EXPECT_EQ(e.byte, audio[e.len - 1]);
    }
    EXPECT_FALSE(isoch_in_complete_oldest(audio).has_value());
    EXPECT_TRUE(isoch_in_list_empty());
}

// A new stream's first request stays open until the ring holds its pre-fill, then gets the oldest unit.
TEST_F(RequestLists, FirstMicrophoneCompletionOfAStreamWaitsForThePrefill)
{
    g_cp_ring.start_stream(2);
    ASSERT_TRUE(isoch_in_append(isoch_request(1, 2, 1, 960)));
    std::vector<uint8_t> audio(4000, 0xAA);
    EXPECT_FALSE(isoch_in_complete_oldest(audio).has_value());
    g_cp_ring.put(std::vector<uint8_t>(960, 0x11), CP_FORMAT_MONO);
    EXPECT_FALSE(isoch_in_complete_oldest(audio).has_value());
    EXPECT_EQ(1u, isoch_in_list_size()) << "the request is still open";
    g_cp_ring.put(std::vector<uint8_t>(960, 0x22), CP_FORMAT_MONO);
    const auto unit = isoch_in_complete_oldest(audio);
    ASSERT_TRUE(unit.has_value());
    EXPECT_EQ(1u, unit->request.seqnum);
    EXPECT_EQ(0x11, audio[0]);
}

TEST_F(RequestLists, MicrophoneListIsBoundedAndUnlinkKeepsOrder)
{
    for (uint32_t i = 0; i < ISOCH_IN_LIST_MAX; ++i)
        ASSERT_TRUE(isoch_in_append(isoch_request(i, 2, 1, 8)));
    EXPECT_FALSE(isoch_in_append(isoch_request(999, 2, 1, 8)));

    EXPECT_TRUE(isoch_in_unlink(1));
    EXPECT_FALSE(isoch_in_unlink(1));
    std::vector<uint8_t> audio(8);
    EXPECT_EQ(0u, isoch_in_complete_oldest(audio)->request.seqnum);
    EXPECT_EQ(2u, isoch_in_complete_oldest(audio)->request.seqnum);
    EXPECT_EQ(ISOCH_IN_LIST_MAX - 3, isoch_in_list_size());
}

TEST_F(RequestLists, InterruptRequestsPairWithReportsInOrder)
{
    EXPECT_FALSE(intr_in_fill_oldest({})) << "no open request";
    EXPECT_EQ(0u, intr_in_append(isoch_request(5, 3, 1, 64)));
    EXPECT_EQ(1u, intr_in_append(isoch_request(6, 3, 1, 64)));
    EXPECT_FALSE(intr_in_pending_empty());

    const uint8_t raw[] = {0x02, 0x01};
    ASSERT_TRUE(intr_in_fill_oldest(raw));
    const std::vector<uint8_t> too_long(40, 0x33);
    ASSERT_TRUE(intr_in_fill_oldest(too_long));
    EXPECT_TRUE(intr_in_pending_empty());

    std::vector<intr_in_req> written;
    EXPECT_EQ(2u, intr_in_drain_done([&](const intr_in_req& r) { written.push_back(r); }));
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ(5u, written[0].request.seqnum);
    EXPECT_EQ(2, written[0].report_length);
    EXPECT_EQ(0x02, written[0].report[0]);
    EXPECT_EQ(0x01, written[0].report[1]);
    EXPECT_EQ(INTR_IN_REPORT_BYTES, written[1].report_length) << "a report is cut to its record";
    EXPECT_EQ(0u, intr_in_drain_done([](const intr_in_req&) {}));
}

TEST_F(RequestLists, EmptiedWhenADeviceLoopStarts)
{
    // Leftovers of a past session in all four lists.
    ASSERT_TRUE(isoch_in_append(isoch_request(1, 2, 1, 960)));
    intr_in_append(isoch_request(2, 3, 1, 64));
    intr_in_append(isoch_request(3, 3, 1, 64));
    ASSERT_TRUE(intr_in_fill_oldest({}));
    ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(isoch_request(4, 1, 0, 960), std::vector<uint8_t>(960)));
    {
        ASSERT_EQ(0, g_pb_ring.take({}, 1));
    }

    reset_request_lists();

    std::vector<uint8_t> audio(960);
    EXPECT_FALSE(isoch_in_complete_oldest(audio).has_value());
    EXPECT_TRUE(intr_in_pending_empty());
    EXPECT_EQ(0u, intr_in_drain_done([](const intr_in_req&) {}));
    EXPECT_FALSE(g_pb_ring.take_consumed().has_value());
    EXPECT_EQ(0, g_pb_ring.peek(0).filled) << "the dropped node's slot is free again";
}

}  // namespace
