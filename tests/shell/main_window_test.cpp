#include "shell/main_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/power_state.h"
#include "common/session_lock.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/link_test_support.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"
#include "shell/dialogs.h"
#include "usbdev/sent_requests.h"
#include "support/machine_config.h"

namespace {

namespace ui = platform::ui;

uintptr_t command(uint32_t id) { return ui::command_wparam(static_cast<uint16_t>(id), ui::kNotifyClicked); }

// The menu as text: "|" between items, "~" before a grayed item, "(...)" around an item without a
// command, "-" for a separator, "Name[...]" for a submenu.
std::string describe(const ui::Menu& menu)
{
    std::string out;
    for (const ui::MenuItem& item : menu.items) {
        if (!out.empty())
            out += "|";
        if (item.grayed)
            out += "~";
        switch (item.kind) {
        case ui::MenuItem::Kind::command:
            out += item.text;
            break;
        case ui::MenuItem::Kind::label:
            out += "(" + item.text + ")";
            break;
        case ui::MenuItem::Kind::separator:
            out += "-";
            break;
        case ui::MenuItem::Kind::submenu:
            out += item.text + "[" + describe(ui::Menu{item.items}) + "]";
            break;
        }
    }
    return out;
}

// Whether the phone's end of a loopback link has seen the PC's end shut down (end of stream).
bool phone_sees_end(int fd)
{
    char c;
    for (;;) {
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0;
    }
}

// The hidden main window on this thread with its tray icon, the recording user interface, the
// configuration at its defaults, a plain link to a phone on loopback and the log captured.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_config_defaults();
        log_.emplace(DUVO_DBG_DBG);
        main_ = ui::create_window(WndProc, "LMB");
        ASSERT_TRUE(main_);
        g_main_hwnd = main_;
        ASSERT_TRUE(InitNotifyIcon(main_));
        set_phone_address("10.1.2.3");
    }
    void TearDown() override
    {
        ui::Message m;
        while (ui::peek_message(m)) {
        }
        ui::destroy_window(main_);
        g_main_hwnd = ui::Window{};
        g_pair_dialog_hwnd = ui::Window{};
        soft_device_state = NOT_INITIALIZED;
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_app_running = 1;
        g_session_locked = 0;
        suspend_state = 0;
        g_unpair_requested = 0;
        g_pair_error = PAIR_ERR_NONE;
        g_web_ui_available = 0;
        g_phone_web_server = 0;
        g_phone_web_config_mode = 0;
        g_phone_web_secured = 0;
        close_instance_guard();
        set_phone_address("");
        log_.reset();
        set_config_defaults();
    }

    intptr_t send(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0) { return ui::send_message(main_, msg, wparam, lparam); }
    std::string log() { return log_->text(); }
    bool logged(const std::string& line) { return log().find(line) != std::string::npos; }
    // Messages posted to this thread and not yet taken, as (window message, command id).
    std::vector<std::pair<uint32_t, uint16_t>> posted()
    {
        std::vector<std::pair<uint32_t, uint16_t>> out;
        ui::Message m;
        while (ui::peek_message(m))
            out.emplace_back(m.id, ui::command_id(m.wparam));
        return out;
    }
    ui::TrayRecord last_tray() { return ui_.tray_events().back().record; }

    link_test::LinkStateGuard link_guard_;
    link_test::PlainPhone phone_;
    ui::FakeUi ui_;
    std::optional<link_test::LogCapture> log_;
    ui::Window main_;
};

