/*
 * Feeds packets to process_dev_data and checks where each request ends up: in a class handler, a
 * pending list, the playback ring, the log or an immediate reply. Requests normally go in through
 * the fixture's process(), which joins header and data into one packet. Replies are captured in
 * dev_, and calls of the two stub class handlers in g_calls. The code under test keeps its state
 * in globals, so SetUp resets them before each test, and looping tests reset again whatever one
 * case would leave for the next.
 */
#include "usbdev/routing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/config_block.h"
#include "usbdev/reply_capture.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace {

using usbtest::control_request;
using usbtest::isoch_request;
using usbtest::LogCapture;
using usbtest::ReplyCapture;
using usbtest::request_packet;

struct HandlerCall {
    std::string which;
    usb_setup_packet setup;
    uint32_t seqnum;
    std::vector<uint8_t> data_stage;
};
// Filled by the stub handlers, which know nothing of the fixture. Tests that loop clear it per
// case, so that g_calls[0] belongs to the current request.
std::vector<HandlerCall> g_calls;

void record(const char* which, const usb_setup_packet& setup, const usbip_header& req, std::span<const uint8_t> d)
{
    // The data stage is copied because the span points into memory that need not outlive the
    // handler call, while the tests look at it after process() has returned.
    g_calls.push_back({which, setup, req.seqnum, {d.begin(), d.end()}});
}
// Neither stub touches the reply sink, so a reply found in dev_ after a class request was made by
// the routing code itself.
void audio_handler(usb_reply_sink&, const usb_setup_packet& s, const usbip_header& r, std::span<const uint8_t> d)
{
    record("audio", s, r, d);
}
void hid_handler(usb_reply_sink&, const usb_setup_packet& s, const usbip_header& r, std::span<const uint8_t> d)
{
    record("hid", s, r, d);
}

class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        reset_request_lists();
        reset_device_streams();
        // Marks the first request as already seen, so the sequence check is active from a test's
        // first packet. FirstRequestOfTheProcessSkipsTheCheck puts it back to 0.
        g_device_streams.first_req_seen = 1;
        reset_device_run();
        g_calls.clear();
        g_class_request_handlers = {audio_handler, hid_handler};
        // Starts unset, so finding it set later proves that a request signalled it.
        g_intr_req_event = platform::create_event(platform::EventReset::kAuto, false);
    }
    void TearDown() override
    {
        // Handlers and event are globals that outlive the fixture; emptying them keeps these stubs
        // out of whatever runs next in the same process.
        g_class_request_handlers = {};
        g_intr_req_event = platform::Event{};
    }

public:
    // Public because the unlink cases call it from lambdas through a Routing&. A test body is a
    // member of a derived class, and C++ does not let it reach a protected member through a
    // reference to the base. The data may be shorter or longer than the header claims, which the
    // tests on bounds rely on.
    int process(const usbip_header& h, std::span<const uint8_t> data = {})
    {
        const std::vector<uint8_t> p = request_packet(h, data);
        return process_dev_data(dev_, p);
    }

    ReplyCapture dev_;
    test_support::ScopedConfig config_;
};

TEST_F(Routing, SequenceCheckOnlyLogs)
{
    struct Case {
        uint32_t last;
        uint32_t received;
        const char* message;  // nullptr: nothing logged
    };
    // The number expected is last + 1: 6 after 5 is quiet, 7 after 5 is a gap, and a repeated or
    // lower number has its own message. 0xFFFFFFFF + 1 is 0 in 32 bits, so a plain "received <
    // last" test would wrongly call that packet old.
    const Case cases[] = {
        {5, 6, nullptr},
        {5, 7, "req missing old 5 recvd 7"},
        {7, 7, "It can't be: May be first packet 7"},
        {7, 3, "recvd old packet old 7 recv 3"},
        {0xFFFFFFFF, 0, nullptr},  // the counter wraps
    };
    for (const Case& c : cases) {
        g_device_run.last_seqnum = c.last;
        LogCapture log(DUVO_DBG_VDBG);
        EXPECT_EQ(0, process(isoch_request(c.received, 2, 1, 960)));
        // The received number becomes the new reference even when it went backwards: after 7 then
        // 3, the next one expected is 4.
        EXPECT_EQ(c.received, g_device_run.last_seqnum.load());
        EXPECT_EQ(c.message ? 1u : 0u, log.count("ERR:")) << log.text();
        if (c.message) {
            EXPECT_EQ(1u, log.count(c.message)) << log.text();
        }
    }
    // The list is not reset between cases, so all five requests must still be waiting in it.
    EXPECT_EQ(std::size(cases), isoch_in_list_size()) << "no request is refused for its number";
}

