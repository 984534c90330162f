#include "link/incoming_messages.h"

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/main_window_refs.h"
#include "common/media_flags.h"
#include "common/session_state.h"
#include "link/association.h"
#include "link/keepalive.h"
#include "link/link_test_support.h"
#include "media/media_qos.h"
#include "media/srtp_session.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/ui/fake_ui.h"
#include "resources/resource.h"
#include "shell/main_window.h"
#include "shell/ui_notice_sink.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/routing.h"
#include "support/machine_config.h"

namespace {

namespace ui = platform::ui;
using link_test::LogCapture;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string request(const std::string& body) { return kDecl + "<request>\n" + body + "</request>\n"; }
std::string response(const std::string& body) { return kDecl + "<response>\n" + body + "</response>\n"; }

std::string base64(const std::vector<uint8_t>& bytes)
{
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The 30 bytes of a master key and salt, different for each seed.
std::vector<uint8_t> key_bytes(uint8_t seed)
{
    std::vector<uint8_t> key(SRTP_MASTER_LEN);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 5);
    return key;
}

std::string key_message(const std::string& key_text)
{
    return response("<IppSrtpKey>AES_CM_128_HMAC_SHA1_80 inline:" + key_text + "|2^31</IppSrtpKey>\n");
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Every process-wide value the messages write, back to a known start; the log captured at the
// dump level; the recording user interface for the tray.
class IncomingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_ui_notices();
        reset_values();
        g_intr_req_event = platform::create_event(platform::EventReset::kAuto, false);
        phone_cutter_reset(cutter_);
    }
    void TearDown() override
    {
        reset_values();
        g_intr_req_event = platform::Event{};
    }

    static void reset_values()
    {
        soft_device_state = ENUMERATING_COMPLETED;
        test_support::change_config([&](machine_config& m) { m.notify_msg_en = 1; });
        reset_media_flags();
        for (auto* flag : {&g_web_ui_available, &g_phone_web_server, &g_phone_web_config_mode,
                           &g_phone_web_secured})
            *flag = 0;
        link_state_reset();
        g_phone_sign_in_state = 0;
        platform::CsGuard lock(g_hid_report_lock);
        g_hid_report_queue.clear();
    }

    static std::vector<hid_request> queued()
    {
        platform::CsGuard lock(g_hid_report_lock);
        return {g_hid_report_queue.begin(), g_hid_report_queue.end()};
    }

    static std::vector<uint16_t> queued_types()
    {
        std::vector<uint16_t> types;
        for (const hid_request& r : queued())
            types.push_back(r.type);
        return types;
    }

    void feed(const std::string& bytes) { process_phone_read(cutter_, std::span<const char>(bytes.data(), bytes.size())); }

    LogCapture log_{DUVO_DBG_DUMP};
    ui::FakeUi ui_;
    phone_message_cutter cutter_;
};

// ---------------------------------------------------------------------------------------------
// Cutting the reads into messages.

TEST_F(IncomingTest, TwoMessagesInOneReadAreDispatchedInOrder)
{
    const std::string first = request("<Mute></Mute>\n");
    const std::string second = response("<Unmute></Unmute>\n");
    feed(first + second);

    EXPECT_EQ(queued_types(), (std::vector<uint16_t>{HID_REQ_MUTE, HID_REQ_UNMUTE}));
    const std::string log = log_.text();
    EXPECT_NE(log.find("Found multiple requests " + std::to_string(second.size())), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Found multiple requests"), 1u);
    EXPECT_EQ(cutter_.length, 0u);
}

// A phone that floods the link with short messages writes a bounded number of lines, and every
// message still does its work.
TEST_F(IncomingTest, MessageFloodWritesABoundedLog)
{
    platform::VirtualClock clock;  // the whole flood falls in one window
    LogCapture log(DUVO_DBG_INFO);
    const std::string mute = request("<Mute></Mute>\n");
    std::string burst;
    for (int i = 0; i < 40; ++i)
        burst += mute;
    for (int round = 0; round < 250; ++round) {
        feed(burst);
        platform::CsGuard lock(g_hid_report_lock);
        g_hid_report_queue.clear();
    }
    const std::string text = log.text();
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_LE(lines, 200u) << text.substr(0, 3000);
    EXPECT_EQ(count_of(text, "Found multiple requests"), kLogLimitLines);

    // The queue full once: the one line per event the host never gets is limited as well.
    LogCapture full_queue(DUVO_DBG_INFO);
    for (int i = 0; i < 10000 / 40; ++i)
        feed(burst);
    EXPECT_EQ(count_of(full_queue.text(), "HID report queue full"), kLogLimitLines);
}

// Each shape is cut whole, and nothing of it is left for the next read.
TEST_F(IncomingTest, MessageShapesAreCutWhole)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint16_t> types;
        uint16_t value;  // of the one event
    };
    const std::vector<Case> cases = {
        {"end tag is the last byte", kDecl + "<request><Mute></Mute></request>", {HID_REQ_MUTE}, 0},
        {"bare Dtmf after the declaration", kDecl + "<Dtmf>5</Dtmf>\n", {HID_REQ_DTMF}, 6},
        {"wrapper in capitals", kDecl + "<REQUEST>\n<EndCall></EndCall>\n</request>\n", {HID_REQ_END_CALL}, 0},
        {"declaration without its line end", "<?xml version=\"1.0\"?><response><HoldCall></HoldCall></response>\n",
         {HID_REQ_HOLD_CALL}, 0},
        {"CR LF line ends", "<?xml version=\"1.0\"?>\r\n<response>\r\n<HoldCall></HoldCall>\r\n</response>\r\n",
         {HID_REQ_HOLD_CALL}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_values();
        phone_cutter_reset(cutter_);
        feed(c.bytes);
        EXPECT_EQ(queued_types(), c.types);
        if (c.types.size() == 1) {
            EXPECT_EQ(queued()[0].value, c.value);
        }
        EXPECT_EQ(cutter_.length, 0u);
    }
}