TEST_F(MainWindow, TrayIconStartsNotPairedWithItsBalloonSettings)
{
    const auto events = ui_.tray_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, ui::TrayOp::add);
    EXPECT_TRUE(events[0].accepted);
    const ui::TrayRecord& r = events[0].record;
    EXPECT_EQ(r.window, main_);
    EXPECT_EQ(r.callback_message, IDM_TRAY_CALLBACK);
    EXPECT_EQ(r.icon, IDI_TRAY_NOT_PAIRED);
    EXPECT_EQ(r.tip, "Kalvex Virtual USB - Not Paired");
    EXPECT_EQ(r.balloon_text, "");
    EXPECT_EQ(r.balloon_title, "Kalvex Virtual USB");
    EXPECT_EQ(r.balloon_icon, IDI_TRAY_PAIRED);
    EXPECT_TRUE(r.balloon_large_icon);
    EXPECT_EQ(r.balloon_timeout_ms, 10000u);
    EXPECT_NE(g_taskbar_created_msg.load(), 0u);

    // With the icon switched off the record is still filled for the workers, but nothing is shown.
    test_support::change_config([&](machine_config& m) { m.notify_icon_en = 0; });
    ui::tray_edit([](ui::TrayRecord& rec) { rec = ui::TrayRecord{}; });
    EXPECT_TRUE(InitNotifyIcon(main_));
    EXPECT_EQ(ui_.tray_events().size(), 1u);
    EXPECT_EQ(ui::tray_record().tip, "Kalvex Virtual USB - Not Paired");
    EXPECT_EQ(ui::tray_record().callback_message, IDM_TRAY_CALLBACK);
}

TEST_F(MainWindow, MenuFollowsModeStateAndSettings)
{
    struct Case {
        uint32_t mode;
        uint32_t state;
        uint32_t web_ui;
        uint32_t show_exit;
        std::string menu;
    };
    const std::string status_paired = "Connection Status[(Paired)|-|~(10.1.2.3)]";
    const std::vector<Case> cases = {
        {PAIR_MODE_AUTO, NOT_INITIALIZED, 0, 1, "About Pellucor|-|Exit"},
        {PAIR_MODE_AUTO, WAITING_FOR_CONNECTION, 0, 1, "About Pellucor|-|Exit"},
        {PAIR_MODE_MANUAL, NOT_INITIALIZED, 0, 1, "About Pellucor|-|Exit"},
        {PAIR_MODE_MANUAL, UNPAIRED, 0, 1, "About Pellucor|Pair with Phone|-|Exit"},
        {PAIR_MODE_MANUAL, CONNECTING, 0, 1, "About Pellucor|Pair with Phone|-|Exit"},
        {PAIR_MODE_MANUAL, ENUMERATING, 0, 1, "About Pellucor|(Pairing...)|-|Exit"},
        {PAIR_MODE_AUTO, ENUMERATING, 0, 1, "About Pellucor|(Pairing...)|-|Exit"},
        {PAIR_MODE_AUTO, ENUMERATING_COMPLETED, 0, 1, "About Pellucor|~Launch Corra Web UI|" + status_paired + "|-|Exit"},
        {PAIR_MODE_AUTO, PAIRED, 1, 1, "About Pellucor|Launch Corra Web UI|" + status_paired + "|-|Exit"},
        {PAIR_MODE_MANUAL, PAIRED, 1, 1,
         "About Pellucor|Unpair with Phone|Launch Corra Web UI|" + status_paired + "|-|Exit"},
        {PAIR_MODE_KIOSK, DUVO_MODE, 0, 1,
         "About Pellucor|~Launch Corra Web UI|Connection Status[(Duvo Mode)|-|~(10.1.2.3)]|-|Exit"},
        {PAIR_MODE_MANUAL, UNPAIRED, 0, 0, "About Pellucor|Pair with Phone"},
    };
    for (const Case& c : cases) {
        pairing_choices().mode = c.mode;
        soft_device_state = c.state;
        g_web_ui_available = c.web_ui;
        test_support::change_config([&](machine_config& m) { m.show_exit = c.show_exit; });
        send(IDM_TRAY_CALLBACK, 0, ui::kMsgRightButtonDown);
        ASSERT_FALSE(ui_.menus().empty());
        EXPECT_EQ(describe(ui_.menus().back().menu), c.menu) << "mode " << c.mode << " state " << c.state;
    }
}

TEST_F(MainWindow, OnlyRightClickAndContextMenuKeyOpenTheMenu)
{
    send(IDM_TRAY_CALLBACK, 0, ui::kMsgContextMenu);
    send(IDM_TRAY_CALLBACK, 0, ui::kMsgRightButtonDown);
    send(IDM_TRAY_CALLBACK, 0, 0x0201);  // left button down
    send(IDM_TRAY_CALLBACK, 0, 0x0200);  // mouse move
    EXPECT_EQ(ui_.menus().size(), 2u);
}

