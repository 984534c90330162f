// The pairing dialogs and message boxes as a person uses them: keys typed into the real widgets.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "desktop/desktop_support.h"
#include "link/control_link.h"
#include "platform/sync/event.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"
#include "shell/config.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "support/machine_config.h"

namespace {

namespace ui = platform::ui;
// The title the window manager shows (_NET_WM_NAME), as the toolkit set it on the X11 window; the
// widget's own title when the desktop is not X11.
std::string shown_title(QWidget* w)
{
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (w == nullptr || x11 == nullptr)
        return w != nullptr ? w->windowTitle().toStdString() : std::string();
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    };
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c, xcb_get_property(c, 0, static_cast<xcb_window_t>(w->winId()), atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256),
        nullptr);
    std::string title;
    if (p != nullptr)
        title.assign(static_cast<const char*>(xcb_get_property_value(p)),
                     static_cast<size_t>(xcb_get_property_value_length(p)));
    std::free(p);
    return title;
}

using desktop_test::Driver;
using desktop_test::shown;
using desktop_test::wait_for;

const char kUserHive[] = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\n";

template <class T>
T* child(const char* dialog, const char* name)
{
    QWidget* d = shown(dialog);
    return d == nullptr ? nullptr : d->findChild<T*>(QLatin1String(name));
}

// A dialog's owner window, the registry files and the user's key in a temporary folder.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_desktop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        user_reg_ = dir_ + "/user.reg";
        setenv("KALVEX_MACHINE_REGISTRY", (dir_ + "/machine.reg").c_str(), 1);
        setenv("KALVEX_USER_REGISTRY", user_reg_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        std::ofstream(user_reg_, std::ios::binary) << kUserHive;
        set_config_defaults();
        owner_ = ui::create_window(ui::default_window_proc, "LMB");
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
        g_manual_ip = 0;
        g_manual_ip_octets = {};
        g_pair_error = PAIR_ERR_NONE;
        g_pair_code_refused = false;
        set_config_defaults();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string user_registry()
    {
        std::ifstream in(user_reg_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::string user_reg_;
    ui::Window owner_;
    platform::Event wake_ = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
};

// Seven characters keep Pair greyed and a ninth is refused; eight and Enter store the code
// protected, make the mode manual and wake the waiting session.
TEST_F(Dialogs, TypedCodeIsStoredProtectedAndWakesTheSession)
{
    bool greyed_at_seven = false;
    bool placed = false;
    std::string title;
    g_pair_code_length = 0;
    Driver user({
        [] { return child<QLineEdit>("dialog_138", "control_1000") != nullptr; },
        [&] {
            QWidget* d = shown("dialog_138");
            const QRect screen = d->screen()->geometry();
            const int free_w = screen.width() - 437, free_h = screen.height() - 170;
            // On Wayland the compositor places windows; a program cannot.
            placed = QGuiApplication::platformName() != QStringLiteral("xcb") ||
                     d->pos() == QPoint(free_w - free_w / 4, free_h - free_h / 4);
            title = shown_title(d);
            QTest::keyClicks(child<QLineEdit>("dialog_138", "control_1000"), "K7dLq2Z");
            return true;
        },
        // The dialog has measured the seven characters.
        [] { return g_pair_code_length == 7; },
        [&] {
            greyed_at_seven = !child<QPushButton>("dialog_138", "control_1")->isEnabled();
            QTest::keyClick(shown("dialog_138"), Qt::Key_Return);  // refused: Pair is greyed
            return true;
        },
        [] { return g_pair_code_length == 7 && shown("dialog_138") != nullptr; },
        [] {
            QTest::keyClicks(child<QLineEdit>("dialog_138", "control_1000"), "xQ");
            return true;
        },
        [] {
            auto* pair = child<QPushButton>("dialog_138", "control_1");
            return pair != nullptr && pair->isEnabled();
        },
        [] {
            QTest::keyClick(child<QLineEdit>("dialog_138", "control_1000"), Qt::Key_Return);
            return true;
        },
    });
    EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_SUBMITTED);
    EXPECT_TRUE(user.finished()) << "reached step " << user.reached();
    EXPECT_TRUE(greyed_at_seven);
    EXPECT_TRUE(placed);
    EXPECT_EQ(title, "Pellucor") << "the title bar shows the caption alone";
    EXPECT_EQ(std::string(pairing_choices().code), "K7dLq2Zx");
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_MANUAL);
    EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);
    const std::string reg = user_registry();
    EXPECT_NE(reg.find("\"Paircode\"=hex:"), std::string::npos) << reg;
    EXPECT_EQ(reg.find("K7dLq2Zx"), std::string::npos) << "stored in the clear";
}

