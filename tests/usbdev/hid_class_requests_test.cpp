/*
 * Checks how the device answers HID class requests and descriptor reads on its HID interface, and
 * what a read of the report descriptor sets off elsewhere in the program. A test builds a USB/IP
 * header, hands it to the handler through run(), then looks at the captured reply, the bodies that
 * reached the phone, the messages posted to the main window, the tray and the log. The last test
 * goes through the request routing instead. Session state, pairing mode and window handles are
 * globals, so the fixture sets them before each test. sent() and posted() consume what they
 * return, while dev_.replies grows until a test clears it.
 */
#include "usbdev/hid_class_requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/phone_notice_sender.h"
#include "common/config_block.h"
#include "common/link_state.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "link/link_test_support.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "shell/ui_notice_sink.h"
#include "shell/window_refs.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_identity.h"
#include "usbdev/reply_capture.h"
#include "usbdev/routing.h"
#include "usbdev/sent_requests.h"
#include "usbdev/standard_requests.h"
#include "support/machine_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bodies = std::vector<std::string>;
namespace ui = platform::ui;

// Default wIndex of the requests below; the same kind of request sent to interface 2 gets no
// answer.
constexpr uint16_t HID_INTERFACE = 3;

// The bodies the phone receives when enumeration ends, in this order. They are compared whole, so
// the trailing newline counts.
const std::string kEnumerated = "<Notify>Enumerating Completed</Notify>\n";
const std::string kWebConfig = "<WebServerConfig></WebServerConfig>\n";
const std::string kDscp = "<QoSDSCPValue></QoSDSCPValue>\n";

// A class request to an interface: bmRequestType is 0xA1 when the device sends data and 0x21 when
// the host does. The direction passed last has to agree with it.
usbip_header hid_request(uint8_t request, uint16_t value, uint16_t length, bool in, uint16_t index = HID_INTERFACE)
{
    return usbtest::control_request(0x90, in ? 0xA1 : 0x21, request, value, index, length, in ? 1 : 0);
}

// A standard read addressed to the interface (0x81), not to the device. The descriptor type goes
// in the high byte of wValue, so type 0x24 becomes 0x2400 with index 0.
usbip_header descriptor_request(uint8_t type, uint16_t length = 9)
{
    return usbtest::control_request(0x91, 0x81, USB_REQ_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8), HID_INTERFACE,
                                    length, 1);
}

usbip_header report_descriptor_request(uint16_t length) { return descriptor_request(HID_DT_REPORT, length); }

// The body expected at the phone for one indicator; id 4 with value 1 stands for mute switched on.
std::string set_report_body(int id, int value)
{
    return "<HidSetReport id=\"" + std::to_string(id) + "\" value=\"" + std::to_string(value) +
           "\">\n</HidSetReport>\n";
}

// Ignores every message, so the windows made with it serve only as handles and as targets for
// posted messages.
intptr_t quiet_proc(ui::Window, uint32_t, uintptr_t, intptr_t) { return 0; }

// A plain link to a phone on loopback, the recording user interface with the main window on this
// thread, and the session in the middle of its enumeration.
class HidClassRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_phone_notice_sender();
        main_ = ui::create_window(quiet_proc, "main");
        g_main_hwnd = main_;
        install_ui_notices();
        // Starts from a blank tray record, so an icon or text found later was put there by the
        // code under test.
        ui::tray_apply(ui::TrayOp::add, [](ui::TrayRecord& r) {
            r.icon = 0;
            r.tip.clear();
            r.balloon_text.clear();
        });
        soft_device_state = ENUMERATING;
        // Notifications on, automatic pairing and a valid GRUU are the baseline: the balloon is
        // shown, the DSCP value is asked for and no dialog is closed. Tests change just the
        // setting they are about.
        test_support::change_config([&](machine_config& m) { m.notify_msg_en = 1; });
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_link_state.gruu_valid = 1;
    }
    void TearDown() override
    {
        // These globals outlive the fixture, so the handles are emptied before the window behind
        // them is destroyed.
        g_main_hwnd = ui::Window{};
        g_pair_dialog_hwnd = ui::Window{};
        ui::destroy_window(main_);
        soft_device_state = NOT_INITIALIZED;
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_link_state.gruu_valid = 0;
        // Undoes install_hid_class_requests(), so handlers installed by one test do not stay for
        // the next.
        g_class_request_handlers = {};
    }

    void run(const usbip_header& h, Bytes data = {})
    {
        // The setup packet is decoded from the same header that is passed on, so the two cannot
        // disagree.
        process_hid_class_specific_requests(dev_, usb_setup_of(h), h, data);
    }
    // Drains the socket, so each call returns only the bodies that arrived since the previous one.
    Bodies sent() { return usbtest::request_bodies(usbtest::drain_socket(phone_.fd())); }

    // Tells two outcomes apart: nullopt means nothing was written, empty Bytes means a completion
    // with a header and no data. Loops must clear dev_.replies before each case, or the count
    // check fails.
    std::optional<Bytes> only_reply(const usbip_header& h)
    {
        EXPECT_LE(dev_.replies.size(), 1u);
        if (dev_.replies.empty())
            return std::nullopt;
        const Bytes& r = dev_.replies.back();
        const usbip_header rh = usbtest::ReplyCapture::header_of(r);
        EXPECT_EQ(rh.command, RET_SUBMIT);
        EXPECT_EQ(rh.seqnum, h.seqnum);
        EXPECT_EQ(rh.transfer_buffer_length, r.size() - USBIP_HEADER_SIZE);
        return Bytes(r.begin() + USBIP_HEADER_SIZE, r.end());
    }

    // Messages posted to the main window since the last call.
    std::vector<uint32_t> posted()
    {
        std::vector<uint32_t> ids;
        ui::Message m;
        while (ui::peek_message(m))
            ids.push_back(m.id);
        return ids;
    }

    // Members are destroyed in reverse order, so the guard outlasts the phone. ui_ exists before
    // SetUp creates a window and is still there when TearDown destroys it.
    link_test::LinkStateGuard link_guard_;
    link_test::PlainPhone phone_;
    usbtest::ReplyCapture dev_;
    ui::FakeUi ui_;
    ui::Window main_;
};

