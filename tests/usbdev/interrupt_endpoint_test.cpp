#include "usbdev/interrupt_endpoint.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "usbdev/reply_capture.h"
#include "usbdev/routing.h"

namespace {

using Bytes = std::vector<uint8_t>;

hid_request raw(std::initializer_list<uint8_t> bytes)
{
    hid_request r;
    r.type = HID_REQ_RAW;
    r.value = static_cast<uint16_t>(bytes.size());
    r.flag = 1;
    std::copy(bytes.begin(), bytes.end(), r.data.begin());
    return r;
}

hid_request of_kind(uint16_t type)
{
    hid_request r;
    r.type = type;
    return r;
}

usbip_header interrupt_in(uint32_t seqnum, uint32_t length = 64)
{
    usbip_header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.direction = 1;
    h.ep = 3;
    h.transfer_buffer_length = length;
    return h;
}

std::vector<uint32_t> seqnums(const std::list<intr_in_req>& list)
{
    platform::CsGuard lock(g_intr_in_lock);
    std::vector<uint32_t> out;
    for (const intr_in_req& r : list)
        out.push_back(r.request.seqnum);
    return out;
}

size_t queued()
{
    platform::CsGuard lock(g_hid_report_lock);
    return g_hid_report_queue.size();
}

// Empty queue and lists, the worker's wake-up event and the two named events the thread uses.
class InterruptEndpoint : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override
    {
        clear();
        g_intr_req_event = platform::Event{};
    }
    static void clear()
    {
        {
            platform::CsGuard lock(g_hid_report_lock);
            g_hid_report_queue.clear();
        }
        reset_request_lists();
    }

    // The report the device loop writes for the oldest completed request.
    Bytes oldest_done_report()
    {
        platform::CsGuard lock(g_intr_in_lock);
        if (g_intr_in_done.empty())
            return {};
        const std::span<const uint8_t> r = intr_in_report_of(g_intr_in_done.front());
        return Bytes(r.begin(), r.end());
    }

    platform::Event request_event_ = (g_intr_req_event = platform::create_event(platform::EventReset::kAuto, false),
                                      g_intr_req_event.duplicate());
    platform::Event int_complete_ =
        platform::create_event(platform::EventReset::kAuto, false, INT_COMPLETE_EVENT_NAME);
    platform::Event shutdown_ =
        platform::create_event(platform::EventReset::kAuto, false, EP_INTR_SHUTDOWN_EVENT_NAME);
};

TEST_F(InterruptEndpoint, RawCommandReachesTheOldestRequest)
{
    usbtest::LogCapture log(DUVO_DBG_DBG);
    queue_hid_request(raw({0x02, 0x01}));
    intr_in_append(interrupt_in(10));
    intr_in_append(interrupt_in(11));
    ASSERT_TRUE(interrupt_ep_pair_once(int_complete_));
    EXPECT_EQ(seqnums(g_intr_in_done), std::vector<uint32_t>{10});
    EXPECT_EQ(seqnums(g_intr_in_pending), std::vector<uint32_t>{11});
    EXPECT_EQ(oldest_done_report(), (Bytes{0x02, 0x01}));
    EXPECT_TRUE(int_complete_.is_set());
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(log.count("Raw HID command len 2 data: 02 01"), 1u);
    EXPECT_EQ(log.count("Removed HID Req."), 1u);
}