// With the last number at 0, request 900 would count as a gap; the cleared flag suppresses that
// once. 901 then passes quietly only because 900 was stored as the last number.
TEST_F(Routing, FirstRequestOfTheProcessSkipsTheCheck)
{
    g_device_streams.first_req_seen = 0;
    g_device_run.last_seqnum = 0;
    LogCapture log(DUVO_DBG_DBG);
    process(isoch_request(900, 2, 1, 960));
    EXPECT_EQ(1u, log.count("first req 900"));
    EXPECT_EQ(0u, log.count("ERR:"));
    EXPECT_EQ(1u, g_device_streams.first_req_seen.load());
    process(isoch_request(901, 2, 1, 960));
    EXPECT_EQ(0u, log.count("ERR:"));
}

TEST_F(Routing, ControlRequestsByRecipientAndInterface)
{
    struct Case {
        uint8_t type;
        uint8_t request;
        uint16_t index;
        const char* route;  // handler called, or the log line of a named handler
        int result;
    };
    // The low five bits of the type select the recipient: 0 device, 1 interface, 2 endpoint, 3
    // other. For an interface, the low byte of the index is its number, so 0x0200 means interface
    // 0 and the 2 above it plays no part in the routing. Interfaces 0 to 2 go to audio and 3 to
    // hid. Index 0x0001 appears with recipients 2, 1 and 3 to show that the recipient is looked at
    // first.
    const Case cases[] = {
        {0x80, 0, 0x0000, "process_standard_device_requests", 0},  // GET_STATUS, device
        {0x82, 0, 0x0081, "process_endpoint_requests", 0},         // GET_STATUS, endpoint
        {0x02, 1, 0x0001, "process_endpoint_requests", 0},         // CLEAR_FEATURE, endpoint
        {0x01, 11, 0x0001, "audio", 0},                            // SET_INTERFACE reaches the class handler
        {0x21, 1, 0x0200, "audio", 0},                             // feature unit on interface 0
        {0xA1, 0x81, 0x0002, "audio", 0},
        {0x23, 1, 0x0001, "audio", 0},                             // recipient other counts as interface
        {0x21, 0x0A, 0x0003, "hid", 0},                            // SET_IDLE
        {0x81, 6, 0x0003, "hid", 0},                               // the report descriptor
        {0x21, 1, 0x0004, nullptr, 0},                             // no such interface: refused, read on
    };
    uint32_t seq = 1;
    for (const Case& c : cases) {
        g_calls.clear();
        dev_.replies.clear();
        LogCapture log(DUVO_DBG_VDBG);
        const usbip_header h = control_request(seq++, c.type, c.request, 0, c.index, 2);
        EXPECT_EQ(c.result, process(h)) << std::hex << int{c.type};
        // A std::string must not be built from a null pointer, so the refused case becomes an
        // empty route.
        const std::string route = c.route ? c.route : "";
        if (route == "audio" || route == "hid") {
            ASSERT_EQ(1u, g_calls.size());
            EXPECT_EQ(route, g_calls[0].which);
            EXPECT_EQ(c.index, g_calls[0].setup.wIndex);
            EXPECT_EQ(h.seqnum, g_calls[0].seqnum);
            // The leading colon and the trailing newline pin the end of the log line, so a longer
            // message that merely contains the name does not count.
            EXPECT_EQ(1u, log.count(route == "audio" ? ": process_audio_class_specific_requests\n"
                                                     : ": process_hid_class_specific_requests\n"));
        } else if (c.route) {
            // Device and endpoint requests go to built-in code rather than to a stub, so the log
            // line is the evidence of the route taken.
            EXPECT_TRUE(g_calls.empty());
            EXPECT_EQ(1u, log.count(std::string(": ") + c.route + "\n")) << log.text();
        } else {
            // Stalled as a real device stalls what it does not have.
            EXPECT_TRUE(g_calls.empty());
            ASSERT_EQ(1u, dev_.replies.size());
            const usbip_header out = ReplyCapture::header_of(dev_.replies[0]);
            EXPECT_EQ(h.seqnum, out.seqnum);
            EXPECT_EQ(-EPIPE, out.status()) << "status";
            EXPECT_EQ(1u, log.count("refused: no such interface"));
        }
    }
}