TEST_F(MainWindow, ChosenMenuItemArrivesAsItsCommandAndPairingLabelDoesNothing)
{
    soft_device_state = ENUMERATING;
    ui_.choose_menu("Pairing...");
    send(IDM_TRAY_CALLBACK, 0, ui::kMsgRightButtonDown);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(ui_.refused().size(), 1u);

    ui_.choose_menu("About Pellucor");
    send(IDM_TRAY_CALLBACK, 0, ui::kMsgRightButtonDown);
    ui::pump_messages();
    const auto dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].tmpl.resource, IDD_ABOUTBOX);
    EXPECT_TRUE(dialogs[0].ended);
    EXPECT_EQ(g_about_open.load(), 0u);
}

TEST_F(MainWindow, AboutWhileAboutIsOpenIsIgnored)
{
    ui_.post(main_, ui::kMsgCommand, command(IDM_TRAY_ABOUT));
    send(ui::kMsgCommand, command(IDM_TRAY_ABOUT));
    EXPECT_EQ(ui_.dialogs().size(), 1u);
}

// Exit and Unpair: one box however often the command comes while it is open, and the effects of
// each answer.
TEST_F(MainWindow, ExitAskedTwiceShowsOneBoxAndYesEndsTheApplication)
{
    const platform::Event wake = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    set_tray_state(IDI_TRAY_PAIRED, "Pellucor - Paired", "Paired");
    ui::post_message(main_, ui::kMsgCommand, command(IDM_TRAY_EXIT), 0);
    ui_.answer(ui::MbAnswer::yes, true);  // the second request arrives while the box is open

    EXPECT_EQ(send(ui::kMsgCommand, command(IDM_TRAY_EXIT)), 0);

    const auto boxes = ui_.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box.text, "Do you want to really exit Pellucor Application?");
    EXPECT_EQ(boxes[0].box.caption, "Kalvex Virtual USB");
    EXPECT_EQ(boxes[0].box.icon, ui::MbIcon::warning);
    EXPECT_EQ(boxes[0].box.buttons, ui::MbButtons::yes_no);
    EXPECT_TRUE(boxes[0].box.topmost);
    const std::string text = log();
    EXPECT_NE(text.find("Ignoring the multiple exit reqs"), std::string::npos);
    EXPECT_LT(text.find("Triggered APP Exit \n"), text.find("Exit (Y)"));
    EXPECT_EQ(g_app_running.load(), 0u);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_TRUE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(wake.wait(0), platform::kWaitObject0);
    EXPECT_EQ(g_exit_prompt_open.load(), 0u);

    // The session that ends then still sets the tray, but shows no balloon (nor the last one again):
    // it would come after the icon has gone.
    set_tray_state(IDI_TRAY_NOT_PAIRED, "Pellucor - Not Paired", "Unpaired");
    EXPECT_EQ(last_tray().tip, "Pellucor - Not Paired");
    EXPECT_EQ(last_tray().balloon_text, "");
}

TEST_F(MainWindow, ExitAnsweredNoChangesNothingAndCanBeAskedAgain)
{
    const platform::Event wake = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    ui_.answer(ui::MbAnswer::no);
    send(ui::kMsgCommand, command(IDM_TRAY_EXIT));
    send(ui::kMsgCommand, command(IDM_TRAY_EXIT));  // dismissed: No again
    EXPECT_EQ(ui_.boxes().size(), 2u);
    EXPECT_TRUE(logged("Exit (N)"));
    EXPECT_FALSE(logged("Ignoring the multiple exit reqs"));
    EXPECT_EQ(g_app_running.load(), 1u);
    EXPECT_NE(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_EQ(wake.wait(0), platform::kWaitTimeout);
}

TEST_F(MainWindow, UnpairAskedTwiceShowsOneBoxAndYesDropsTheLinkAndAPendingWake)
{
    pairing_choices().mode = PAIR_MODE_MANUAL;
    soft_device_state = PAIRED;
    const platform::Event wake = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    wake.set();
    ui::post_message(main_, ui::kMsgCommand, command(IDM_TRAY_UNPAIR), 0);
    ui_.answer(ui::MbAnswer::yes, true);

    send(ui::kMsgCommand, command(IDM_TRAY_UNPAIR));

    const auto boxes = ui_.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box.text, "Do you want to really Unpair Corra from Pellucor Application?");
    EXPECT_EQ(boxes[0].box.caption, "Kalvex Virtual USB");
    EXPECT_TRUE(boxes[0].box.topmost);
    EXPECT_TRUE(logged("Ignoring the multiple Unpair reqs"));
    EXPECT_TRUE(logged("Triggered Unpairing \n"));
    EXPECT_TRUE(logged("Unpair (Y)"));
    EXPECT_EQ(g_unpair_requested.load(), 1u);
    EXPECT_EQ(wake.wait(0), platform::kWaitTimeout);
    EXPECT_TRUE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(g_app_running.load(), 1u);
}

