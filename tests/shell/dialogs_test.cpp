#include "shell/dialogs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/link_test_support.h"
#include "platform/sync/event.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "resources/resource.h"
#include "shell/config.h"
#include "shell/main_window.h"

namespace {

namespace ui = platform::ui;
const char kUserHive[] = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\n";
using Controls = std::vector<ui::ControlState>;

const ui::ControlState& control(const Controls& controls, int id)
{
    for (const ui::ControlState& c : controls)
        if (c.id == id)
            return c;
    static const ui::ControlState none;
    ADD_FAILURE() << "no control " << id;
    return none;
}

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

// The rectangle of the open pair dialog, taken by the owner window when asked.
constexpr uint32_t kMsgMeasure = ui::kMsgApp + 0x100;
ui::Rect g_measured;

intptr_t owner_proc(ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == kMsgMeasure)
        ui::window_rect(g_pair_dialog_hwnd.load(), g_measured);
    return ui::default_window_proc(window, msg, wparam, lparam);
}

// The recording user interface with an owner window on this thread, both registry files and the
// user's key in a temporary folder, a plain link to a phone, and the log captured.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_dialogs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        user_reg_ = dir_ + "/user.reg";
        for (const char* name : {"KALVEX_MACHINE_REGISTRY", "KALVEX_USER_REGISTRY", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("KALVEX_MACHINE_REGISTRY", (dir_ + "/machine.reg").c_str(), 1);
        setenv("KALVEX_USER_REGISTRY", user_reg_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        // The user's key exists, as the installer leaves it; the dialogs only write values into it.
        std::ofstream(user_reg_, std::ios::binary) << kUserHive;
        set_config_defaults();
        log_.emplace(DUVO_DBG_DBG);
        owner_ = ui::create_window(owner_proc, "LMB");
        soft_device_state = UNPAIRED;
        pairing_choices().mode = PAIR_MODE_MANUAL;
    }
    void TearDown() override
    {
        ui::destroy_window(owner_);
        g_pair_dialog_hwnd = ui::Window{};
        soft_device_state = NOT_INITIALIZED;
        pairing_choices().mode = PAIR_MODE_AUTO;
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
        g_pair_retry = 0;
        g_manual_ip = 0;
        g_manual_ip_octets = {};
        log_.reset();
        set_config_defaults();
        for (const auto& [name, v] : saved_env_) {
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    std::string user_registry()
    {
        std::ifstream in(user_reg_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ui::FakeUi::DialogRecord last_dialog()
    {
        const auto d = ui_.dialogs();
        return d.empty() ? ui::FakeUi::DialogRecord{} : d.back();
    }

    std::string dir_;
    std::string user_reg_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    link_test::LinkStateGuard link_guard_;
    link_test::PlainPhone phone_;
    ui::FakeUi ui_;
    std::optional<link_test::LogCapture> log_;
    ui::Window owner_;
    // Held so that a set made by a dialog stays visible to the test.
    platform::Event wake_ = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
};

TEST_F(Dialogs, AboutIsCentredWithItsTextsAndEndsWithTheButtonPressed)
{
    ui_.click(ui::kIdOk);
    EXPECT_EQ(run_about_dialog(owner_), ui::kIdOk);
    const auto d = last_dialog();
    EXPECT_EQ(d.tmpl.resource, IDD_ABOUTBOX);
    EXPECT_EQ(d.tmpl.caption, "About Pellucor");
    EXPECT_TRUE(d.tmpl.centred);
    EXPECT_EQ(control(d.opened, IDC_ABOUT_PRODUCT).text, "Pellucor");
    EXPECT_EQ(control(d.opened, IDC_ABOUT_VERSION).text, "Version 1.0.1.0003");
    EXPECT_EQ(control(d.opened, IDC_ABOUT_SUPPORTED).text, "Corra Version Supported: 5.9.0 and above");

    ui_.close_dialog();
    EXPECT_EQ(run_about_dialog(owner_), ui::kIdCancel);
}

TEST_F(Dialogs, PairingDialogsSitThreeQuartersTowardTheBottomRight)
{
    // A 250 x 85 unit dialog is 437 x 170 pixels.
    struct Case {
        ui::Rect desktop;
        int x;
        int y;
    };
    for (const Case& c : {Case{{0, 0, 1920, 1080}, 1113, 683}, Case{{100, 50, 1380, 850}, 733, 523},
                          Case{{0, 0, 400, 100}, -28, -53}}) {  // smaller than the dialog: rounded toward zero
        ui_.set_desktop(c.desktop);
        for (auto run : {run_pair_code_dialog, run_ip_pairing_dialog}) {
            g_measured = {};
            ui_.post(owner_, kMsgMeasure);
            run(owner_);
            EXPECT_EQ(g_measured, (ui::Rect{c.x, c.y, c.x + 437, c.y + 170})) << c.desktop.right;
        }
    }
}

// "Pair" is offered for exactly eight characters; the code then replaces the cached one, the mode
// becomes manual, the link is dropped and a waiting session is woken.
TEST_F(Dialogs, PairCodeIsSubmittedOnlyWithEightCharacters)
{
    for (const uint32_t state : {UNPAIRED, CONNECTING}) {
        log_.emplace(DUVO_DBG_DBG);
        close_control_link();
        link_test::PlainPhone phone;
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
        soft_device_state = state;
        g_pair_retry = 0;
        const size_t refused_before = ui_.refused().size();
        ui_.type(IDC_PAIR_CODE_EDIT, "K7dLq2Z");
        ui_.click(ui::kIdOk);                      // refused: seven characters
        ui_.type(IDC_PAIR_CODE_EDIT, "xQ");        // the ninth character is refused
        ui_.click(ui::kIdOk);

        EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_SUBMITTED);

        const auto d = last_dialog();
        EXPECT_EQ(d.tmpl.resource, IDD_PAIR_CODE);
        EXPECT_FALSE(control(d.opened, ui::kIdOk).enabled);
        EXPECT_FALSE(control(d.opened, IDC_AUTO_MODE).checked);
        EXPECT_TRUE(control(d.opened, IDC_PAIR_CODE_EDIT).enabled);
        EXPECT_EQ(control(d.closed, IDC_PAIR_CODE_EDIT).text, "K7dLq2Zx");
        EXPECT_EQ(ui_.refused().size(), refused_before + 2);
        EXPECT_EQ(std::string(pairing_choices().code), "K7dLq2Zx");
        EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_MANUAL);
        EXPECT_EQ(g_pair_code_length, 8u);
        EXPECT_FALSE(g_pair_dialog_hwnd.load());
        EXPECT_TRUE(phone_sees_end(phone.fd()));
        EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);
        EXPECT_EQ(g_pair_retry.load(), state == CONNECTING ? 1u : 0u);
        const std::string reg = user_registry();
        EXPECT_NE(reg.find("\"PairMode\"=\"Manual\""), std::string::npos) << reg;
        EXPECT_NE(reg.find("\"Paircode\"=hex:"), std::string::npos) << reg;
        EXPECT_EQ(reg.find("K7dLq2Zx"), std::string::npos) << "stored in the clear";
        EXPECT_FALSE(logged("K7dLq2Zx")) << "the code reached the log";
    }
}

TEST_F(Dialogs, AutoModeDialogOffersPairAndErasesTheCachedCode)
{
    pairing_choices().mode = PAIR_MODE_AUTO;
    std::strcpy(pairing_choices().code, "K7dLq2Zx");
    setConfigPairCode();
    ASSERT_NE(user_registry().find("\"Paircode\""), std::string::npos);
    ui_.click(ui::kIdOk);

    EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_SUBMITTED);

    const auto d = last_dialog();
    EXPECT_TRUE(control(d.opened, IDC_AUTO_MODE).checked);
    EXPECT_FALSE(control(d.opened, IDC_PAIR_CODE_EDIT).enabled);
    EXPECT_TRUE(control(d.opened, ui::kIdOk).enabled);
    EXPECT_EQ(pairing_choices().code[0], '\0');
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_AUTO);
    const std::string reg = user_registry();
    EXPECT_EQ(reg.find("\"Paircode\"=hex:"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"PairMode\"=\"Auto\""), std::string::npos) << reg;
    EXPECT_TRUE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);
}