// An interface that exists but has no handler is only logged, and process() still returns 0. This
// differs from an unknown interface, which is answered with -EPIPE.
TEST_F(Routing, UnfilledClassHandlerGivesNoReply)
{
    g_class_request_handlers = {};
    LogCapture log(DUVO_DBG_WRN);
    EXPECT_EQ(0, process(control_request(1, 0x21, 0x0A, 0, 3, 0, 0)));
    EXPECT_TRUE(dev_.replies.empty());
    EXPECT_EQ(1u, log.count("unhandled request 0x21 0x0a on interface 3"));
}

TEST_F(Routing, ControlOutDataIsBoundedByRequestAndRead)
{
    const std::vector<uint8_t> four = {1, 2, 3, 4};
    struct Case {
        uint32_t direction;
        uint32_t buffer_length;
        size_t seen;
    };
    // The handler sees the smaller of the header's buffer length and the bytes read: 10 claimed
    // with 4 read gives 4, 2 claimed gives 2. With direction 1 (device to host) there is no data
    // stage, so the four bytes sent along are ignored.
    for (const Case c : {Case{0, 10, 4}, Case{0, 2, 2}, Case{1, 4, 0}}) {
        g_calls.clear();
        usbip_header h = control_request(1, 0x21, 1, 0x0100, 0x0200, 4, c.direction);
        h.transfer_buffer_length = c.buffer_length;
        process(h, four);
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ(std::vector<uint8_t>(four.begin(), four.begin() + c.seen), g_calls[0].data_stage);
    }
}

TEST_F(Routing, DeviceDescriptorRequestEndToEnd)
{
    // Words arrive big-endian; the reply leaves little-endian with the same seqnum.
    ASSERT_EQ(0, process(control_request(0x01020304, 0x80, 6, 0x0100, 0, 0x40)));
    ASSERT_EQ(1u, dev_.replies.size());
    const std::vector<uint8_t>& r = dev_.replies[0];
    const usbip_header out = ReplyCapture::header_of(r);
    EXPECT_EQ(0x03u, r[0]) << "command 3, little-endian";
    // The low byte of seqnum 0x01020304 comes first; a big-endian reply would have 0x01 here.
    EXPECT_EQ(0x04u, r[4]);
    EXPECT_EQ(RET_SUBMIT, out.command);
    EXPECT_EQ(0x01020304u, out.seqnum);
    EXPECT_EQ(0u, out.devid);
    EXPECT_EQ(0u, out.direction);
    EXPECT_EQ(0u, out.ep);
    EXPECT_EQ(0, out.status()) << "status";
    // The request allows 0x40 (64) bytes, but the reply carries only the 18 the descriptor has.
    // They follow the 48-byte header, hence the offsets 48 and 49 below.
    EXPECT_EQ(18u, out.transfer_buffer_length);
    ASSERT_EQ(48u + 18u, r.size());
    EXPECT_EQ(18, r[48]) << "bLength";
    EXPECT_EQ(1, r[49]) << "bDescriptorType";
}