TEST_F(MainWindow, UnpairAnsweredNoLeavesTheSessionAlone)
{
    ui_.answer(ui::MbAnswer::no);
    send(ui::kMsgCommand, command(IDM_TRAY_UNPAIR));
    EXPECT_TRUE(logged("Unpair (N)"));
    EXPECT_EQ(g_unpair_requested.load(), 0u);
    EXPECT_NE(g_server_socket.load(), INVALID_SOCKET);
}

TEST_F(MainWindow, SessionLockIsSentToThePhoneOnlyAfterEnumeration)
{
    constexpr uintptr_t kLock = 7;
    constexpr uintptr_t kUnlock = 8;
    constexpr uintptr_t kLogon = 5;
    const std::vector<std::string> none;
    const std::vector<std::string> locked{"<PCLockStatus>true</PCLockStatus>\n"};
    const std::vector<std::string> unlocked{"<PCLockStatus>false</PCLockStatus>\n"};
    struct Case {
        uint32_t state;
        bool sent;
    };
    for (const Case c : {Case{CONNECTING, false}, Case{ENUMERATING, false}, Case{ENUMERATING_COMPLETED, true},
                         Case{PAIRED, true}, Case{DUVO_MODE, true}}) {
        soft_device_state = c.state;
        send(ui::kMsgSessionChange, kLock, 1);
        EXPECT_EQ(g_session_locked.load(), 1u);
        EXPECT_EQ(usbtest::request_bodies(usbtest::drain_socket(phone_.fd())), c.sent ? locked : none) << c.state;
        send(ui::kMsgSessionChange, kLogon, 1);
        EXPECT_EQ(g_session_locked.load(), 1u);
        send(ui::kMsgSessionChange, kUnlock, 1);
        EXPECT_EQ(g_session_locked.load(), 0u);
        EXPECT_EQ(usbtest::request_bodies(usbtest::drain_socket(phone_.fd())), c.sent ? unlocked : none) << c.state;
    }
    EXPECT_TRUE(logged("WM_WTSSESSION_CHANGE:: lparam= 1  wparam= 7 \n"));
    EXPECT_TRUE(logged("WTS_SESSION_LOCK \n"));
    EXPECT_TRUE(logged("WTS_SESSION_UNLOCK \n"));
}

// The connection timer: a one-shot the connect arms; when it fires during CONNECTING the link is
// shut down but stays open for the connect's own clean-up.
TEST_F(MainWindow, ConnectionTimerShutsDownOnlyAStalledConnect)
{
    platform::VirtualClock clock;
    struct Case {
        uint32_t state;
        uintptr_t timer;
        bool shut_down;
    };
    for (const Case c : {Case{CONNECTING, IDT_PROG_DLG_TIMER, true}, Case{ENUMERATING, IDT_PROG_DLG_TIMER, false},
                         Case{CONNECTING, 7, false}}) {
        log_.emplace(DUVO_DBG_DBG);
        close_control_link();
        link_test::PlainPhone phone;
        soft_device_state = c.state;
        // Armed as repeating here so that the test also sees the handler kill it.
        ui::set_timer(main_, c.timer, kConnectionTimerMs, ui::TimerMode::repeating);
        clock.advance(kConnectionTimerMs);
        ui::Message m;
        ASSERT_TRUE(ui::peek_message(m));
        EXPECT_EQ(m.id, ui::kMsgTimer);
        ui::dispatch_message(m);
        EXPECT_EQ(phone_sees_end(phone.fd()), c.shut_down) << c.state << " " << c.timer;
        EXPECT_NE(g_server_socket.load(), INVALID_SOCKET);
        EXPECT_EQ(logged("Connection taking too long, closed and try again"), c.shut_down);
        if (c.timer == IDT_PROG_DLG_TIMER) {
            EXPECT_TRUE(logged("Recvd WM_TIMER event(IDT_PROG_DLG_TIMER) for (" + std::to_string(c.state) + ")\n"));
        }
        if (c.timer != IDT_PROG_DLG_TIMER)
            ui::kill_timer(main_, c.timer);
        clock.advance(kConnectionTimerMs);
        EXPECT_FALSE(ui::peek_message(m)) << "the timer still runs";
    }
    EXPECT_TRUE(logged("Recvd WM_TIMER event( ) for (3)\n"));
}