// A stream of three messages (one of them a bare Dtmf), a keepalive byte among them, cut into two
// reads at every possible place: each message arrives once, whole and in order.
TEST_F(IncomingTest, MessageSplitOverTwoReadsIsCompletedByTheNext)
{
    const std::string stream = std::string(1, '\0') + request("<AnswerCall></AnswerCall>\n") + kDecl +
                               "<Dtmf>3</Dtmf>\n" + std::string(1, '\0') +
                               response("<PBstart>\n<PBDone/>\n</PBstart>\n");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        reset_values();
        g_media_flags.spk_active = 1;
        g_link_state.no_answer_seconds = 20;
        phone_cutter_reset(cutter_);
        feed(stream.substr(0, cut));
        feed(stream.substr(cut));
        const std::vector<hid_request> events = queued();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, HID_REQ_ANSWER_CALL);
        EXPECT_EQ(events[1].type, HID_REQ_DTMF);
        EXPECT_EQ(events[1].value, 4);
        EXPECT_EQ(g_media_flags.playback_acked.load(), 1u);
        EXPECT_EQ(g_link_state.no_answer_seconds.load(), 0u);
        EXPECT_EQ(cutter_.length, 0u);
    }
}

TEST_F(IncomingTest, KeepaliveBytesAreCountedAndNeverHideAMessage)
{
    g_link_state.no_answer_seconds = 30;
    feed(std::string(1, '\0'));
    EXPECT_EQ(g_link_state.no_answer_seconds.load(), 0u);
    EXPECT_TRUE(queued().empty());

    g_link_state.no_answer_seconds = 30;
    feed(std::string(1, '\0') + request("<Mute></Mute>\n") + std::string(1, '\0'));
    EXPECT_EQ(queued_types(), std::vector<uint16_t>{HID_REQ_MUTE});
    EXPECT_EQ(g_link_state.no_answer_seconds.load(), 0u);
    EXPECT_NE(log_.text().find("Keepalive pkt received from IPP"), std::string::npos);
}

// A message whose end never comes is dropped once the buffer is full, together with the rest of it
// as it arrives; the next message is taken as usual.
TEST_F(IncomingTest, MessageThatNeverEndsIsDroppedAndTheNextIsTaken)
{
    const std::string endless = kDecl + "<request>\n<Mute>" + std::string(3 * kPhoneMessageMax, 'x');
    for (size_t at = 0; at < endless.size(); at += 1000) {
        feed(endless.substr(at, 1000));
        ASSERT_LE(cutter_.length, kPhoneMessageMax);
    }
    feed("</Mute>\n</request>\n" + request("<Unmute></Unmute>\n"));

    EXPECT_EQ(queued_types(), std::vector<uint16_t>{HID_REQ_UNMUTE});
    EXPECT_EQ(count_of(log_.text(), "Unknown request received"), 1u);
}

TEST_F(IncomingTest, ReadWithoutDeclarationIsDroppedAndTheNextIsTaken)
{
    feed(std::string(kPhoneMessageMax + 10, 'y'));
    feed(request("<Mute></Mute>\n"));

    EXPECT_EQ(queued_types(), std::vector<uint16_t>{HID_REQ_MUTE});
    EXPECT_NE(log_.text().find("Not able to parse Recv request from MRQ len " + std::to_string(kPhoneMessageMax)),
              std::string::npos);
}