TEST_F(InterruptEndpoint, EveryOtherRecordGivesTheAllZeroReport)
{
    const Bytes zeros(HID_ZERO_REPORT_LEN, 0);
    struct Case {
        const char* name;
        hid_request rec;
    };
    std::vector<Case> cases = {
        {"raw, no bytes", raw({})},
        {"raw, more than its 12 bytes", [] {
             hid_request r = raw({0x01, 0x02});
             r.value = 13;
             return r;
         }()},
    };
    for (const uint16_t kind : {HID_REQ_SIGNIN, HID_REQ_SIGNIN_FAILED, HID_REQ_DESKPHONE_SIGNOUT, HID_REQ_ANSWER_CALL,
                                HID_REQ_MUTE, HID_REQ_DTMF, HID_REQ_END_CALL, HID_REQ_UNMUTE, HID_REQ_HOLD_CALL,
                                HID_REQ_RESUME_CALL})
        cases.push_back({"kind", of_kind(kind)});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.rec.type);
        clear();
        usbtest::LogCapture log(DUVO_DBG_WRN);
        queue_hid_request(c.rec);
        intr_in_append(interrupt_in(20));
        ASSERT_TRUE(interrupt_ep_pair_once(int_complete_));
        EXPECT_EQ(oldest_done_report(), zeros);
        if (c.rec.type != HID_REQ_RAW) {
            EXPECT_EQ(log.count("Unhandled HID local request " + std::to_string(c.rec.type)), 1u);
        }
        EXPECT_EQ(queued(), 0u);
    }
}

TEST_F(InterruptEndpoint, CompletionCarriesNoMoreThanTheRequestAsked)
{
    queue_hid_request(of_kind(HID_REQ_MUTE));
    queue_hid_request(raw({0x07, 0x08}));
    intr_in_append(interrupt_in(30, 8));
    intr_in_append(interrupt_in(31, 1));
    ASSERT_TRUE(interrupt_ep_pair_once(int_complete_));
    ASSERT_TRUE(interrupt_ep_pair_once(int_complete_));
    std::vector<Bytes> written;
    intr_in_drain_done([&](const intr_in_req& rec) {
        std::array<uint8_t, USBIP_HEADER_SIZE + 64> out{};
        const size_t n = frame_interrupt_in_completion(out, rec.request, intr_in_report_of(rec));
        written.emplace_back(out.begin() + USBIP_HEADER_SIZE, out.begin() + static_cast<long>(n));
    });
    EXPECT_EQ(written, (std::vector<Bytes>{Bytes(8, 0), Bytes{0x07}}));
}