TEST_F(MainWindow, ConnectionTimerIsKilledWhateverTimerFires)
{
    platform::VirtualClock clock;
    ui::set_timer(main_, IDT_PROG_DLG_TIMER, 5000, ui::TimerMode::repeating);
    ui::set_timer(main_, 7, 1000, ui::TimerMode::one_shot);
    clock.advance(1000);
    ui::Message m;
    ASSERT_TRUE(ui::peek_message(m));
    ui::dispatch_message(m);
    clock.advance(10000);
    EXPECT_FALSE(ui::peek_message(m));
}

TEST_F(MainWindow, SixAudioWarningsShowABoxAndAnErrorLine)
{
    struct Case {
        uint32_t id;
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {IDM_SPEAKER_NOT_AVAILABLE,
         "Configured Speaker device is not available, Please restart Kalvex Virtual USB to have full audio capabilities.",
         "Configured Speaker device is not available, Please restart Kalvex Virtual USB to have full audio capabilities."},
        {IDM_MIC_NOT_AVAILABLE,
         "Configured Mic device is not available, Please restart Kalvex Virtual USB to have full audio capabilities.",
         "Configured Mic device is not available, Please restart Kalvex Virtual USB to have full audio capabilities."},
        {IDM_SPEAKER_CONFIG_FAILED,
         "Kalvex Virtual USB failed to configure the PC's default Speaker device because of Active media running or "
         "PC's default speaker is incompatible.",
         "Kalvex Virtual USB failed to configure the PC's default Speaker device because of Active media running or "
         "PC's default speaker is incompatible"},
        {IDM_NO_SPEAKER,
         "No Speaker device found. Connect external speaker and restart Kalvex Virtual USB,\n to have full audio "
         "capabilities",
         "No Speaker device found. Connect external speaker and restart Kalvex Virtual USB,\n to have full audio "
         "capabilities"},
        {IDM_MIC_CONFIG_FAILED,
         "Kalvex Virtual USB failed to configure the PC's default MIC device because of Active media running or PC's "
         "default Mic is incompatible.",
         "Kalvex Virtual USB failed to configure the PC's default MIC device because of Active media running or PC's "
         "default Mic is incompatible"},
        {IDM_NO_MIC,
         "No mic device found. Connect external mic and restart Kalvex Virtual USB, to have full audio capabilities",
         "No mic device found. Connect external mic and restart Kalvex Virtual USB, to have full audio capabilities"},
    };
    for (const uint32_t boxes_on : {1u, 0u}) {
        test_support::change_config([&](machine_config& m) { m.wrn_msgbox_en = boxes_on; });
        for (const Case& c : cases) {
            log_.emplace(DUVO_DBG_DBG);
            const size_t before = ui_.boxes().size();
            EXPECT_EQ(send(c.id), 0);
            const auto boxes = ui_.boxes();
            ASSERT_EQ(boxes.size(), before + boxes_on) << std::hex << c.id;
            if (boxes_on != 0) {
                EXPECT_EQ(boxes.back().box.text, c.text);
                EXPECT_EQ(boxes.back().box.caption, "Pellucor");
                EXPECT_EQ(boxes.back().box.icon, ui::MbIcon::warning);
                EXPECT_EQ(boxes.back().box.buttons, ui::MbButtons::ok);
            }
            const std::string text = log();
            EXPECT_NE(text.find("ERR: "), std::string::npos);
            EXPECT_TRUE(text.ends_with(") " + c.line + "\n")) << text;
        }
    }
    EXPECT_TRUE(posted().empty());
}