// A wrapper that is never closed ends at the next declaration: dropped, the next one taken.
TEST_F(IncomingTest, UnclosedWrapperIsDroppedAtTheNextDeclaration)
{
    feed(kDecl + "<request>\n<Mute></Mute>\n");
    EXPECT_TRUE(queued().empty());
    feed(response("<EndCall></EndCall>\n"));

    EXPECT_EQ(queued_types(), std::vector<uint16_t>{HID_REQ_END_CALL});
    EXPECT_EQ(count_of(log_.text(), "Unknown request received"), 1u);
}

// Keys and pair codes stay out of the log on every path that writes phone text, at any level.
TEST_F(IncomingTest, KeysAndPairCodesNeverReachTheLog)
{
    LogCapture full(DUVO_DBG_FULL);
    const std::string key = base64(key_bytes(9));
    ASSERT_EQ(key.size(), 40u);
    const std::string code = "K7PQ2ZXM";
    // What the phone never sends but a broken message could hold, beside its own key.
    const std::string others = "<PcAppSrtpKey>" + key + "</PcAppSrtpKey>\n<Passcode value=\"" + code + "\"/>\n";
    const std::string all = "<IppSrtpKey>inline:" + key + "</IppSrtpKey>\n" + others;
    const std::string message = key_message(key);

    feed(message.substr(0, 100));                                  // split in the key
    feed(message.substr(100));
    feed(response("<Unknown/>\n" + others));                       // unknown element: dumped
    feed(response("<HidCommand>" + others + "</HidCommand>\n"));   // unparseable HID text: dumped
    feed(kDecl + "<request>\n" + all);                             // never closed: dumped ...
    feed(response("<Mute></Mute>\n"));                             // ... when the next comes
    feed(kDecl + "<request>\n" + all + std::string(kPhoneMessageMax, 'z'));  // over-long: dumped

    const std::string log = full.text();
    EXPECT_NE(log.find("Unknown XML request from the IP-Phone"), std::string::npos);
    EXPECT_NE(log.find("Could not parse HID command"), std::string::npos);
    EXPECT_GE(count_of(log, "Unknown request received"), 2u);
    for (size_t at = 0; at + 8 <= key.size(); at += 8)
        EXPECT_EQ(log.find(key.substr(at, 8)), std::string::npos) << "key part " << at << " in:\n" << log;
    EXPECT_EQ(log.find(code), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Dispatch: events for the host.

TEST_F(IncomingTest, PhoneCommandsQueueTheirHostEvents)
{
    struct Case {
        std::string body;
        std::vector<uint16_t> types;
        uint16_t value;
        uint32_t flag;
        const char* line;  // logged, when not empty
    };
    const std::vector<Case> cases = {
        {"<AnswerCall></AnswerCall>", {HID_REQ_ANSWER_CALL}, 0, 0, "Received AnswerCall request from IP-Phone"},
        {"<HoldCall></HoldCall>", {HID_REQ_HOLD_CALL}, 0, 0, "Received HoldCall request from IP-Phone"},
        {"<ResumeCall></ResumeCall>", {HID_REQ_RESUME_CALL}, 0, 0, "Received ResumeCall request from IP-Phone"},
        {"<Mute></Mute>", {HID_REQ_MUTE}, 0, 0, "Received Mute request from IP-Phone"},
        {"<Unmute></Unmute>", {HID_REQ_UNMUTE}, 0, 0, "Received UnMute request from IP-Phone"},
        {"<EndCall></EndCall>", {HID_REQ_END_CALL}, 0, 0, "Received EndCall request from IP-Phone"},
        {"<SeekForDeskphoneSignout></SeekForDeskphoneSignout>", {HID_REQ_DESKPHONE_SIGNOUT}, 0, 1, ""},
        {"<SignIn>Failed</SignIn>", {HID_REQ_SIGNIN_FAILED}, 0, 1, "Signin Failed Request: Send Signin failed status to LC"},
        {"<SignIn>Success</SignIn>", {}, 0, 0, "Sign in Success, then Send Gruu Request to IP-Phone"},
        {"<Dtmf>0</Dtmf>", {HID_REQ_DTMF}, 1, 0, "Received DTMF key: 0"},
        {"<Dtmf>\n 11</Dtmf>", {HID_REQ_DTMF}, 12, 0, "Received DTMF key: 11"},
        {"<Dtmf>12</Dtmf>", {}, 0, 0, ""},
        {"<Dtmf>-1</Dtmf>", {}, 0, 0, ""},
        {"<Dtmf>" + std::string(19, ' ') + "5</Dtmf>", {}, 0, 0, ""},  // 20 characters: too long
        {"<Dtmf>99999999999999999</Dtmf>", {}, 0, 0, ""},
        // Status comes before Mute in the order: only the status counts.
        {"<Mute></Mute>\n<Status>UnPaired</Status>", {}, 0, 0, "Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reset_values();
        LogCapture log(DUVO_DBG_DUMP);
        feed(response(c.body + "\n"));
        const std::vector<hid_request> events = queued();
        ASSERT_EQ(queued_types(), c.types);
        if (!events.empty()) {
            EXPECT_EQ(events[0].value, c.value);
            EXPECT_EQ(events[0].flag, c.flag);
        }
        if (*c.line != '\0') {
            EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        }
        // Only a raw report wakes the interrupt endpoint.
        EXPECT_FALSE(g_intr_req_event.is_set());
    }
}

// The requests passed on to the host share one path, but a flood of one of them must not silence
// the others: each keeps its own log limit, and every event is queued, logged or not.
TEST_F(IncomingTest, EachPassedOnRequestKeepsItsOwnLogLimit)
{
    platform::VirtualClock clock;  // the flood falls in one window
    LogCapture log(DUVO_DBG_WRN);
    for (uint32_t i = 0; i < kLogLimitLines + 5; ++i)
        feed(response("<Mute></Mute>\n"));
    feed(response("<Unmute></Unmute>\n"));
    feed(response("<AnswerCall></AnswerCall>\n"));
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "Received Mute request from IP-Phone"), kLogLimitLines) << text;
    EXPECT_EQ(count_of(text, "Received UnMute request from IP-Phone"), 1u) << text;
    EXPECT_EQ(count_of(text, "Received AnswerCall request from IP-Phone"), 1u) << text;
    EXPECT_EQ(queued().size(), kLogLimitLines + 7);

    // The next window first counts what the last one left out.
    clock.advance(kLogLimitMs);
    feed(response("<Mute></Mute>\n"));
    text = log.text();
    EXPECT_NE(text.find("5 more lines like the next one were left out\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "Received Mute request from IP-Phone"), kLogLimitLines + 1) << text;
}

TEST_F(IncomingTest, RawHidCommandQueuesTheLowBytesAndWakesTheEndpoint)
{
    feed(response("<HidCommand>byte1=300;byte2=1;</HidCommand>\n"));
    const std::vector<hid_request> events = queued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, HID_REQ_RAW);
    EXPECT_EQ(events[0].value, 2);
    EXPECT_EQ(events[0].flag, 1u);
    EXPECT_EQ(events[0].data[0], 44);
    EXPECT_EQ(events[0].data[1], 1);
    EXPECT_TRUE(g_intr_req_event.is_set());
    EXPECT_NE(log_.text().find("Adding Raw HID bytes 300 1"), std::string::npos);

    g_intr_req_event.reset();
    for (const char* text : {"byte1=7;", "byte1=;byte2=3;", "bytes=1;byte2=2;", "byte1=1;byte2=2"}) {
        SCOPED_TRACE(text);
        reset_values();
        feed(response(std::string("<HidCommand>") + text + "</HidCommand>\n"));
        if (std::string(text) == "byte1=1;byte2=2") {
            EXPECT_EQ(queued().size(), 1u);  // the final ';' is not needed
            continue;
        }
        EXPECT_TRUE(queued().empty());
        EXPECT_NE(log_.text().find(std::string("Could not parse HID command \"") + text + "\""), std::string::npos);
    }
    reset_values();
    feed(response("<HidCommand>byte1=1;byte2=2;\n"));  // no end tag
    EXPECT_TRUE(queued().empty());
}

// An empty sign-in request: what follows depends on the session's state.
TEST_F(IncomingTest, EmptySignInFollowsTheSessionState)
{
    link_test::LinkStateGuard link;
    link_test::PlainPhone phone;
    const std::string sign_in = response("<SignIn></SignIn>\n");
    const std::string answer = "<SignIn>Enumerating</SignIn>";

    for (const uint32_t state : {ENUMERATING, ENUMERATING_COMPLETED}) {
        soft_device_state = state;
        feed(sign_in);
        char buf[1024] = {};
        const ssize_t n = recv(phone.fd(), buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0) << "state " << state;
        EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find(answer), std::string::npos);
        EXPECT_TRUE(queued().empty());
    }
    for (const uint32_t state : {PAIRED, DUVO_MODE}) {
        reset_values();
        soft_device_state = state;
        feed(sign_in);
        ASSERT_EQ(queued_types(), std::vector<uint16_t>{HID_REQ_SIGNIN});
        EXPECT_EQ(queued()[0].flag, 1u);
    }
    reset_values();
    soft_device_state = CONNECTING;
    LogCapture log(DUVO_DBG_DUMP);
    feed(kDecl + "<response>\n<SignIn>\n</SignIn>\n</response>\n");
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(log.text().find("Recv Sign in request from IP-Phone"), std::string::npos);
    EXPECT_NE(log.text().find("LC not signed in"), std::string::npos);
    char buf[64];
    EXPECT_LT(recv(phone.fd(), buf, sizeof buf, MSG_DONTWAIT), 0);  // nothing sent
}

TEST_F(IncomingTest, FailedSignInAnswerIsLogged)
{
    link_test::LinkStateGuard link;  // no link: the response cannot be written
    g_conn_mode = CONN_MODE_PLAIN_TCP;
    soft_device_state = ENUMERATING;
    feed(response("<SignIn></SignIn>\n"));
    EXPECT_NE(log_.text().find("Failed to send response to IPP"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Dispatch: status, tray and session.

TEST_F(IncomingTest, StatusSetsTheStateAndTheTray)
{
    struct Case {
        const char* status;
        uint32_t state_before;
        uint32_t notify;
        uint32_t state_after;
        uint32_t icon;
        const char* tip;
        const char* balloon;
    };
    const Case cases[] = {
        {"Paired", DUVO_MODE, 1, PAIRED, IDI_TRAY_PAIRED, "Pellucor - Paired", "Deactivated"},
        {"Paired", ENUMERATING_COMPLETED, 1, PAIRED, IDI_TRAY_PAIRED, "Pellucor - Paired", ""},
        {"Paired", DUVO_MODE, 0, PAIRED, IDI_TRAY_PAIRED, "Pellucor - Paired", "kept"},
        {"Duvo", PAIRED, 1, DUVO_MODE, IDI_TRAY_DUVO_MODE, "Kalvex Virtual USB - V_USB Mode", "Activated"},
        {"Duvo", CONNECTING, 0, DUVO_MODE, IDI_TRAY_DUVO_MODE, "Kalvex Virtual USB - V_USB Mode", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " notify " + std::to_string(c.notify));
        reset_values();
        ui::tray_edit([](ui::TrayRecord& r) { r.balloon_text = "kept"; });
        soft_device_state = c.state_before;
        test_support::change_config([&](machine_config& m) { m.notify_msg_en = c.notify; });
        std::strcpy(g_link_state.gruu, "sip:old");
        g_link_state.gruu_valid = 1;
        const size_t events = ui_.tray_events().size();
        feed(response(std::string("<Status>") + c.status + "</Status>\n"));

        EXPECT_EQ(soft_device_state.load(), c.state_after);
        ASSERT_EQ(ui_.tray_events().size(), events + 1);
        const ui::TrayRecord r = ui_.tray_events().back().record;
        EXPECT_EQ(r.icon, c.icon);
        EXPECT_EQ(r.tip, c.tip);
        EXPECT_EQ(r.balloon_text, c.balloon);
        // "Paired" invalidates the GRUU; "Duvo" keeps it.
        const bool paired = c.state_after == PAIRED;
        EXPECT_EQ(g_link_state.gruu_valid.load(), paired ? 0u : 1u);
        EXPECT_EQ(std::string(g_link_state.gruu), paired ? "" : "sip:old");
    }
}

TEST_F(IncomingTest, UnpairedEndsTheSessionAndUnknownStatusIsAnError)
{
    soft_device_state = PAIRED;
    const size_t events = ui_.tray_events().size();
    feed(request("<Status>UnPaired</Status>\n"));
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(PAIRED));  // left to the teardown

    g_link_state.terminate_connection = 0;
    feed(request("<Status>Sleeping</Status>\n"));
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
    EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(PAIRED));
    EXPECT_EQ(ui_.tray_events().size(), events);
    EXPECT_NE(log_.text().find("ERR: (") , std::string::npos);
    EXPECT_NE(log_.text().find("Unknown Status received from Phone"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Dispatch: media flags.

TEST_F(IncomingTest, StreamAnswersAndPauseSetTheMediaFlags)
{
    struct Case {
        std::string body;
        uint32_t spk_active;
        uint32_t acked_before, mic_before, talkspurt_before;
        uint32_t acked, mic, talkspurt;
        const char* line;
    };
    const std::vector<Case> cases = {
        // The first acceptance opens a talk spurt; one repeated while streaming does not.
        {"<PBstart>\n<PBDone/>\n</PBstart>", 1, 0, 0, 0, 1, 0, 1, "Received <PBDone>"},
        {"<PBstart>\n<PBDone/>\n</PBstart>", 1, 1, 0, 0, 1, 0, 0, "Received <PBDone>"},
        {"<PBstart>\n<PBDone/>\n</PBstart>", 0, 0, 0, 0, 0, 0, 0, "Ignoring received <PBDone>"},
        {"<PBstart>\n<PBFail/>\n</PBstart>", 1, 1, 0, 0, 0, 0, 0, "MRQ is failed to create media session for playback"},
        {"<PBstart>\n</PBstart>", 1, 1, 0, 0, 1, 0, 0, "Received response to PBstart req from IP-Phone"},
        {"<MICstart>\n<MICDone/>\n</MICstart>", 0, 0, 0, 0, 0, 1, 0, "Received <MICDone>"},
        {"<MICstart>\n<MICFail/>\n</MICstart>", 0, 0, 1, 0, 0, 0, 0, "MRQ is failed to create media session for MIC data"},
        {"<Pause></Pause>", 0, 1, 1, 0, 0, 1, 0, "Received Pause request from IP-Phone"},
        {"<Resume></Resume>", 0, 0, 0, 0, 1, 0, 1, "Received Resume request from IP-Phone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " spk " + std::to_string(c.spk_active));
        reset_values();
        LogCapture log(DUVO_DBG_DUMP);
        g_media_flags.spk_active = c.spk_active;
        g_media_flags.playback_acked = c.acked_before;
        g_media_flags.mic_ready = c.mic_before;
        g_media_flags.new_talkspurt = static_cast<uint16_t>(c.talkspurt_before);
        feed(response(c.body + "\n"));
        EXPECT_EQ(g_media_flags.playback_acked.load(), c.acked);
        EXPECT_EQ(g_media_flags.mic_ready.load(), c.mic);
        EXPECT_EQ(g_media_flags.new_talkspurt.load(), c.talkspurt);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
}

TEST_F(IncomingTest, SrtpEncryptionSwitch)
{
    const std::pair<const char*, uint32_t> cases[] = {{"TRUE", 1}, {"maybe", 1}, {"FALSE", 0}, {"", 0}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        feed(response(std::string("<SRTPEncryption>") + text + "</SRTPEncryption>\n"));
        EXPECT_EQ(g_media_flags.srtp_enabled.load(), expected);
    }
}

TEST_F(IncomingTest, PhoneKeyIsDecodedAndAChangeIsFlagged)
{
    const std::vector<uint8_t> key = key_bytes(1);
    feed(key_message(base64(key)));
    EXPECT_EQ(std::vector<uint8_t>(g_media_flags.srtp_rx_key, g_media_flags.srtp_rx_key + SRTP_MASTER_LEN), key);
    EXPECT_TRUE(std::all_of(std::begin(g_media_flags.srtp_rx_key) + SRTP_MASTER_LEN, std::end(g_media_flags.srtp_rx_key),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g_media_flags.rx_key_changed.load(), 1u);
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 1u);
    EXPECT_NE(log_.text().find("TX SRTP Key change is detected"), std::string::npos);

    // The same key again: the receive side keeps its session.
    g_media_flags.rx_key_changed = 0;
    g_media_flags.srtp_key_present = 0;
    feed(key_message(base64(key)));
    EXPECT_EQ(g_media_flags.rx_key_changed.load(), 0u);
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 1u);
    EXPECT_NE(log_.text().find("TX SRTP Key is not changed. Using the old SRTP session"), std::string::npos);

    // A different key replaces it whole.
    const std::vector<uint8_t> next = key_bytes(2);
    feed(key_message(base64(next)));
    EXPECT_EQ(std::vector<uint8_t>(g_media_flags.srtp_rx_key, g_media_flags.srtp_rx_key + SRTP_MASTER_LEN), next);
    EXPECT_EQ(g_media_flags.rx_key_changed.load(), 1u);
}

// The phone sends its key again while the receive thread builds its session from it: the session
// always gets the whole key, so every packet that follows unprotects.
TEST_F(IncomingTest, KeySentAgainDuringTheReceiveSideCopyLeavesItWhole)
{
    LogCapture quiet(DUVO_DBG_ERR);
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    duvo_srtp_fill_rx_policy();
    constexpr uint32_t kSsrc = 0x4d2;
    uint16_t seq = 0;
    int failed_rounds = 0;
    for (int round = 0; round < 1000; ++round) {
        const std::vector<uint8_t> key = key_bytes(static_cast<uint8_t>(round));
        const std::string message = key_message(base64(key));
        feed(message);
        ASSERT_EQ(g_media_flags.rx_key_changed.load(), 1u);

        // The phone's side: its own session with the same key.
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = ssrc_specific;
        policy.ssrc.value = kSsrc;
        std::vector<uint8_t> master = key;
        policy.key = master.data();
        policy.window_size = 128;
        srtp_t phone = nullptr;
        ASSERT_EQ(srtp_create(&phone, &policy), srtp_err_status_ok);

        std::atomic<bool> stop{false};
        std::atomic<int> resent{0};
        std::thread resender([&] {
            phone_message_cutter cutter;
            phone_cutter_reset(cutter);
            while (!stop.load()) {
                process_phone_read(cutter, std::span<const char>(message.data(), message.size()));
                ++resent;
            }
        });
        while (resent.load() == 0)
            std::this_thread::yield();
        bool round_ok = true;
        for (int packet = 0; packet < 3; ++packet) {
            std::vector<uint8_t> d(12 + 160 + SRTP_MAX_TRAILER_LEN, 0x55);
            d[0] = 0x80;
            d[1] = 9;
            d[2] = static_cast<uint8_t>(++seq >> 8);
            d[3] = static_cast<uint8_t>(seq);
            d[8] = 0;
            d[9] = 0;
            d[10] = kSsrc >> 8;
            d[11] = kSsrc & 0xff;
            int len = 12 + 160;
            ASSERT_EQ(srtp_protect(phone, d.data(), &len), srtp_err_status_ok);
            round_ok = srtp_to_rtp(d, len) == 12 + 160 && round_ok;
        }
        stop = true;
        resender.join();
        srtp_dealloc(phone);
        if (!round_ok)
            ++failed_rounds;
    }
    duvo_srtp_rx_shutdown();
    srtp_shutdown();
    EXPECT_EQ(failed_rounds, 0);
}

TEST_F(IncomingTest, PhoneKeyEdgeCases)
{
    // Without "inline:" nothing changes.
    g_media_flags.srtp_rx_key[0] = 0x5A;
    feed(response("<IppSrtpKey>AES_CM_128_HMAC_SHA1_80 " + base64(key_bytes(3)) + "</IppSrtpKey>\n"));
    EXPECT_EQ(g_media_flags.srtp_rx_key[0], 0x5A);
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 0u);
    EXPECT_EQ(g_media_flags.rx_key_changed.load(), 0u);
    EXPECT_NE(log_.text().find("TX SRTP Key is not valid"), std::string::npos);

    // A short key text with padding: the standard decoding of what is there, nothing beyond it.
    feed(response("<IppSrtpKey>inline:" + base64({0xDE, 0xAD, 0xBE, 0xEF}) + "</IppSrtpKey>\n"));
    EXPECT_EQ(std::vector<uint8_t>(g_media_flags.srtp_rx_key, g_media_flags.srtp_rx_key + 6),
              (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0, 0}));
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 1u);

    // Only 40 characters are read, even when more Base64 follows.
    const std::vector<uint8_t> key = key_bytes(4);
    feed(key_message(base64(key) + base64(key_bytes(5))));
    EXPECT_EQ(std::vector<uint8_t>(g_media_flags.srtp_rx_key, g_media_flags.srtp_rx_key + SRTP_MASTER_LEN), key);
    EXPECT_EQ(g_media_flags.srtp_rx_key[SRTP_MASTER_LEN], 0);
}

// ---------------------------------------------------------------------------------------------
// Dispatch: values kept for other parts.

TEST_F(IncomingTest, GruuLineIsTakenUpTo1023Characters)
{
    const std::string line1023(1023, 'g');
    feed(response("<Gruu>\n" + line1023 + "\n</Gruu>\n"));
    EXPECT_EQ(std::string(g_link_state.gruu), line1023);
    EXPECT_EQ(g_link_state.gruu_valid.load(), 1u);

    std::memset(g_link_state.gruu, 0, sizeof g_link_state.gruu);
    g_link_state.gruu_valid = 0;
    feed(response("<Gruu>\n" + std::string(1024, 'h') + "\n</Gruu>\n"));
    EXPECT_EQ(std::string(g_link_state.gruu), "");
    EXPECT_EQ(g_link_state.gruu_valid.load(), 0u);

    feed(response("<Gruu>\n</Gruu>\n"));
    EXPECT_EQ(g_link_state.gruu_valid.load(), 0u);

    // The rest of the line after the tag (one line feed after it skipped), whatever it holds.
    struct Case {
        std::string body, gruu;
    };
    const Case cases[] = {
        {"<Gruu>sip:pc@example.net;gr=urn:uuid:1</Gruu>\n", "sip:pc@example.net;gr=urn:uuid:1</Gruu>"},
        {"<Gruu>\nsip:a@b;gr=1\r\n</Gruu>\n", "sip:a@b;gr=1\r"},
        {"<Gruu>\n\n</Gruu>\n", ""},
    };
    for (const Case& c : cases) {
        std::memset(g_link_state.gruu, 'x', sizeof g_link_state.gruu);
        g_link_state.gruu_valid = 0;
        feed(response(c.body));
        EXPECT_EQ(std::string(g_link_state.gruu), c.gruu) << c.body;
        EXPECT_EQ(g_link_state.gruu_valid.load(), 1u) << c.body;
    }
    EXPECT_NE(log_.text().find("Received Gruu:sip:pc@example.net;gr=urn:uuid:1</Gruu>"), std::string::npos);
}

TEST_F(IncomingTest, SignInStateIsKept)
{
    feed(response("<SignInState>7</SignInState>\n"));
    EXPECT_EQ(g_phone_sign_in_state.load(), 7);
    EXPECT_NE(log_.text().find("Received phone signin state 7"), std::string::npos);

    feed(response("<SignInState>-2</SignInState>\n"));
    EXPECT_EQ(g_phone_sign_in_state.load(), -2);

    // Too long, or its end tag not followed by a line feed: no effect.
    feed(response("<SignInState>" + std::string(20, '1') + "</SignInState>\n"));
    EXPECT_EQ(g_phone_sign_in_state.load(), -2);
    feed(response("<SignInState>9</SignInState></response>\n"));
    EXPECT_EQ(g_phone_sign_in_state.load(), -2);
}

TEST_F(IncomingTest, WebServerSettingsAreRead)
{
    feed(response("<WebServerConfig>\n<httpd.enabled>1</httpd.enabled>\n<httpd.cfg.enabled>0</httpd.cfg.enabled>\n"
                  "<httpd.cfg.secured>1</httpd.cfg.secured>\n</WebServerConfig>\n"));
    EXPECT_EQ(g_phone_web_server.load(), 1u);
    EXPECT_EQ(g_phone_web_config_mode.load(), 0u);
    EXPECT_EQ(g_phone_web_secured.load(), 1u);
    EXPECT_EQ(g_web_ui_available.load(), 1u);
    EXPECT_NE(log_.text().find("WebServer settings: 1 0 1"), std::string::npos);

    // A missing tag keeps its value; a non-digit reads as 0.
    feed(response("<WebServerConfig>\n<httpd.enabled>yes</httpd.enabled>\n<httpd.cfg.enabled>7</httpd.cfg.enabled>\n"
                  "</WebServerConfig>\n"));
    EXPECT_EQ(g_phone_web_server.load(), 0u);
    EXPECT_EQ(g_phone_web_config_mode.load(), 7u);
    EXPECT_EQ(g_phone_web_secured.load(), 1u);
}

TEST_F(IncomingTest, DscpValueChoosesTheTrafficType)
{
    const std::pair<int32_t, int32_t> table[] = {{0, 0},   {1, 1},  {8, 1},  {9, 3},  {40, 3},   {41, 4},
                                                 {46, 4},  {56, 4}, {57, 3}, {-1, 3}, {9999, 3}};
    for (const auto& [dscp, type] : table)
        EXPECT_EQ(qos_traffic_type_for_dscp(dscp), type) << dscp;
}

TEST_F(IncomingTest, DscpValueMarksTheMediaSocket)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    g_media_link.socket = fd;

    feed(response("<QoSDSCPValue>46</QoSDSCPValue>\n"));
    std::string log = log_.text();
    EXPECT_NE(log.find("Set to traffic type 4"), std::string::npos) << log;
    EXPECT_NE(log.find("Set DSCP value to 46 (0x2E) is succesfull"), std::string::npos) << log;
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_NE(tos, 0);

    // Its end tag not followed by a line feed, or too long: nothing at all.
    LogCapture quiet(DUVO_DBG_DUMP);
    feed(response("<QoSDSCPValue>0</QoSDSCPValue></response>\n"));
    feed(response("<QoSDSCPValue>" + std::string(10, '1') + "</QoSDSCPValue>\n"));
    EXPECT_EQ(quiet.text().find("DSCP"), std::string::npos) << quiet.text();

    media_qos_release();
    g_media_link.socket = -1;
    close(fd);

    // Without a media socket the marking fails and says so.
    LogCapture failed(DUVO_DBG_DUMP);
    feed(response("<QoSDSCPValue>10</QoSDSCPValue>\n"));
    EXPECT_NE(failed.text().find("Set DSCP value to 10 (0xA) is Failed"), std::string::npos) << failed.text();

    // The Audio Re-route mode has no media socket of its own: nothing to mark, and no error.
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    LogCapture rerouted(DUVO_DBG_DUMP);
    feed(response("<QoSDSCPValue>46</QoSDSCPValue>\n"));
    EXPECT_NE(rerouted.text().find("DSCP value 46 (0x2E) not set: the Audio Re-route mode has no media socket"),
              std::string::npos)
        << rerouted.text();
    EXPECT_EQ(rerouted.text().find("ERR: "), std::string::npos) << rerouted.text();
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
}

TEST_F(IncomingTest, UnknownElementIsLoggedWithItsLength)
{
    const std::string message = response("<Weather>sunny</Weather>\n");
    feed(message);
    const std::string log = log_.text();
    EXPECT_NE(log.find("Unknown XML request from the IP-Phone len " + std::to_string(message.size())), std::string::npos);
    EXPECT_NE(log.find("<Weather>sunny</Weather>"), std::string::npos);
    EXPECT_TRUE(queued().empty());
}

}  // namespace