TEST_F(Routing, InvalidEndpointAndShortOrForeignPackets)
{
    {
        LogCapture log(DUVO_DBG_DUMP);
        EXPECT_EQ(0, process(isoch_request(1, 5, 1, 8)));
        EXPECT_EQ(1u, log.count("Not valid endpoint req"));
        ASSERT_EQ(1u, dev_.replies.size());
        EXPECT_EQ(-EPIPE, ReplyCapture::header_of(dev_.replies[0]).status());
        // Removes the stall reply, so that the empty check at the end speaks only for the two
        // packets that follow.
        dev_.replies.clear();
        EXPECT_EQ(2u, log.count("BASE: cmd 1 seq 1 devid 65538 dir 1 ep 5")) << "dumped before and after";
    }
    LogCapture log(DUVO_DBG_ERR);
    // 20 bytes cannot hold the 48-byte header. The packet is logged and dropped, and the result is
    // still 0.
    const std::vector<uint8_t> short_packet(20, 0);
    EXPECT_EQ(0, process_dev_data(dev_, short_packet));
    EXPECT_EQ(1u, log.count("short usb packet: 20 bytes"));

    // The setup is one that the hid handler would receive; only the command is changed, so the
    // command alone must keep it out.
    usbip_header ret = control_request(2, 0x21, 0x0A, 0, 3, 0);
    ret.command = RET_SUBMIT;
    EXPECT_EQ(0, process(ret));
    EXPECT_TRUE(g_calls.empty()) << "only submissions reach the handlers";
    EXPECT_TRUE(dev_.replies.empty());
}

TEST_F(Routing, InterruptRequestsQueueAndWakeTheEndpointThread)
{
    LogCapture log(DUVO_DBG_VDBG);
    process(isoch_request(7, 3, 1, 33));
    EXPECT_TRUE(g_intr_req_event.is_set());
    EXPECT_EQ(0u, log.count("intr in list is not empty"));
    // Cleared by hand, so that the next is_set() can only come from request 8.
    g_intr_req_event.reset();
    process(isoch_request(8, 3, 1, 33));
    EXPECT_TRUE(g_intr_req_event.is_set());
    EXPECT_EQ(1u, log.count("intr in list is not empty"));
    EXPECT_EQ(1u, log.count("added intr in req seq num 8"));
    platform::CsGuard lock(g_intr_in_lock);
    ASSERT_EQ(2u, g_intr_in_pending.size());
    // The older request stays in front, as requests are completed oldest first; a report length of
    // 0 goes with no report having been filled in yet.
    EXPECT_EQ(7u, g_intr_in_pending.front().request.seqnum);
    EXPECT_EQ(0, g_intr_in_pending.front().report_length);
    EXPECT_TRUE(dev_.replies.empty());
}

TEST_F(Routing, SpeakerRequestOnAFullRingIsStillCompleted)
{
    const std::vector<uint8_t> audio(960, 0x11);
    // Sixteen requests fill the ring. Number 116 below is the seventeenth: it finds no slot and is
    // answered at once, so the PC is not left waiting for it.
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(0, process(isoch_request(100 + i, 1, 0, 960), audio));
    EXPECT_TRUE(dev_.replies.empty()) << "stored requests wait for the render side";

    LogCapture log(DUVO_DBG_ERR);
    ASSERT_EQ(0, process(isoch_request(116, 1, 0, 960), audio));
    EXPECT_EQ(1u, log.count("PB RB FULL"));
    ASSERT_EQ(1u, dev_.replies.size());
    const usbip_header ack = ReplyCapture::header_of(dev_.replies[0]);
    // 48 header bytes plus ten 16-byte packet descriptors make 208; the audio itself is not sent
    // back.
    EXPECT_EQ(208u, dev_.replies[0].size());
    EXPECT_EQ(RET_SUBMIT, ack.command);
    EXPECT_EQ(116u, ack.seqnum);
    EXPECT_EQ(1u, ack.ep);
    EXPECT_EQ(10u, ack.number_of_packets);

    // The data taken is bounded by what was read, not by what the header claims.
    audio_rings_reset();
    // The header says 960 bytes but only 100 are passed. After the reset the request lands in slot
    // 0.
    process(isoch_request(200, 1, 0, 960), std::span<const uint8_t>(audio).first(100));
    EXPECT_EQ(100, g_pb_ring.peek(0).length);
}