TEST_F(MainWindow, PairErrorSetsTheTrayAndAnInvalidCodeReopensThePairDialog)
{
    g_pair_error = PAIR_ERR_INVALID_CODE;
    send(IDM_PAIR_ERROR_DLG);
    ui::TrayRecord r = last_tray();
    EXPECT_EQ(r.icon, IDI_TRAY_NOT_PAIRED);
    EXPECT_EQ(r.tip, "Invalid Paircode. Please retry");
    EXPECT_EQ(r.balloon_text, "Invalid Paircode. Please retry");
    EXPECT_EQ(posted(), (std::vector<std::pair<uint32_t, uint16_t>>{{ui::kMsgCommand, IDM_TRAY_PAIR}}));
    EXPECT_TRUE(logged("Recvd IDM_PAIR_ERROR_DLG event (1)"));

    g_pair_error = PAIR_ERR_NETWORK;
    send(IDM_PAIR_ERROR_DLG);
    r = last_tray();
    EXPECT_EQ(r.icon, IDI_TRAY_NOT_PAIRED);
    EXPECT_EQ(r.tip, "Unable to pair. Check network connection");
    EXPECT_EQ(r.balloon_text, "");
    EXPECT_TRUE(posted().empty());

    // Without balloons the last balloon text stays; an unknown error changes nothing.
    test_support::change_config([&](machine_config& m) { m.notify_msg_en = 0; });
    set_tray_state(IDI_TRAY_PAIRED, "x", "kept");
    g_pair_error = PAIR_ERR_INVALID_CODE;
    send(IDM_PAIR_ERROR_DLG);
    EXPECT_EQ(last_tray().balloon_text, "");
    const size_t events = ui_.tray_events().size();
    g_pair_error = 9;
    send(IDM_PAIR_ERROR_DLG);
    EXPECT_EQ(ui_.tray_events().size(), events);
}

TEST_F(MainWindow, PairCommandOpensTheConfiguredDialogOrFocusesTheOpenOne)
{
    // While the pair-code dialog is open: Pair again focuses it, then the end of enumeration closes it.
    ui_.post(main_, ui::kMsgCommand, command(IDM_TRAY_PAIR));
    ui_.post(main_, IDM_CLOSE_PAIR_DLG);
    send(ui::kMsgCommand, command(IDM_TRAY_PAIR));
    auto dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].tmpl.resource, IDD_PAIR_CODE);
    EXPECT_EQ(dialogs[0].result, PAIR_DLG_CLOSED);
    EXPECT_EQ(ui_.focused(), std::vector<ui::Window>{dialogs[0].window});
    EXPECT_FALSE(g_pair_dialog_hwnd.load());

    test_support::change_config([&](machine_config& m) { m.ip_pairing_en = 1; });
    send(ui::kMsgCommand, command(IDM_TRAY_PAIR));
    dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].tmpl.resource, IDD_IP_PAIRING);
    EXPECT_EQ(dialogs[1].result, PAIR_DLG_CANCELLED);

    // A recorded dialog that is gone cannot take the focus.
    g_pair_dialog_hwnd = ui::Window{0x7FFFFFF0};
    send(ui::kMsgCommand, command(IDM_TRAY_PAIR));
    EXPECT_TRUE(logged("SetFocus is failed (6)"));
    EXPECT_EQ(ui_.dialogs().size(), 2u);
}

TEST_F(MainWindow, CloseAndEndOfSessionReleaseTheInstanceAndStopTheApplication)
{
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    const platform::Event wake = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    const platform::Event shutdown =
        platform::create_event(platform::EventReset::kManual, false, "Local\\KALVEX_VUSB_SHUTDOWN_EVENT");
    struct Case {
        uint32_t msg;
        bool shutdown_set;
        intptr_t result;
        const char* wait_line;
    };
    for (const Case c : {Case{ui::kMsgClose, false, 0, nullptr},
                         Case{ui::kMsgQueryEndSession, false, 1, "Timed out: Exiting all threads"},
                         Case{ui::kMsgQueryEndSession, true, 1, "vusb_shutdown_event is set"}}) {
        log_.emplace(DUVO_DBG_DBG);
        close_control_link();
        link_test::PlainPhone phone;
        hMutexOneInstance = open("/dev/null", O_RDONLY | O_CLOEXEC);
        g_app_running = 1;
        if (c.shutdown_set)
            shutdown.set();
        const int64_t start = platform::now_ms();

        EXPECT_EQ(send(c.msg), c.result);

        EXPECT_TRUE(logged("Mutex handle is closed gracefully"));
        EXPECT_EQ(hMutexOneInstance.load(), -1);
        EXPECT_TRUE(phone_sees_end(phone.fd()));
        EXPECT_EQ(wake.wait(0), platform::kWaitObject0);
        EXPECT_EQ(g_app_running.load(), 0u);
        if (c.wait_line != nullptr) {
            EXPECT_TRUE(logged(c.wait_line));
        }
        EXPECT_EQ(platform::now_ms() - start, c.msg == ui::kMsgQueryEndSession && !c.shutdown_set ? 4000 : 0);
    }
    // The guard is closed once: a later close finds nothing to close.
    send(ui::kMsgClose);
    EXPECT_TRUE(logged("Mutex handle is not closed"));
    EXPECT_EQ(send(ui::kMsgEndSession), 1);
}