TEST_F(Dialogs, CancelAndEscapeLeaveEverythingAsItWas)
{
    std::memcpy(pairing_choices().code, "AbCdEfGh", 8);
    for (bool escape : {false, true}) {
        Driver user({
            [] { return child<QLineEdit>("dialog_138", "control_1000") != nullptr; },
            [escape] {
                auto* edit = child<QLineEdit>("dialog_138", "control_1000");
                QTest::keyClick(edit, Qt::Key_Backspace);
                QTest::keyClicks(edit, "Z");
                if (escape)
                    QTest::keyClick(edit, Qt::Key_Escape);
                else
                    QTest::mouseClick(child<QPushButton>("dialog_138", "control_2"), Qt::LeftButton);
                return true;
            },
        });
        EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_CANCELLED);
        EXPECT_TRUE(user.finished());
        EXPECT_EQ(std::string(pairing_choices().code, 8), "AbCdEfGh");
        EXPECT_EQ(wake_.wait(0), platform::kWaitTimeout);
        EXPECT_EQ(user_registry().find("Paircode"), std::string::npos);
    }
}

// A key does what the focus shows, in both pairing dialogs: Enter in a field or on the check box is
// the default button (Pair), Enter or Space on a button presses that button, Escape cancels, and Tab
// and Shift+Tab go round the controls in their order (the address is one stop).
TEST_F(Dialogs, KeysDoWhatTheFocusShows)
{
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    };
    const Key tab{Qt::Key_Tab}, back{Qt::Key_Tab, Qt::ShiftModifier}, enter{Qt::Key_Return}, space{Qt::Key_Space},
        escape{Qt::Key_Escape};
    struct Case {
        const char* dialog;     // the pair-code dialog (a whole code typed first) or the IP dialog
        std::vector<Key> keys;  // the last is pressed with the focus on `focus`
        const char* focus;
        intptr_t result;
        uint32_t mode;  // the pair mode afterwards
    };
    const char* code = "dialog_138";
    const char* ip = "dialog_148";
    const Case cases[] = {
        {code, {enter}, "control_1000", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {code, {tab, enter}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {code, {tab, space}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {code, {tab, tab, enter}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {code, {tab, tab, space}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {code, {escape}, "control_1000", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {code, {back, back, enter}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {code, {back, back, back, enter}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {code, {tab, tab, tab, space, enter}, "control_1012", PAIR_DLG_SUBMITTED, PAIR_MODE_AUTO},
        {ip, {enter}, "octet0", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {ip, {tab, enter}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {ip, {tab, space}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
        {ip, {tab, tab, enter}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {ip, {tab, tab, space}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {ip, {escape}, "octet0", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {ip, {back, enter}, "control_2", PAIR_DLG_CANCELLED, PAIR_MODE_MANUAL},
        {ip, {back, back, enter}, "control_1", PAIR_DLG_SUBMITTED, PAIR_MODE_MANUAL},
    };
    g_manual_ip_octets = {10, 0, 0, 9};
    for (const Case& c : cases) {
        const bool code_dialog = c.dialog == code;
        pairing_choices().mode = PAIR_MODE_MANUAL;
        std::string focus;
        auto press = [&c](const Key& k) {
            QWidget* at = shown(c.dialog)->focusWidget();
            QTest::keyClick(at != nullptr ? at : shown(c.dialog), k.key, k.modifiers);
        };
        Driver user({
            [&c] { return shown(c.dialog) != nullptr && shown(c.dialog)->focusWidget() != nullptr; },
            [&] {
                if (code_dialog)
                    QTest::keyClicks(shown(c.dialog)->focusWidget(), "K7dLq2Zx");
                return true;
            },
            [&c] { return child<QPushButton>(c.dialog, "control_1")->isEnabled(); },
            [&] {
                for (size_t i = 0; i + 1 < c.keys.size(); ++i)
                    press(c.keys[i]);
                focus = shown(c.dialog)->focusWidget()->objectName().toStdString();
                press(c.keys.back());
                return true;
            },
        });
        const intptr_t result = code_dialog ? run_pair_code_dialog(owner_) : run_ip_pairing_dialog(owner_);
        const std::string which = "case " + std::to_string(&c - cases);
        EXPECT_TRUE(user.finished()) << which << " reached step " << user.reached();
        EXPECT_EQ(focus, c.focus) << which;
        EXPECT_EQ(result, c.result) << which;
        EXPECT_EQ(pairing_choices().mode.load(), c.mode) << which;
        EXPECT_EQ(wake_.wait(0), c.result == PAIR_DLG_SUBMITTED ? platform::kWaitObject0 : platform::kWaitTimeout)
            << which;
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
    }
}

// The phone refused the code: the tray says so in its tip and balloon, and the pair-code dialog
// opens again by itself with the refusal on a line below the field and the code selected, so that
// what the person types replaces it. The next time the dialog opens it says nothing of it, until a
// refusal comes while it is open.
TEST_F(Dialogs, RefusedCodeIsSaidInTheReopenedDialog)
{
    const ui::Window main = ui::create_window(WndProc, "LMB");
    std::memcpy(pairing_choices().code, "K7dLq2Zx", 8);
    g_pair_error = PAIR_ERR_INVALID_CODE;
    std::string line, selected;
    bool beside = false, focused = false;
    auto read_line = [&] {
        auto* refusal = child<QLabel>("dialog_138", "control_1013");
        auto* edit = child<QLineEdit>("dialog_138", "control_1000");
        line = refusal->isVisible() ? refusal->text().toStdString() : std::string("(hidden)");
        beside = !refusal->geometry().intersects(edit->geometry()) && refusal->geometry().top() >= edit->geometry().bottom();
        selected = edit->selectedText().toStdString();
        focused = shown("dialog_138")->focusWidget() == edit;
    };
    Driver user({
        [] { return child<QLineEdit>("dialog_138", "control_1000") != nullptr; },
        [&] {
            read_line();
            QTest::keyClicks(child<QLineEdit>("dialog_138", "control_1000"), "Ab3dEf7h");
            return true;
        },
        [] { return g_pair_code_length == 8 && child<QLineEdit>("dialog_138", "control_1000")->text() == "Ab3dEf7h"; },
        [] {
            QTest::keyClick(child<QLineEdit>("dialog_138", "control_1000"), Qt::Key_Return);
            return true;
        },
    });
    ui::post_message(main, IDM_PAIR_ERROR_DLG, 0, 0);
    EXPECT_TRUE(wait_for([&] { return user.finished() && shown("dialog_138") == nullptr; }))
        << "reached step " << user.reached();
    EXPECT_EQ(line, "Invalid Paircode. Please retry");
    EXPECT_TRUE(beside) << "the line covers the field";
    EXPECT_EQ(selected, "K7dLq2Zx");
    EXPECT_TRUE(focused);
    EXPECT_EQ(ui::tray_record().tip, "Invalid Paircode. Please retry");
    EXPECT_EQ(ui::tray_record().balloon_text, "Invalid Paircode. Please retry");
    EXPECT_EQ(std::string(pairing_choices().code), "Ab3dEf7h");
    EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);

    std::string line_at_open, selected_at_open;
    Driver again({
        [] { return child<QLineEdit>("dialog_138", "control_1000") != nullptr; },
        [&] {
            read_line();
            line_at_open = line;
            selected_at_open = selected;
            ui::post_message(main, IDM_PAIR_ERROR_DLG, 0, 0);
            return true;
        },
        [] { return !child<QLabel>("dialog_138", "control_1013")->text().isEmpty(); },
        [&] {
            read_line();
            QTest::keyClick(shown("dialog_138"), Qt::Key_Escape);
            return true;
        },
    });
    ui::post_message(main, ui::kMsgCommand, ui::command_wparam(static_cast<uint16_t>(IDM_TRAY_PAIR), ui::kNotifyClicked), 0);
    EXPECT_TRUE(wait_for([&] { return again.finished() && shown("dialog_138") == nullptr; }))
        << "reached step " << again.reached();
    EXPECT_EQ(line_at_open, "");
    EXPECT_EQ(selected_at_open, "");
    EXPECT_EQ(line, "Invalid Paircode. Please retry");
    EXPECT_EQ(selected, "Ab3dEf7h");
    EXPECT_TRUE(focused);
    ui::destroy_window(main);
}

// The address control takes 0 to 255 per field and moves on by itself; Pair hands the address to
// the session.
TEST_F(Dialogs, TypedAddressIsHandedToTheSession)
{
    test_support::change_config([&](machine_config& m) { m.ip_pairing_en = 1; });
    bool refused_above_255 = false;
    std::string title;
    Driver user({
        [] { return child<QWidget>("dialog_148", "ip_1010") != nullptr; },
        [&] {
            title = shown_title(shown("dialog_148"));
            // Each field shows 0 at first; the person types over it.
            auto over = [](const char* field, const char* text) {
                auto* f = child<QLineEdit>("dialog_148", field);
                f->selectAll();
                QTest::keyClicks(f, text);
                return f->text();
            };
            refused_above_255 = over("octet0", "300") == "30";
            over("octet0", "192");
            over("octet1", "168");
            over("octet2", "7");
            over("octet3", "21");
            return true;
        },
        [] { return child<QLineEdit>("dialog_148", "octet3")->text() == "21"; },
        [] {
            // The click takes its turn after the typing.
            QTest::mouseClick(child<QPushButton>("dialog_148", "control_1"), Qt::LeftButton);
            return true;
        },
    });
    EXPECT_EQ(run_ip_pairing_dialog(owner_), PAIR_DLG_SUBMITTED);
    EXPECT_TRUE(user.finished()) << "reached step " << user.reached();
    EXPECT_TRUE(refused_above_255);
    EXPECT_EQ(title, "Pellucor") << "the title bar shows the caption alone";
    EXPECT_EQ(g_manual_ip_octets, (std::array<uint8_t, 4>{192, 168, 7, 21}));
    EXPECT_EQ(wake_.wait(0), platform::kWaitObject0);

    // Opened again, it shows the address typed before.
    std::string shown_again;
    Driver again({
        [] { return child<QWidget>("dialog_148", "ip_1010") != nullptr; },
        [&] {
            for (const char* f : {"octet0", "octet1", "octet2", "octet3"})
                shown_again += child<QLineEdit>("dialog_148", f)->text().toStdString() + ".";
            QTest::keyClick(shown("dialog_148"), Qt::Key_Escape);
            return true;
        },
    });
    EXPECT_EQ(run_ip_pairing_dialog(owner_), PAIR_DLG_CANCELLED);
    EXPECT_EQ(shown_again, "192.168.7.21.");
}

// A worker's box is shown by the main thread with the box's caption, text, icon and buttons; the
// worker waits and gets the person's answer.
TEST(MessageBoxes, WorkersBoxIsAnsweredOnTheMainThread)
{
    std::atomic<int> answer{-1};
    std::thread worker([&answer] {
        answer = static_cast<int>(ui::message_box(ui::MessageBoxSpec{
            "Do you want to really exit Pellucor Application?", "Kalvex Virtual USB", ui::MbIcon::warning,
            ui::MbButtons::yes_no, true}));
    });
    std::string seen;
    Driver user({
        [] { return shown("message_box") != nullptr; },
        [&] {
            auto* box = static_cast<QMessageBox*>(shown("message_box"));
            seen = box->windowTitle().toStdString() + "|" + box->text().toStdString() + "|" +
                   std::to_string(box->icon() == QMessageBox::Warning) + "|" +
                   std::to_string(box->buttons().size()) + "|" +
                   std::to_string((box->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
            return true;
        },
    });
    EXPECT_TRUE(wait_for([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_EQ(answer.load(), static_cast<int>(ui::MbAnswer::no));
    EXPECT_EQ(seen, "Kalvex Virtual USB|Do you want to really exit Pellucor Application?|1|2|1");
}

}  // namespace

namespace {

std::atomic<int> g_served{0};

intptr_t counting_proc(ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    if (msg == ui::kMsgApp)
        ++g_served;
    return ui::default_window_proc(window, msg, wparam, lparam);
}

// A worker's box over an open dialog: the window's messages are still served while both are open,
// and each ends with its own answer.
TEST_F(Dialogs, WorkersBoxOverAnOpenDialogKeepsTheWindowServed)
{
    const ui::Window counter = ui::create_window(counting_proc, "counter");
    g_served = 0;
    std::atomic<int> answer{-1};
    std::thread worker;
    int served_with_box_open = 0;
    Driver user({
        [] { return child<QLineEdit>("dialog_138", "control_1000") != nullptr; },
        [&] {
            worker = std::thread([&answer] {
                answer = static_cast<int>(ui::message_box(ui::MessageBoxSpec{
                    "No mic device found.", "Pellucor", ui::MbIcon::warning, ui::MbButtons::ok, false}));
            });
            return true;
        },
        [] { return shown("message_box") != nullptr; },
        [&] {
            ui::post_message(counter, ui::kMsgApp, 0, 0);
            return true;
        },
        [&] { return g_served.load() == 1; },
        [&] {
            served_with_box_open = shown("message_box") != nullptr ? g_served.load() : -1;
            QTest::keyClick(shown("message_box"), Qt::Key_Return);
            return true;
        },
        [&] { return answer.load() != -1; },
        [] {
            QTest::keyClick(shown("dialog_138"), Qt::Key_Escape);
            return true;
        },
    });
    EXPECT_EQ(run_pair_code_dialog(owner_), PAIR_DLG_CANCELLED);
    if (worker.joinable())
        worker.join();
    EXPECT_TRUE(user.finished()) << "reached step " << user.reached();
    EXPECT_EQ(served_with_box_open, 1);
    EXPECT_EQ(answer.load(), static_cast<int>(ui::MbAnswer::ok));
    ui::destroy_window(counter);
}

}  // namespace