TEST_F(Routing, FirstSpeakerRequestReleasesTheRenderThread)
{
    // The test reaches the event by its name, which gives it a handle of its own to what the
    // routing code signals. Manual reset keeps it set until the test clears it.
    platform::Event start = platform::create_event(platform::EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    ASSERT_TRUE(start.valid());
    const std::vector<uint8_t> audio(960, 0);
    struct Case {
        uint32_t playback_mode;
        bool ring_full;
        bool released;
    };
    // The release depends on playback being enabled, not on the request being stored: it happens
    // on a full ring too. With playback off, the event stays unset and first_render_pk keeps its 1
    // for a later request.
    for (const Case c : {Case{1, false, true}, Case{1, true, true}, Case{0, false, false}}) {
        audio_rings_reset();
        if (c.ring_full) {
            // Puts the requests straight into the ring, so that filling it does not run the
            // routing code whose first-request step is being tested.
            for (uint32_t i = 0; i < 16; ++i)
                ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(isoch_request(i, 1, 0, 960), audio));
        }
        start.reset();
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback_mode; });
        g_device_run.first_render_pk = 1;
        LogCapture log(DUVO_DBG_VDBG);
        process(isoch_request(50, 1, 0, 960), audio);
        EXPECT_EQ(c.released, start.is_set());
        EXPECT_EQ(c.released ? 0 : 1, g_device_run.first_render_pk.load());
        EXPECT_EQ(c.released ? 1u : 0u, log.count("first_isoch_out_pkt"));
        if (c.released) {
            // The event would otherwise stay set from request 50 and hide whether request 51
            // signals it again.
            start.reset();
            process(isoch_request(51, 1, 0, 960), audio);
            EXPECT_FALSE(start.is_set()) << "only the first request after activation";
        }
    }
}

TEST_F(Routing, MicrophoneRequestsBeyondTheListAreAnsweredWithSilence)
{
    for (uint32_t i = 0; i < ISOCH_IN_LIST_MAX; ++i)
        ASSERT_EQ(0, process(isoch_request(i + 1, 2, 1, 960)));
    EXPECT_TRUE(dev_.replies.empty());
    EXPECT_EQ(ISOCH_IN_LIST_MAX, isoch_in_list_size());

    // Leaves a nonzero byte in the shared write buffer. The reply must be silent because it is
    // zeroed, not because the buffer happened to be empty.
    g_usb_write_buf[100] = 0x77;
    ASSERT_EQ(0, process(isoch_request(500, 2, 1, 960)));
    ASSERT_EQ(1u, dev_.replies.size());
    const std::vector<uint8_t>& r = dev_.replies[0];
    // Unlike the speaker acknowledgement, this reply carries audio: 48 header bytes, 960 of
    // samples and 160 for ten packet descriptors, 1168 in all.
    ASSERT_EQ(48u + 960u + 160u, r.size());
    EXPECT_EQ(500u, ReplyCapture::header_of(r).seqnum);
    EXPECT_EQ(960u, ReplyCapture::header_of(r).transfer_buffer_length);
    EXPECT_EQ(std::vector<uint8_t>(960, 0), std::vector<uint8_t>(r.begin() + 48, r.begin() + 48 + 960));
}

// seqnum is the unlink's own number, which its reply repeats; target is the request to withdraw.
// unlink_request(11, 10, ep) cancels request 10 and is answered as 11.
usbip_header unlink_request(uint32_t seqnum, uint32_t target, uint32_t ep)
{
    usbip_header h;
    h.command = CMD_UNLINK;
    h.seqnum = seqnum;
    h.devid = 0x00010002;
    h.ep = ep;
    h.set_unlink_seqnum(target);
    // A setup that would reach a class handler if the unlink were routed like a submission.
    h.setup = {0x21, 0x0A, 0, 0, 3, 0, 0, 0};
    return h;
}