TEST_F(MainWindow, SuspendDropsTheLinkAndPausesUntilResume)
{
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    const int64_t start = platform::now_ms();
    send(ui::kMsgPowerBroadcast, 4);
    EXPECT_EQ(suspend_state.load(), 1u);
    EXPECT_TRUE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_EQ(platform::now_ms() - start, 5000);
    EXPECT_TRUE(logged("PBT_APMSUSPEND Entering into Suspend state (suspend_state = TRUE)"));
    EXPECT_TRUE(logged("wait time starts"));

    send(ui::kMsgPowerBroadcast, 18);
    EXPECT_EQ(suspend_state.load(), 0u);
    EXPECT_TRUE(logged("PBT_APMRESUMEAUTOMATIC: Resumed from Suspend state (suspend_state = FALSE)"));

    for (const auto& [event, line] : std::vector<std::pair<uintptr_t, std::string>>{
             {0, "PBT_APMQUERYSUSPEND\n"}, {7, "PBT_APMRESUMESUSPEND\n"}, {11, "PBT_APMOEMEVENT\n"},
             {12, "Enter into Sleep state: 0xC\n"}, {0x20, "Enter into Sleep state: 0x20\n"}}) {
        EXPECT_EQ(send(ui::kMsgPowerBroadcast, event), 0);
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_EQ(suspend_state.load(), 0u);
}

TEST_F(MainWindow, TaskbarRestartBringsTheIconBackWithoutTheLastBalloon)
{
    set_tray_state(IDI_TRAY_PAIRED, "Pellucor - Paired", "Paired");
    ui_.restart_taskbar();
    ui::pump_messages();
    EXPECT_TRUE(ui_.tray_shown());
    const ui::FakeUi::TrayEvent e = ui_.tray_events().back();
    EXPECT_EQ(e.op, ui::TrayOp::add);
    EXPECT_TRUE(e.accepted);
    EXPECT_EQ(e.record.icon, IDI_TRAY_PAIRED);
    EXPECT_EQ(e.record.tip, "Pellucor - Paired");
    EXPECT_EQ(e.record.balloon_text, "");
    EXPECT_TRUE(logged("&& Recreate notify icon &&"));

    // A settings change adds the icon again as it stands.
    set_tray_state(IDI_TRAY_DUVO_MODE, "Kalvex Virtual USB - V_USB Mode", "Activated");
    send(ui::kMsgSettingChange, 0, 0);
    EXPECT_EQ(ui_.tray_events().back().op, ui::TrayOp::add);
    EXPECT_EQ(ui_.tray_events().back().record.balloon_text, "Activated");

    // With the icon switched off, neither message adds it.
    test_support::change_config([&](machine_config& m) { m.notify_icon_en = 0; });
    const size_t events = ui_.tray_events().size();
    ui_.restart_taskbar();
    ui::pump_messages();
    send(ui::kMsgSettingChange, 0, 0);
    EXPECT_EQ(ui_.tray_events().size(), events);
}

TEST_F(MainWindow, DestroyRemovesTheIconAndEndsTheLoop)
{
    g_session_locked = 1;
    send(ui::kMsgDestroy);
    EXPECT_FALSE(ui_.tray_shown());
    EXPECT_EQ(ui_.tray_events().back().op, ui::TrayOp::remove);
    EXPECT_EQ(g_session_locked.load(), 0u);
    ui::Message m;
    EXPECT_FALSE(ui::get_message(m));
    EXPECT_EQ(m.wparam, 0u);
}

// The phone's web page: refused with the reason while the phone has it disabled, otherwise opened
// with the desktop's handler (a stand-in on PATH records what it was given).
class WebPage : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        char tmpl[] = "/tmp/kx_webui_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        out_ = dir_ + "/args";
        setenv("KX_TEST_ARGS", out_.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("KX_TEST_ARGS");
        std::system(("rm -rf '" + dir_ + "'").c_str());
        MainWindow::TearDown();
    }
    void install_handler()
    {
        const std::string bin = dir_ + "/bin";
        mkdir(bin.c_str(), 0700);
        const std::string path = bin + "/xdg-open";
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KX_TEST_ARGS\"\n";
        chmod(path.c_str(), 0700);
        setenv("PATH", bin.c_str(), 1);
    }
    // What the handler was given, once it has ended.
    std::string handler_args()
    {
        int status = 0;
        if (waitpid(-1, &status, 0) < 0)
            return "(no child)";
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::string saved_path_;
    std::string out_;
};

TEST_F(WebPage, DisabledWebServerOrConfigurationModeIsExplained)
{
    install_handler();
    struct Case {
        uint32_t server;
        uint32_t config;
        uint32_t boxes;
        std::string box;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, 1, 1, "Can't launch Phone Web UI.\nWeb Server is disabled on Phone.",
         "Can't launch Phone Web UI. Web Server is disabled on Phone."},
        {1, 0, 1, "Can't launch Phone Web UI.\nWeb Server Configuration Mode is disabled on Phone.",
         "Can't launch Phone Web UI. Web Server Configuration Mode is disabled on Phone."},
        {0, 0, 0, "", "Can't launch Phone Web UI. Web Server is disabled on Phone."},
    };
    for (const Case& c : cases) {
        log_.emplace(DUVO_DBG_DBG);
        g_phone_web_server = c.server;
        g_phone_web_config_mode = c.config;
        test_support::change_config([&](machine_config& m) { m.wrn_msgbox_en = c.boxes; });
        const size_t before = ui_.boxes().size();
        send(ui::kMsgCommand, command(IDM_TRAY_WEB_UI));
        const auto boxes = ui_.boxes();
        ASSERT_EQ(boxes.size(), before + c.boxes);
        if (c.boxes != 0) {
            EXPECT_EQ(boxes.back().box.text, c.box);
            EXPECT_EQ(boxes.back().box.caption, "Pellucor");
            EXPECT_EQ(boxes.back().box.icon, ui::MbIcon::warning);
        }
        EXPECT_TRUE(logged(c.line + "\n"));
        EXPECT_FALSE(logged("Launching Phone Web UI"));
    }
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "nothing was started";
}