TEST_F(Dialogs, CachedCodeIsShownAndAutoModeTogglesTheField)
{
    std::strcpy(pairing_choices().code, "K7dLq2Zx");
    ui_.click(IDC_AUTO_MODE);                 // on: field off, Pair on
    ui_.type(IDC_PAIR_CODE_EDIT, "y");        // refused: the field is disabled
    ui_.click(IDC_AUTO_MODE);                 // off: field back with its eight characters
    ui_.clear(IDC_PAIR_CODE_EDIT);
    ui_.click(ui::kIdOk);                     // refused: empty
    ui_.post({}, ui::kMsgCommand, ui::command_wparam(ui::kIdOk, ui::kNotifyClicked));  // Pair forced anyway
    ui_.click(ui::kIdCancel);

    EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_CANCELLED);

    const auto d = last_dialog();
    EXPECT_EQ(control(d.opened, IDC_PAIR_CODE_EDIT).text, "K7dLq2Zx");
    EXPECT_TRUE(control(d.opened, ui::kIdOk).enabled);
    EXPECT_EQ(control(d.opened, IDC_PAIR_CODE_EDIT).limit, 8u);
    EXPECT_EQ(ui_.refused().size(), 2u);
    EXPECT_FALSE(control(d.closed, ui::kIdOk).enabled);
    EXPECT_TRUE(logged("Failed reading Passcode (0)"));  // and the dialog stayed open for Cancel
    // Cancel stores nothing and wakes nobody.
    EXPECT_EQ(std::string(pairing_choices().code), "K7dLq2Zx");
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_MANUAL);
    EXPECT_EQ(user_registry(), kUserHive);
    EXPECT_FALSE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(wake_.wait(0), platform::kWaitTimeout);
    EXPECT_FALSE(g_pair_dialog_hwnd.load());
}