TEST_F(InterruptEndpoint, RecordsWaitForRequestsOnePerAttempt)
{
    usbtest::LogCapture log(DUVO_DBG_VDBG);
    queue_hid_request(raw({0x01, 0x00}));
    queue_hid_request(raw({0x02, 0x00}));
    queue_hid_request(raw({0x03, 0x00}));
    EXPECT_FALSE(interrupt_ep_pair_once(int_complete_));
    EXPECT_EQ(log.count("EM"), 1u);
    EXPECT_FALSE(int_complete_.is_set());

    intr_in_append(interrupt_in(40));
    EXPECT_TRUE(interrupt_ep_pair_once(int_complete_));
    EXPECT_FALSE(interrupt_ep_pair_once(int_complete_)) << "one request, one record";
    EXPECT_EQ(queued(), 2u);

    intr_in_append(interrupt_in(41));
    intr_in_append(interrupt_in(42));
    EXPECT_TRUE(interrupt_ep_pair_once(int_complete_));
    EXPECT_TRUE(interrupt_ep_pair_once(int_complete_));
    std::vector<uint8_t> order;
    intr_in_drain_done([&](const intr_in_req& rec) { order.push_back(rec.report[0]); });
    EXPECT_EQ(order, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

TEST_F(InterruptEndpoint, RequestWithoutRecordStaysOpen)
{
    usbtest::LogCapture log(DUVO_DBG_DUMP);
    intr_in_append(interrupt_in(50));
    EXPECT_FALSE(interrupt_ep_pair_once(int_complete_));
    EXPECT_EQ(log.count("No HID Req pending."), 1u);
    EXPECT_EQ(seqnums(g_intr_in_pending), std::vector<uint32_t>{50});
    EXPECT_FALSE(int_complete_.is_set());
}

TEST_F(InterruptEndpoint, QueueWakesTheThreadForRawCommandsAndIsBounded)
{
    ASSERT_TRUE(queue_hid_request(of_kind(HID_REQ_MUTE)));
    EXPECT_FALSE(request_event_.is_set());
    ASSERT_TRUE(queue_hid_request(raw({0x01, 0x00})));
    EXPECT_TRUE(request_event_.is_set());

    usbtest::LogCapture log(DUVO_DBG_ERR);
    while (queued() < HID_REPORT_QUEUE_MAX)
        ASSERT_TRUE(queue_hid_request(of_kind(HID_REQ_MUTE)));
    EXPECT_FALSE(queue_hid_request(raw({0x05, 0x00})));
    EXPECT_EQ(queued(), HID_REPORT_QUEUE_MAX);
    EXPECT_EQ(log.count("HID report queue full"), 1u);
}

// The thread, on virtual time: nothing it does depends on how fast this machine is.
class InterruptEndpointThread : public InterruptEndpoint {
protected:
    void TearDown() override
    {
        if (thread_) {
            shutdown_.set();
            thread_.wait(platform::kInfinite);
        }
        InterruptEndpoint::TearDown();
    }
    void start()
    {
        thread_ = platform::start_thread(interrupt_ep_thread, "intr_ep");
        ASSERT_TRUE(thread_);
        ASSERT_TRUE(clock_.wait_blocked(1));
    }

    platform::VirtualClock clock_;
    platform::Thread thread_;
};

TEST_F(InterruptEndpointThread, EitherSidesWakeUpDelivers)
{
    start();
    // The last wake-up comes from the host's request.
    queue_hid_request(raw({0x02, 0x01}));
    intr_in_append(interrupt_in(60));
    g_intr_req_event.set();
    ASSERT_EQ(int_complete_.wait(platform::kInfinite), platform::kWaitObject0);
    EXPECT_EQ(oldest_done_report(), (Bytes{0x02, 0x01}));

    // The last wake-up comes from the raw command itself.
    intr_in_append(interrupt_in(61));
    g_intr_req_event.set();
    queue_hid_request(raw({0x00, 0x04}));
    ASSERT_EQ(int_complete_.wait(platform::kInfinite), platform::kWaitObject0);
    EXPECT_EQ(seqnums(g_intr_in_done), (std::vector<uint32_t>{60, 61}));
    // The record is freed after the device loop was told; the thread then waits again.
    ASSERT_TRUE(clock_.wait_blocked(1));
    EXPECT_EQ(queued(), 0u);
}

TEST_F(InterruptEndpointThread, PollDeliversWithoutAWakeUp)
{
    start();
    queue_hid_request(of_kind(HID_REQ_END_CALL));
    intr_in_append(interrupt_in(70));
    EXPECT_FALSE(int_complete_.is_set());
    clock_.advance(INTR_EP_POLL_MS);
    ASSERT_EQ(int_complete_.wait(platform::kInfinite), platform::kWaitObject0);
    EXPECT_EQ(seqnums(g_intr_in_done), std::vector<uint32_t>{70});
}

TEST_F(InterruptEndpointThread, ShutdownEndsTheThreadAndKeepsWaitingRecords)
{
    usbtest::LogCapture log(DUVO_DBG_WRN);
    start();
    queue_hid_request(of_kind(HID_REQ_HOLD_CALL));
    shutdown_.set();
    ASSERT_EQ(thread_.wait(platform::kInfinite), platform::kWaitObject0);
    thread_.close();
    EXPECT_EQ(queued(), 1u) << "left for the next session";
    EXPECT_EQ(log.count("Interrupt endpoint thread launched ..."), 1u);
    EXPECT_EQ(log.count("ep interrupt thread exit......"), 1u);
}

TEST_F(InterruptEndpointThread, StopRequestEndsTheThread)
{
    start();
    EXPECT_TRUE(platform::stop_and_reap(thread_, platform::kInfinite));
}

}  // namespace