// The report id decides the answer: 0x11 is asked for as a feature and 0x12 as an input report,
// and both are served. wLength only shortens, so asking for 64 bytes brings the report without
// padding.
TEST_F(HidClassRequests, IdentityReportsAnswerFiveBytesOthersNothing)
{
    struct Case {
        const char* name;
        uint16_t value;  // report type << 8 | report id
        uint16_t length;
        std::optional<Bytes> answer;
    };
    const Case cases[] = {
        {"0x11 as feature", 0x0311, 5, Bytes(HID_IDENTITY_REPORT_11.begin(), HID_IDENTITY_REPORT_11.end())},
        {"0x12 as input", 0x0112, 64, Bytes(HID_IDENTITY_REPORT_12.begin(), HID_IDENTITY_REPORT_12.end())},
        {"0x11 cut to wLength", 0x0311, 3, Bytes(HID_IDENTITY_REPORT_11.begin(), HID_IDENTITY_REPORT_11.begin() + 3)},
        {"id 1", 0x0101, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.replies.clear();
        usbtest::LogCapture log(DUVO_DBG_ERR);
        const usbip_header h = hid_request(USB_HID_REQ_GET_REPORT, c.value, c.length, true);
        run(h);
        EXPECT_EQ(only_reply(h), c.answer);
        EXPECT_EQ(log.count("HID: Unhandled Get Report 1"), c.answer ? 0u : 1u);
    }
    EXPECT_EQ(sent(), Bodies{});
}

TEST_F(HidClassRequests, ReportDescriptorIsCutToWhatTheHostAsked)
{
    const Bytes whole(hid_report_descriptor().begin(), hid_report_descriptor().end());
    // Pins the size the table relies on: 255 asks for more than there is, 104 for exactly all of
    // it and 64 for a part.
    ASSERT_EQ(whole.size(), 104u);
    struct Case {
        uint16_t length;
        uint32_t buffer;
        size_t expected;
    };
    // The reply is the smallest of wLength, transfer buffer and descriptor size: 255 and 255 give
    // 104, while 255 with a buffer of 40 gives 40.
    for (const Case c : {Case{255, 255, 104}, Case{104, 104, 104}, Case{64, 64, 64}, Case{255, 40, 40}}) {
        SCOPED_TRACE(c.length);
        dev_.replies.clear();
        usbip_header h = report_descriptor_request(c.length);
        h.transfer_buffer_length = c.buffer;
        run(h);
        EXPECT_EQ(only_reply(h), Bytes(whole.begin(), whole.begin() + static_cast<long>(c.expected)));
    }
}

TEST_F(HidClassRequests, FullDumpLevelAddsTheWrittenPacket)
{
    // The byte dump belongs to DUVO_DBG_FULL exactly; one level higher keeps the heading line but
    // drops the bytes.
    for (const uint32_t level : {uint32_t{DUVO_DBG_FULL}, uint32_t{DUVO_DBG_FULL + 1}}) {
        SCOPED_TRACE(level);
        dev_.replies.clear();
        usbtest::LogCapture log(level);
        // Two descriptor bytes keep the dump short: 48 header bytes and 2 of data, each printed as
        // five characters such as "0x05 ".
        run(report_descriptor_request(2));
        ASSERT_EQ(dev_.replies.size(), 1u);
        std::string bytes;
        char one[8];
        for (const uint8_t b : dev_.replies[0]) {
            std::snprintf(one, sizeof one, "0x%02x ", b);
            bytes += one;
        }
        EXPECT_EQ(log.count("DUMP O/P USB_REQ_GET_DESCRIPTOR : "), 1u);
        EXPECT_EQ(log.count(bytes + "\n"), level == DUVO_DBG_FULL ? 1u : 0u);
    }
}

TEST_F(HidClassRequests, ReportDescriptorEndsTheEnumeration)
{
    usbtest::LogCapture log(DUVO_DBG_WRN);
    run(report_descriptor_request(255));
    EXPECT_EQ(soft_device_state.load(), ENUMERATING_COMPLETED);
    EXPECT_EQ(sent(), (Bodies{kEnumerated, kWebConfig, kDscp}));
    // The first event is the add from SetUp; the last one carries the record as enumeration left
    // it.
    const std::vector<ui::FakeUi::TrayEvent> tray = ui_.tray_events();
    ASSERT_FALSE(tray.empty());
    EXPECT_EQ(tray.back().op, ui::TrayOp::modify);
    EXPECT_EQ(tray.back().record.icon, IDI_TRAY_PAIRED);
    EXPECT_EQ(tray.back().record.tip, "Pellucor - Paired");
    EXPECT_EQ(tray.back().record.balloon_text, "Paired");
    EXPECT_EQ(log.count("soft_device_state ENUMERATING_COMPLETED"), 1u);
    EXPECT_EQ(log.count("Seeking DSCP value from the phone"), 1u);
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
}

TEST_F(HidClassRequests, WithoutNotificationsOrGruuTheBalloonAndDscpAreLeftOut)
{
    test_support::change_config([&](machine_config& m) { m.notify_msg_en = 0; });
    g_link_state.gruu_valid = 0;
    // Old text is planted so that a balloon left alone can be told from one that was cleared; the
    // icon and tip must change all the same.
    ui::tray_edit([](ui::TrayRecord& r) { r.balloon_text = "Earlier"; });
    run(report_descriptor_request(255));
    EXPECT_EQ(sent(), (Bodies{kEnumerated, kWebConfig}));
    const ui::TrayRecord r = ui_.tray_events().back().record;
    EXPECT_EQ(r.icon, IDI_TRAY_PAIRED);
    EXPECT_EQ(r.tip, "Pellucor - Paired");
    EXPECT_EQ(r.balloon_text, "Earlier");
}

// Closing takes both the manual mode and an open dialog; with either one missing nothing is
// posted.
TEST_F(HidClassRequests, OpenPairDialogIsClosedOnlyInTheManualMode)
{
    const ui::Window dialog = ui::create_window(quiet_proc, "pair");
    struct Case {
        const char* name;
        uint32_t mode;
        bool dialog_open;
        bool posted;
    };
    const Case cases[] = {
        {"manual, dialog open", PAIR_MODE_MANUAL, true, true},
        {"automatic, dialog open", PAIR_MODE_AUTO, true, false},
        {"manual, no dialog", PAIR_MODE_MANUAL, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pairing_choices().mode = c.mode;
        g_pair_dialog_hwnd = c.dialog_open ? dialog : ui::Window{};
        run(report_descriptor_request(255));
        // posted() empties the queue, so the close message of the first case cannot be counted in
        // the next.
        EXPECT_EQ(posted(), c.posted ? std::vector<uint32_t>{IDM_CLOSE_PAIR_DLG} : std::vector<uint32_t>{});
    }
    ui::destroy_window(dialog);
}

TEST_F(HidClassRequests, EnumerationEndsAgainFromPairedAndAfterAFailedWrite)
{
    soft_device_state = PAIRED;
    run(report_descriptor_request(255));
    EXPECT_EQ(soft_device_state.load(), ENUMERATING_COMPLETED);
    // Besides checking the first body, this drains the others, so the comparison at the end sees
    // only the second round.
    EXPECT_EQ(sent().front(), kEnumerated);

    usbtest::LogCapture log(DUVO_DBG_ERR);
    soft_device_state = DUVO_MODE;
    // The write of the descriptor now fails. That is logged, yet the state still advances and the
    // phone still gets its three bodies.
    dev_.fail_with = 31;
    run(report_descriptor_request(255));
    EXPECT_EQ(log.count("process_hid_class_specific_requests"), 1u);
    EXPECT_EQ(log.count("Write dev failed"), 1u);
    EXPECT_EQ(soft_device_state.load(), ENUMERATING_COMPLETED);
    EXPECT_EQ(sent(), (Bodies{kEnumerated, kWebConfig, kDscp}));
}

// wValue is 0x0200 plus the report id, and the data repeats that id before the value. For mute,
// 0x0204 with bytes 04 01 is passed on as id 4, value 1; bytes 03 01 do not match and stay here.
TEST_F(HidClassRequests, SetReportPassesMatchingIndicatorsOnAndAlwaysCompletes)
{
    struct Case {
        const char* name;
        uint8_t id;
        Bytes data;
        std::optional<std::string> body;
        const char* log;
    };
    const Case cases[] = {
        {"mute on", 4, {0x04, 0x01}, set_report_body(4, 1), "HID SetReport: ID:4 Mute set to 1"},
        {"ring off", 3, {0x03, 0x00}, set_report_body(3, 0), "HID SetReport: ID:3 Ring set to 0"},
        {"hold on", 6, {0x06, 0x01}, set_report_body(6, 1), "HID SetReport: ID:6 Hold set to 1"},
        {"id mismatch", 4, {0x03, 0x01}, std::nullopt, "HID SetReport: ID:4 Mute length:2 data:3 do not match"},
        {"one byte", 5, {0x05}, std::nullopt, "HID SetReport: ID:5 Off-Hook length:1 data:5 do not match"},
        {"unknown id", 7, {0x07, 0x01}, std::nullopt, "HID SetReport: ID:7 length:2 is not recognized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.replies.clear();
        usbtest::LogCapture log(DUVO_DBG_DBG);
        const usbip_header h = hid_request(USB_HID_REQ_SET_REPORT, static_cast<uint16_t>(0x0200 | c.id),
                                           static_cast<uint16_t>(c.data.size()), false);
        run(h, c.data);
        // Refused reports are completed too, with a header and no data, so the host is not left
        // waiting.
        EXPECT_EQ(only_reply(h), Bytes{});
        EXPECT_EQ(sent(), c.body ? Bodies{*c.body} : Bodies{});
        EXPECT_EQ(log.count(c.log), 1u);
        EXPECT_EQ(log.count("process_hid_class_ReqSetReport_corra"), c.body ? 0u : 1u);
    }
}

// No case here carries reply data: GET_IDLE asks for one byte and still gets an empty completion.
// The descriptor reads and the request to interface 2 get no reply at all.
TEST_F(HidClassRequests, OtherRequestsGetTheirFixedAnswers)
{
    struct Case {
        const char* name;
        usbip_header request;
        bool replied;
        size_t error_lines;
    };
    const Case cases[] = {
        {"SET_IDLE", hid_request(USB_HID_REQ_SET_IDLE, 0, 0, false), true, 0},
        {"GET_IDLE", hid_request(USB_HID_REQ_GET_IDLE, 0, 1, true), true, 2},
        {"SET_PROTOCOL", hid_request(USB_HID_REQ_SET_PROTOCOL, 1, 0, false), true, 2},
        {"HID descriptor", descriptor_request(HID_DT_HID), false, 0},
        {"physical descriptor", descriptor_request(HID_DT_PHYSICAL), false, 0},
        {"other descriptor", descriptor_request(0x24), false, 1},
        {"other interface", hid_request(USB_HID_REQ_SET_IDLE, 0, 0, false, 2), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.replies.clear();
        usbtest::LogCapture log(DUVO_DBG_ERR);
        run(c.request);
        EXPECT_EQ(only_reply(c.request), c.replied ? std::optional<Bytes>(Bytes{}) : std::nullopt);
        EXPECT_EQ(log.count("ERR:"), c.error_lines);
    }
    // Reading these descriptors does not end the enumeration, unlike reading the report
    // descriptor.
    EXPECT_EQ(soft_device_state.load(), ENUMERATING);
    EXPECT_EQ(sent(), Bodies{});
}

// Sends a whole packet through process_dev_data() to show that the two data bytes behind the
// header reach the handler once it is installed. 0x0205 is report id 5, off-hook.
TEST_F(HidClassRequests, RoutedSetReportCarriesItsData)
{
    install_hid_class_requests();
    const usbip_header h = hid_request(USB_HID_REQ_SET_REPORT, 0x0205, 2, false);
    ASSERT_EQ(process_dev_data(dev_, usbtest::request_packet(h, Bytes{0x05, 0x01})), 0);
    EXPECT_EQ(sent(), Bodies{set_report_body(5, 1)});
    EXPECT_EQ(only_reply(h), Bytes{});
}

}  // namespace