TEST_F(WebPage, EnabledPageOpensWithTheDesktopHandler)
{
    install_handler();
    g_phone_web_server = 1;
    g_phone_web_config_mode = 1;
    for (const auto& [secured, url] : std::vector<std::pair<uint32_t, std::string>>{{0, "http://10.1.2.3"},
                                                                                    {1, "https://10.1.2.3"}}) {
        g_phone_web_secured = secured;
        send(ui::kMsgCommand, command(IDM_TRAY_WEB_UI));
        EXPECT_EQ(handler_args(), url + "\n");
        EXPECT_TRUE(logged("Launching Phone Web UI " + url + "\n"));
    }
    EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(WebPage, MissingHandlerOrBadAddressIsLoggedAndNothingStarts)
{
    g_phone_web_server = 1;
    g_phone_web_config_mode = 1;
    setenv("PATH", dir_.c_str(), 1);  // no xdg-open there
    send(ui::kMsgCommand, command(IDM_TRAY_WEB_UI));
    EXPECT_TRUE(logged("xdg-open could not be started (2)"));

    install_handler();
    set_phone_address("-x;reboot");
    send(ui::kMsgCommand, command(IDM_TRAY_WEB_UI));
    EXPECT_TRUE(logged("Can't launch Phone Web UI. Invalid phone address"));
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "nothing was started";
}

}  // namespace