TEST_F(Routing, UnlinkCancelsOpenRequestsAndAnswersEveryUnlink)
{
    const std::vector<uint8_t> audio(960, 0);
    struct Case {
        const char* name;
        uint32_t ep;
        std::function<void(Routing&)> before;  // makes request 10 (open or answered)
        int32_t status;
        std::function<void()> after;  // checks that request 10 is never completed afterwards
    };
    // Status -ECONNRESET means the request was still open and is now withdrawn, so nothing may
    // complete it later. Status 0 means there was nothing left to cancel, either because it was
    // answered or because it was never seen. An interrupt request whose report is filled in but
    // not yet drained still counts as open.
    const Case cases[] = {
        {"open microphone request", 2, [](Routing& t) { t.process(isoch_request(10, 2, 1, 960)); }, -ECONNRESET,
         [] {
             std::vector<uint8_t> buf(960);
             EXPECT_FALSE(isoch_in_complete_oldest(buf).has_value());
         }},
        {"open interrupt request", 3, [](Routing& t) { t.process(isoch_request(10, 3, 1, 33)); }, -ECONNRESET,
         [] { EXPECT_FALSE(intr_in_fill_oldest({})); }},
        {"interrupt request with its report", 3,
         [](Routing& t) {
             t.process(isoch_request(10, 3, 1, 33));
             // ASSERT leaves only this lambda, not the test: after a failure here the loop still
             // goes on to send the unlink.
             ASSERT_TRUE(intr_in_fill_oldest({}));
         },
         -ECONNRESET, [] { EXPECT_EQ(0u, intr_in_drain_done([](const intr_in_req&) {})); }},
        {"stored speaker request", 1, [&](Routing& t) { t.process(isoch_request(10, 1, 0, 960), audio); },
         -ECONNRESET,
         [] {
             {
                 EXPECT_EQ(0, g_pb_ring.take({}, 1)) << "its audio still plays";
             }
             const auto ack = g_pb_ring.take_consumed();
             ASSERT_TRUE(ack.has_value());
             EXPECT_TRUE(ack->unlinked) << "but it is never acknowledged";
         }},
        {"answered control request", 0, [](Routing& t) { t.process(control_request(10, 0x21, 0x0A, 0, 3, 0, 0)); },
         0, [] {}},
        {"unknown request", 2, [](Routing&) {}, 0, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio_rings_reset();
        reset_request_lists();
        dev_.replies.clear();
        c.before(*this);
        // Must come after before(), because the answered control request itself calls the hid
        // stub. What is recorded from here on is due to the unlink.
        g_calls.clear();
        const size_t replies_before = dev_.replies.size();

        ASSERT_EQ(0, process(unlink_request(11, 10, c.ep)));
        EXPECT_TRUE(g_calls.empty()) << "an unlink never reaches the request handlers";
        ASSERT_EQ(replies_before + 1, dev_.replies.size());
        const std::vector<uint8_t>& r = dev_.replies.back();
        // The reply to an unlink is the bare header, with no data or packet descriptors.
        ASSERT_EQ(48u, r.size());
        const usbip_header u = ReplyCapture::header_of(r);
        EXPECT_EQ(RET_UNLINK, u.command);
        EXPECT_EQ(11u, u.seqnum);
        EXPECT_EQ(c.status, u.status());
        c.after();
    }
}

// Here the unlink arrives between take() and take_consumed(), when the audio has already left the
// ring but the request is not yet acknowledged. It still counts as open, and the mark must survive
// until take_consumed() hands it out.
TEST_F(Routing, SpeakerRequestUnlinkedAfterItWasTakenIsNeverAcknowledged)
{
    const std::vector<uint8_t> audio(960, 0);
    process(isoch_request(10, 1, 0, 960), audio);
    {
        ASSERT_EQ(0, g_pb_ring.take({}, 1));
    }
    process(unlink_request(11, 10, 1));
    ASSERT_EQ(-ECONNRESET, ReplyCapture::header_of(dev_.replies.back()).status());
    const auto ack = g_pb_ring.take_consumed();
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(ack->unlinked);
    EXPECT_EQ(pb_store_result::stored, g_pb_ring.put(isoch_request(12, 1, 0, 960), audio)) << "slot 1 free";
}

}  // namespace
