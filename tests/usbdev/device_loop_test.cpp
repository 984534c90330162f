// The device loop: its three completion steps one by one, and the loop itself on a bus the test
// drives.
#include "usbdev/device_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/link_state.h"
#include "platform/bus/fake_bus.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "usbdev/bus_client.h"
#include "usbdev/reply_capture.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/standard_requests.h"
#include "usbdev/stream_state.h"

namespace {

using usbtest::control_request;
using usbtest::isoch_request;
using usbtest::LogCapture;
using usbtest::ReplyCapture;
using usbtest::request_packet;

usbip_iso_packet_descriptor descriptor_at(const std::vector<uint8_t>& reply, size_t at)
{
    auto word = [&](size_t i) {
        const uint8_t* p = reply.data() + at + i * 4;
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    return {word(0), word(1), word(2), word(3)};
}

// Rings and lists empty, and the CP reader where the writer is, before and after each test.
void fresh_audio_state()
{
    audio_rings_reset();
    reset_request_lists();
    g_cp_ring.restart_positions();
}

class DeviceLoopSteps : public testing::Test {
protected:
    void SetUp() override
    {
        fresh_audio_state();
        reset_device_streams();
    }
    void TearDown() override
    {
        reset_device_streams();
        fresh_audio_state();
    }

    // A speaker request stored and taken by the render side, waiting for its acknowledgement.
    static void consumed_speaker_request(uint32_t seqnum, uint32_t length)
    {
        const std::vector<uint8_t> audio(length, 0x11);
        ASSERT_EQ(g_pb_ring.put(isoch_request(seqnum, 1, 0, length), audio), pb_store_result::stored);
        ASSERT_GE(g_pb_ring.take({}, 1), 0);
    }

    ReplyCapture sink;
    platform::Event pb_complete = platform::create_event(platform::EventReset::kAuto, false);
    platform::Event cp_complete = platform::create_event(platform::EventReset::kAuto, false);
};

TEST_F(DeviceLoopSteps, SpeakerAcknowledgementFreesTheOldestSlotAndDescribesTheRequest)
{
    consumed_speaker_request(40, 960);
    consumed_speaker_request(41, 5000);  // the slot kept 4000 bytes; the answer describes all 5000
    pb_complete.set();
    ASSERT_TRUE(soft_dev_pb_ack(sink, pb_complete));
    EXPECT_FALSE(pb_complete.is_set());  // a signal that came meanwhile is dropped
    ASSERT_TRUE(soft_dev_pb_ack(sink, pb_complete));

    ASSERT_EQ(sink.replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& reply = sink.replies[i];
        ASSERT_EQ(reply.size(), 208u);
        const usbip_header h = ReplyCapture::header_of(reply);
        EXPECT_EQ(h.command, RET_SUBMIT);
        EXPECT_EQ(h.seqnum, 40u + i);
        EXPECT_EQ(h.actual_length(), 0u);
        EXPECT_EQ(h.number_of_packets, 10u);
        const uint32_t n = i == 0 ? 96 : 500;
        EXPECT_EQ(descriptor_at(reply, 48 + 9 * 16), (usbip_iso_packet_descriptor{9 * n, n, n, 0}));
    }
    EXPECT_EQ(g_pb_ring.peek(0).filled, 0);
    EXPECT_EQ(g_pb_ring.peek(1).filled, 0);

    // Nothing consumed: nothing written and the event left as it is.
    pb_complete.set();
    EXPECT_FALSE(soft_dev_pb_ack(sink, pb_complete));
    EXPECT_TRUE(pb_complete.is_set());
    EXPECT_EQ(sink.replies.size(), 2u);
}

TEST_F(DeviceLoopSteps, SuppressedAcknowledgementsStillFreeTheSlots)
{
    LogCapture log(DUVO_DBG_ERR);
    g_device_streams.suppress_pb_ack = 1;
    for (uint32_t s = 1; s <= 3; ++s) {
        consumed_speaker_request(s, 960);
        EXPECT_TRUE(soft_dev_pb_ack(sink, pb_complete));
    }
    EXPECT_TRUE(sink.replies.empty());
    EXPECT_EQ(log.count("Not Sending Ack to the consumed render packets.."), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(g_pb_ring.peek(i).filled, 0);
}

TEST_F(DeviceLoopSteps, MicrophoneCompletionCarriesTheUnitOrSilence)
{
    std::vector<uint8_t> unit(320);
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i + 1);
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    ASSERT_TRUE(isoch_in_append(isoch_request(7, 2, 1, 960)));
    ASSERT_TRUE(isoch_in_append(isoch_request(8, 2, 1, 960)));

    ASSERT_TRUE(soft_dev_cp_complete(sink, cp_complete));
    ASSERT_TRUE(soft_dev_cp_complete(sink, cp_complete));
    ASSERT_EQ(sink.replies.size(), 2u);

    const auto& from_unit = sink.replies[0];
    ASSERT_EQ(from_unit.size(), 528u);
    EXPECT_EQ(ReplyCapture::header_of(from_unit).seqnum, 7u);
    EXPECT_EQ(ReplyCapture::header_of(from_unit).actual_length(), 320u);
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), from_unit.begin() + 48));
    EXPECT_EQ(descriptor_at(from_unit, 48 + 320), (usbip_iso_packet_descriptor{0, 32, 32, 0}));

    const auto& silence = sink.replies[1];
    ASSERT_EQ(silence.size(), 48u + 960 + 160);
    EXPECT_EQ(ReplyCapture::header_of(silence).actual_length(), 960u);
    EXPECT_TRUE(std::all_of(silence.begin() + 48, silence.begin() + 48 + 960, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(descriptor_at(silence, 48 + 960 + 16), (usbip_iso_packet_descriptor{96, 96, 96, 0}));

    // No open request: nothing written, the ring not read.
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    const int16_t read_idx = g_cp_ring.fill().read;
    cp_complete.set();
    EXPECT_FALSE(soft_dev_cp_complete(sink, cp_complete));
    EXPECT_FALSE(cp_complete.is_set());
    EXPECT_EQ(g_cp_ring.fill().read, read_idx);
    EXPECT_EQ(sink.replies.size(), 2u);
}

TEST_F(DeviceLoopSteps, InterruptCompletionsWriteEveryDoneRecord)
{
    LogCapture log(DUVO_DBG_VDBG);
    EXPECT_EQ(soft_dev_int_complete(sink), 0u);
    EXPECT_EQ(log.count("Processed 0 IntIn messages at once"), 1u);

    intr_in_append(isoch_request(20, 3, 1, 64));
    intr_in_append(isoch_request(21, 3, 1, 64));
    ASSERT_TRUE(intr_in_fill_oldest({}));
    const std::vector<uint8_t> raw = {0x02, 0x01};
    ASSERT_TRUE(intr_in_fill_oldest(raw));
    EXPECT_EQ(soft_dev_int_complete(sink), 2u);
    EXPECT_EQ(log.count("Processed 2 IntIn messages at once"), 1u);

    ASSERT_EQ(sink.replies.size(), 2u);
    EXPECT_EQ(sink.replies[0].size(), 48u + 33);
    EXPECT_EQ(ReplyCapture::header_of(sink.replies[0]).actual_length(), 33u);
    EXPECT_TRUE(std::all_of(sink.replies[0].begin() + 48, sink.replies[0].end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(sink.replies[1].begin() + 48, sink.replies[1].end()), raw);
    EXPECT_EQ(ReplyCapture::header_of(sink.replies[1]).seqnum, 21u);

    // A failed write is logged and the record is gone all the same.
    intr_in_append(isoch_request(22, 3, 1, 64));
    ASSERT_TRUE(intr_in_fill_oldest(raw));
    sink.fail_with = platform::kErrInvalidHandle;
    EXPECT_EQ(soft_dev_int_complete(sink), 1u);
    EXPECT_EQ(log.count("Write Failed 0 :6"), 1u);
    EXPECT_EQ(soft_dev_int_complete(sink), 0u);
}

// The loop on its own thread, reading from a bus the test fills.
class DeviceLoop : public testing::Test {
protected:
    void SetUp() override
    {
        fresh_audio_state();
        reset_device_streams();
        g_device_streams.first_req_seen = 1;
        reset_device_run();
        link_state_reset();
        shutdown = platform::create_event(platform::EventReset::kAuto, false, SOFTDEV_SHUTDOWN_EVENT_NAME);
        pb_complete = platform::create_event(platform::EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME);
        cp_complete = platform::create_event(platform::EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME);
    }
    void TearDown() override
    {
        if (loop) {
            shutdown.set();
            loop.wait(5000);
        }
        reset_device_run();
        g_link_state.terminate_connection = 0;
        fresh_audio_state();
    }

    // As the session starts it: the GRUU's validity is decided first, on the starting thread.
    void start()
    {
        decide_gruu_validity();
        loop = platform::start_thread([this] { attach_soft_device(*dev); }, "softdev");
        ASSERT_TRUE(loop);
    }
    // Real-time wait until the loop has taken an auto-reset signal.
    static bool taken(const platform::Event& e)
    {
        for (int i = 0; i < 2000 && e.is_set(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !e.is_set();
    }
    void push(const usbip_header& h, std::span<const uint8_t> data = {}) { fake->push_request(request_packet(h, data)); }
    static usbip_header device_descriptor_request(uint32_t seqnum)
    {
        return control_request(seqnum, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
    }

    LogCapture log{DUVO_DBG_VDBG};
    std::shared_ptr<platform::bus::FakeBus> fake = std::make_shared<platform::bus::FakeBus>();
    std::unique_ptr<platform::bus::BusDevice> dev = fake->open_device();
    platform::Event shutdown, pb_complete, cp_complete;
    platform::Thread loop;
};

TEST_F(DeviceLoop, AnswersRequestsAndEndsOnTheShutdownEvent)
{
    start();
    push(device_descriptor_request(1));
    ASSERT_TRUE(fake->wait_replies(1));
    EXPECT_EQ(fake->replies()[0].size(), 48u + 18);

    shutdown.set();
    ASSERT_EQ(loop.wait(5000), platform::kWaitObject0);
    EXPECT_EQ(log.count("Received SoftDevice Shutdown event....."), 1u);
    EXPECT_EQ(log.count("vusb_vbus_soft_device_forward: exited"), 1u);
    EXPECT_EQ(log.count("softdevice thread exit ....."), 1u);
    EXPECT_EQ(log.count("GRUU_SEND_STATUS NOT_SENT"), 1u);
    EXPECT_EQ(g_link_state.gruu_valid.load(), 0u);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
}

// The validity is the session's, decided before the loop starts: a "Paired" status that clears the
// GRUU meanwhile leaves it as it was.
// While the plug-in waits for its answer, the bus reads the descriptors (devid 0) and they are
// answered at once; a request of the host read meanwhile (a driver that starts before its answer
// arrives) is the loop's, served first when it starts.
TEST_F(DeviceLoop, RequestsReadWhileThePlugInWaitsAreServedByTheLoop)
{
    fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}};
    platform::bus::set_bus_backend(fake->backend());
    usbip_header host = control_request(7, 0x80, USB_REQ_GET_STATUS, 0, 0, 2);
    host.devid = 0x00010001;
    usbip_header bus_read = device_descriptor_request(1);
    bus_read.devid = 0;
    fake->on_plug_in = [&] {
        push(host);
        push(bus_read);
        // Requests are read in order: once the bus's read is answered, the host's has been read too.
        EXPECT_TRUE(fake->wait_replies(1));
    };
    usbip_usb_device udev;
    udev.busnum = 1;
    udev.devnum = 1;
    udev.speed = 2;
    bus_device_handle plugged;
    const int port = duvo_import_device(udev, {}, &plugged);
    platform::bus::set_bus_backend(nullptr);
    ASSERT_EQ(port, 1);
    ASSERT_EQ(fake->replies().size(), 1u) << "the host's request was answered before the loop ran";
    const auto seqnum_of = [](std::span<const uint8_t> reply) {
        return decode_usbip_header(reply.first<USBIP_HEADER_SIZE>(), usbip_byte_order::little).seqnum;
    };
    EXPECT_EQ(seqnum_of(fake->replies()[0]), 1u);
    EXPECT_EQ(fake->replies()[0].size(), 48u + 18);

    dev = std::move(plugged);
    start();
    ASSERT_TRUE(fake->wait_replies(2)) << "the host's request read during the plug-in was lost";
    EXPECT_EQ(seqnum_of(fake->replies()[1]), 7u);
    EXPECT_EQ(fake->replies()[1].size(), 48u + 2);
}

TEST_F(DeviceLoop, GruuValidityIsDecidedBeforeTheLoopStarts)
{
    std::strcpy(g_link_state.gruu, "sip:room@example.test;gr=1");
    decide_gruu_validity();
    EXPECT_EQ(g_link_state.gruu_valid.load(), 1u);
    g_link_state.gruu[0] = '\0';
    loop = platform::start_thread([this] { attach_soft_device(*dev); }, "softdev");
    ASSERT_TRUE(loop);
    push(device_descriptor_request(1));
    ASSERT_TRUE(fake->wait_replies(1));
    EXPECT_EQ(g_link_state.gruu_valid.load(), 1u);
    EXPECT_EQ(log.count("GRUU_SEND_STATUS NOT_SENT"), 0u);
}

TEST_F(DeviceLoop, NothingOfAPastSessionIsReplayed)
{
    // Leftovers: an open microphone request, an open and a done interrupt request, a consumed slot.
    ASSERT_TRUE(isoch_in_append(isoch_request(90, 2, 1, 960)));
    intr_in_append(isoch_request(91, 3, 1, 64));
    intr_in_append(isoch_request(92, 3, 1, 64));
    ASSERT_TRUE(intr_in_fill_oldest({}));
    const std::vector<uint8_t> audio(960, 1);
    ASSERT_EQ(g_pb_ring.put(isoch_request(93, 1, 0, 960), audio), pb_store_result::stored);
    {
        ASSERT_GE(g_pb_ring.take({}, 1), 0);
    }

    start();
    const platform::Event int_complete = platform::open_event("Local\\KALVEX_VUSB_INT_COMPLETE");
    // The loop is running once it answers; then every completion signal finds nothing to complete.
    push(device_descriptor_request(1));
    ASSERT_TRUE(fake->wait_replies(1));
    cp_complete.set();
    ASSERT_TRUE(taken(cp_complete));
    pb_complete.set();
    ASSERT_TRUE(taken(pb_complete));
    int_complete.set();
    ASSERT_TRUE(taken(int_complete));
    push(device_descriptor_request(2));
    ASSERT_TRUE(fake->wait_replies(2));
    const auto replies = fake->replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(ReplyCapture::header_of(replies[1]).seqnum, 2u);
    EXPECT_EQ(g_pb_ring.peek(0).filled, 0);
}

// A request for an endpoint or interface the device does not have is refused, and the requests
// after it are still read and answered: one odd request must not leave the host unanswered.
TEST_F(DeviceLoop, ARequestForSomethingTheDeviceLacksIsRefusedAndReadingGoesOn)
{
    struct Case {
        const char* what;
        usbip_header request;
        const char* line;
    };
    const Case cases[] = {
        {"no such endpoint", isoch_request(1, 9, 1, 8), "Not valid endpoint req"},
        {"no such interface", control_request(1, 0x21, 1, 0, 0x0004, 2), "no such interface"},
    };
    start();
    uint32_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = fake->replies().size();
        usbip_header bad = c.request;
        bad.seqnum = seq++;
        push(bad);
        push(device_descriptor_request(seq++));
        ASSERT_TRUE(fake->wait_replies(before + 2));
        const auto replies = fake->replies();
        const usbip_header refused = ReplyCapture::header_of(replies[before]);
        EXPECT_EQ(refused.seqnum, bad.seqnum);
        EXPECT_EQ(refused.status(), -EPIPE);
        EXPECT_EQ(ReplyCapture::header_of(replies[before + 1]).seqnum, bad.seqnum + 1);
        EXPECT_EQ(replies[before + 1].size(), 48u + 18);
        EXPECT_GE(log.count(c.line), 1u);
    }
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
}

// A channel that closes ends the session as a lost link does: reading stops, the session is told.
TEST_F(DeviceLoop, ClosedChannelEndsTheSession)
{
    static std::atomic<int> told{0};
    told = 0;
    set_bus_lost_handler([] { ++told; });
    start();
    fake->close_channel();
    for (int i = 0; i < 2000 && told.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(log.count("get overlapping failed: 6"), 1u);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    shutdown.set();
    EXPECT_EQ(loop.wait(5000), platform::kWaitObject0);
    set_bus_lost_handler(nullptr);
}

TEST_F(DeviceLoop, SignalExitEndsTheSessionWithinOneWait)
{
    platform::VirtualClock clock;
    start();
    ASSERT_TRUE(clock.wait_blocked(1));  // the loop waits on its events
    g_device_run.signal_exit = 1;
    clock.advance(SOFT_DEV_WAIT_MS);  // nothing signalled: the wait's time-out alone ends it
    for (int i = 0; i < 5000 && !loop.ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(loop.ended());
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(g_device_run.signal_exit.load(), 0u);
    EXPECT_EQ(log.count("CTRL-C received"), 1u);
}

// While the loop runs, the render and capture threads write their completions to its bus
// themselves; before it starts and after it ends they are told to signal it instead.
TEST_F(DeviceLoop, PacingThreadsCompleteOnTheRunningLoopsBusThemselves)
{
    EXPECT_FALSE(soft_dev_pb_ack_direct());
    EXPECT_FALSE(soft_dev_cp_complete_direct());
    start();
    bool running = false;  // with nothing to complete, the answer only says whether the loop runs
    for (int i = 0; i < 2000 && !(running = soft_dev_pb_ack_direct()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(running);

    const std::vector<uint8_t> audio(960, 0x11);
    ASSERT_EQ(g_pb_ring.put(isoch_request(40, 1, 0, 960), audio), pb_store_result::stored);
    {
        ASSERT_GE(g_pb_ring.take({}, 1), 0);
    }
    const std::vector<uint8_t> unit(320, 0x22);
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    ASSERT_TRUE(isoch_in_append(isoch_request(7, 2, 1, 960)));

    EXPECT_TRUE(soft_dev_pb_ack_direct());
    EXPECT_TRUE(soft_dev_cp_complete_direct());
    EXPECT_TRUE(soft_dev_cp_complete_direct());  // none open: nothing written
    ASSERT_TRUE(fake->wait_replies(2));
    const auto replies = fake->replies();
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[0].size(), 208u);
    EXPECT_EQ(ReplyCapture::header_of(replies[0]).seqnum, 40u);
    EXPECT_EQ(g_pb_ring.peek(0).filled, 0);
    ASSERT_EQ(replies[1].size(), 528u);
    EXPECT_EQ(ReplyCapture::header_of(replies[1]).seqnum, 7u);
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), replies[1].begin() + 48));
    EXPECT_FALSE(pb_complete.is_set());
    EXPECT_FALSE(cp_complete.is_set());

    shutdown.set();
    ASSERT_EQ(loop.wait(5000), platform::kWaitObject0);
    EXPECT_FALSE(soft_dev_pb_ack_direct());
    EXPECT_FALSE(soft_dev_cp_complete_direct());
}

TEST_F(DeviceLoop, StopRequestEndsTheThread)
{
    start();
    EXPECT_TRUE(platform::stop_and_reap(loop, 5000));
    EXPECT_EQ(log.count("vusb_vbus_soft_device_forward: exited"), 1u);
}

}  // namespace