TEST_F(Dialogs, PairingDialogClosedFromOutsideEndsWithThree)
{
    for (auto run : {run_pair_code_dialog, run_ip_pairing_dialog}) {
        ui_.post({}, ui::kMsgDestroy, 0);  // not the close request: ignored
        ui_.post({}, ui::kMsgDestroy, kPairDialogClosedFromOutside);
        EXPECT_EQ(run(owner_), PAIR_DLG_CLOSED);
        EXPECT_FALSE(g_pair_dialog_hwnd.load());
        EXPECT_EQ(ui_.script_left(), 0u);
    }
    EXPECT_EQ(wake_.wait(0), platform::kWaitTimeout);
}

TEST_F(Dialogs, IpAddressIsStoredInNetworkOrderAndShownAgain)
{
    struct Case {
        std::string typed;
        std::array<uint8_t, 4> octets;
    };
    // The address as the log shows it: its four bytes read as one signed number on this machine.
    auto number = [](std::array<uint8_t, 4> o) {
        int32_t v;
        std::memcpy(&v, o.data(), 4);
        return std::to_string(v);
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", {192, 168, 1, 20}},
        {"10.0.0.200", {10, 0, 0, 200}},
        {"10..5", {10, 0, 5, 0}},  // blank fields count as 0
        {"0.0.0.0", {0, 0, 0, 0}},
    };
    std::array<uint8_t, 4> shown{0, 0, 0, 0};
    for (const Case& c : cases) {
        log_.emplace(DUVO_DBG_DBG);
        ui_.type_ip(IDC_IP_ADDRESS, c.typed);
        ui_.click(ui::kIdOk);

        EXPECT_EQ(run_ip_pairing_dialog(owner_), PAIR_DLG_SUBMITTED);

        const auto d = last_dialog();
        EXPECT_EQ(d.tmpl.resource, IDD_IP_PAIRING);
        EXPECT_EQ(control(d.opened, IDC_IP_ADDRESS).ip.octets, shown) << c.typed;
        EXPECT_EQ(g_manual_ip_octets, c.octets);
        const uint32_t ip = g_manual_ip.load();
        EXPECT_EQ(std::memcmp(&ip, c.octets.data(), 4), 0) << c.typed;
        const std::string line = "Entered ipAddress " + number(c.octets) + " (" + std::to_string(c.octets[0]) + "." +
                                 std::to_string(c.octets[1]) + "." + std::to_string(c.octets[2]) + "." +
                                 std::to_string(c.octets[3]) + ")\n\n";
        EXPECT_TRUE(logged(line)) << line;
        EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);
        EXPECT_FALSE(g_pair_dialog_hwnd.load());
        if (c.typed == "10.0.0.200") {
            EXPECT_TRUE(logged("Entered ipAddress -939524086 (10.0.0.200)"));
        }
        shown = c.octets;
    }
    // The address dialog leaves the link, the mode and the retry flag alone.
    EXPECT_FALSE(phone_sees_end(phone_.fd()));
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_MANUAL);
    EXPECT_EQ(g_pair_retry.load(), 0u);

    ui_.type_ip(IDC_IP_ADDRESS, "1.2.3.4");
    ui_.click(ui::kIdCancel);
    EXPECT_EQ(run_ip_pairing_dialog(owner_), PAIR_DLG_CANCELLED);
    EXPECT_EQ(g_manual_ip_octets, shown);
    EXPECT_EQ(wake_.wait(0), platform::kWaitTimeout);
}

}  // namespace
