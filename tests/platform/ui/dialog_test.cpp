/*
 * Runs modal dialogs against a scripted user. A test first queues typing, clicks and posted
 * messages in FakeUi, then calls run_dialog, which plays them through the dialog procedure and
 * returns the value passed to end_dialog. The procedures capture nothing and share their state
 * with the tests through globals. Afterwards the tests compare the result, the refused inputs and
 * the control states recorded when the dialog opened and closed. The last test has no FakeUi and
 * expects the dialog to cancel itself and log that.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/ui/dialog_input.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"

using namespace platform::ui;

namespace {

// The expected refusal texts quote these ids as numbers, such as "into 1000" for kCode, so a
// changed id must be changed there too.
constexpr int kCode = 1000;
constexpr int kAuto = 1012;
constexpr int kAddress = 1010;

// A code dialog in the manner of the program's own: the OK button is enabled exactly when the
// field holds 8 characters or the check box is checked.
DialogTemplate code_dialog()
{
    DialogTemplate t;
    t.resource = 138;
    t.caption = "Pellucor";
    t.width = 250;
    t.height = 85;
    // The false at the end of the OK row makes the button start disabled; update_ok enables it
    // later.
    t.controls = {
        {-1, ControlKind::picture, "", 0, 0, 250, 85},
        {kCode, ControlKind::edit, "", 73, 24, 73, 15},
        {kIdOk, ControlKind::default_button, "Pair", 73, 67, 50, 14, 0, false},
        {kIdCancel, ControlKind::button, "Cancel", 130, 67, 50, 14},
        {kAuto, ControlKind::check_box, "Auto Mode", 156, 30, 49, 10},
    };
    return t;
}

// Text that code_proc puts into the field at start; when empty, the field is left alone.
std::string g_initial_code;
std::string g_submitted;
int g_max_text_notes = 0;
// Atomic because one test polls it from a second thread. 0 means that no dialog has been
// initialised since SetUp; it is not cleared when a dialog closes.
std::atomic<uint32_t> g_dialog{0};

void update_ok(Window d)
{
    // Has to run after every change to the field or the check box. The limit of 8 set at init
    // makes 8 the most that can be typed.
    enable_item(d, kIdOk, item_checked(d, kAuto) || item_text_length(d, kCode) == 8);
}

// Returns 1 for what it handles and 0 for the rest. The tests tell the ways out apart by the
// result: 1 for OK, 2 for Cancel, 3 for a close from outside.
intptr_t code_proc(Window d, uint32_t msg, uintptr_t wparam, intptr_t)
{
    switch (msg) {
    case kMsgInitDialog:
        g_dialog = d.value;
        set_item_limit(d, kCode, 8);
        // No update_ok is needed here: setting the text sends a kCode command, and that branch
        // enables OK.
        if (!g_initial_code.empty())
            set_item_text(d, kCode, g_initial_code);
        return 1;
    case kMsgCommand:
        switch (command_id(wparam)) {
        case kCode:
            // Only this kind of notification is counted, but every kind goes on to update_ok.
            if (command_notification(wparam) == kNotifyEditMaxText)
                ++g_max_text_notes;
            update_ok(d);
            return 1;
        case kAuto:
            // Checking the box locks the field and enables OK whatever the text; unchecking it
            // brings back the rule of 8 characters.
            enable_item(d, kCode, !item_checked(d, kAuto));
            update_ok(d);
            return 1;
        case kIdOk:
            g_submitted = get_item_text(d, kCode, 8);
            end_dialog(d, 1);
            return 1;
        case kIdCancel:
            end_dialog(d, 2);
            return 1;
        }
        return 0;
    case kMsgDestroy:
        // 3 is the value main_proc posts. With any other wparam the message is handled but ends
        // nothing.
        if (wparam == 3)
            end_dialog(d, 3);
        return 1;
    }
    return 0;
}

// The reference points into cs, so it is good only as long as that vector. For an unknown id the
// test is marked as failed and a static default is returned, so callers can read the result
// without a check.
const ControlState& control(const std::vector<ControlState>& cs, int id)
{
    for (const ControlState& c : cs)
        if (c.id == id)
            return c;
    static const ControlState none;
    ADD_FAILURE() << "no control " << id;
    return none;
}

// The program's hidden main window: one message asks it to close the open dialog from outside,
// another to quit.
constexpr uint32_t kCloseDialog = kMsgApp + 0x12;
constexpr uint32_t kQuitNow = kMsgApp + 0x13;
// Posts to the dialog instead of ending it directly, so code_proc chooses the result. g_dialog is
// read when the message is served, so the dialog must have been initialised by then.
intptr_t main_proc(Window, uint32_t msg, uintptr_t, intptr_t)
{
    if (msg == kCloseDialog)
        post_message(Window{g_dialog}, kMsgDestroy, 3, 0);
    if (msg == kQuitNow)
        post_quit(5);
    return 0;
}

// Clears the globals of code_proc, since they outlive a single test. As a member, ui exists before
// SetUp creates the main window and is destroyed only after TearDown has removed it.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_initial_code.clear();
        g_submitted.clear();
        g_max_text_notes = 0;
        g_dialog = 0;
        main_ = create_window(main_proc, "main");
    }
    void TearDown() override { destroy_window(main_); }
    Window main_;
    FakeUi ui;
};

TEST_F(Dialogs, TypedCodeStopsAtTheLimitAndEnablesTheButtonAtEightCharacters)
{
    ui.type(kCode, "1234567");
    ui.click(kIdOk);            // still disabled: refused
    ui.type(kCode, "89");       // the 9 does not fit
    ui.click(kIdOk);
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 1);
    EXPECT_EQ(g_submitted, "12345678");
    EXPECT_EQ(g_max_text_notes, 1);
    const auto refused = ui.refused();
    // Listed as refused does not mean that nothing was taken: "89" appears in full although its 8
    // went into the field and enabled OK.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0], "click 1");
    EXPECT_EQ(refused[1], "type \"89\" into 1000");

    const auto rec = ui.dialogs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].tmpl.resource, 138u);
    EXPECT_FALSE(control(rec[0].opened, kIdOk).enabled);
    EXPECT_TRUE(control(rec[0].closed, kIdOk).enabled);
    EXPECT_EQ(control(rec[0].closed, kCode).text, "12345678");
    EXPECT_EQ(rec[0].result, 1);
    EXPECT_FALSE(is_window(rec[0].window)) << "the dialog is gone once it returned";
}

TEST_F(Dialogs, TextSetByTheProcedureNotifiesLikeTypedText)
{
    g_initial_code = "ABCDEFGH";
    ui.click(kIdOk);
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 1);
    EXPECT_EQ(g_submitted, "ABCDEFGH");
    // The opened state is recorded after kMsgInitDialog: the template disables OK, and the preset
    // text has already enabled it.
    EXPECT_TRUE(control(ui.dialogs()[0].opened, kIdOk).enabled);
}

TEST_F(Dialogs, CheckBoxTogglesAndDisabledFieldTakesNoTyping)
{
    // The first click checks the box and locks the field, so "x" is refused; the second unlocks it
    // and "y" goes in.
    ui.click(kAuto);
    ui.type(kCode, "x");
    ui.click(kAuto);
    ui.type(kCode, "y");
    ui.click(kIdCancel);
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 2);
    const auto rec = ui.dialogs()[0];
    EXPECT_FALSE(control(rec.closed, kAuto).checked);
    EXPECT_EQ(control(rec.closed, kCode).text, "y");
    ASSERT_EQ(ui.refused().size(), 1u);
    EXPECT_EQ(ui.refused()[0], "type \"x\" into 1000");
}

TEST_F(Dialogs, ClosedFromOutsideWhileTheMainWindowKeepsBeingServed)
{
    // Four characters leave OK disabled, and the script holds no click, so the 3 can only come
    // from the posted message.
    ui.type(kCode, "1234");
    ui.post(main_, kCloseDialog);  // the main window posts kMsgDestroy(3) to the dialog
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 3);
    EXPECT_EQ(ui.script_left(), 0u);
}

TEST_F(Dialogs, SystemCloseBecomesCancelAndAnIgnoredCancelStillEnds)
{
    ui.close_dialog();
    // This 2 is code_proc's own answer to the cancel command. The procedure below never calls
    // end_dialog, so run_dialog supplies kIdCancel itself.
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 2);

    // A procedure that handles nothing: with the script empty the dialog is dismissed all the same.
    EXPECT_EQ(run_dialog(code_dialog(), [](Window, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; }, main_),
              kIdCancel);
}

TEST_F(Dialogs, QuitWhileADialogRunsEndsItAndReachesTheOuterLoop)
{
    ui.post(main_, kQuitNow);
    // The quit ends the dialog with 0, without end_dialog. It must stay pending, so that the
    // get_message below returns false and carries the 5 given to post_quit.
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 0);
    Message m;
    EXPECT_FALSE(get_message(m));
    EXPECT_EQ(m.wparam, 5u);
}

TEST_F(Dialogs, EndedFromAnotherThreadWhileWaiting)
{
    // Without this step the script would be empty and the dialog would be dismissed before the
    // other thread could end it.
    ui.wait_for_message();
    // Polls for up to about 5 seconds until kMsgInitDialog has stored the window, because
    // end_dialog needs a dialog that already exists.
    std::thread ender([] {
        for (int i = 0; i < 5000 && g_dialog == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        end_dialog(Window{g_dialog}, 42);
    });
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main_), 42);
    ender.join();
}

TEST_F(Dialogs, PlacementFollowsTheDesktopAndMovesKeepTheSize)
{
    ui.set_desktop(Rect{100, 50, 1700, 950});
    DialogTemplate t = code_dialog();
    t.centred = true;
    // Static so that the lambda can use them without a capture.
    static Rect s_at_init, s_moved;
    static bool s_moved_ok;
    run_dialog(t, [](Window d, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
        if (msg == kMsgInitDialog) {
            window_rect(d, s_at_init);
            s_moved_ok = move_window(d, 1200, 700);
            window_rect(d, s_moved);
        }
        return 0;
    }, main_);
    // The 250 by 85 template becomes 437 by 170 on screen. The desktop is 1600 by 900 from (100,
    // 50), so left is 100 + 1163 / 2 = 681 and top is 50 + 730 / 2 = 415.
    EXPECT_EQ(s_at_init, (Rect{100 + (1600 - 437) / 2, 50 + (900 - 170) / 2, 100 + (1600 - 437) / 2 + 437,
                               50 + (900 - 170) / 2 + 170}));
    EXPECT_TRUE(s_moved_ok);
    // The move names only the top left corner; the size carries over, as 1200 + 437 = 1637 and 700
    // + 170 = 870.
    EXPECT_EQ(s_moved, (Rect{1200, 700, 1637, 870}));
}

// Control access misuse, checked from inside a running dialog.
struct Misuse {
    bool text_of_unknown_id_failed;
    uint32_t text_of_unknown_error;
    bool check_of_edit_failed;
    uint32_t check_of_edit_error;
    bool limit_of_button_failed;
    bool ip_of_edit_failed;
    bool focus_ok;
};
Misuse g_misuse;

// Makes its calls once, during init, and never ends the dialog; the empty script gets it
// dismissed.
intptr_t misuse_proc(Window d, uint32_t msg, uintptr_t, intptr_t)
{
    if (msg != kMsgInitDialog)
        return 0;
    std::array<uint8_t, 4> ip{};
    platform::set_last_error(0);
    // An empty string could also be the text of an empty field, so the error code is what shows
    // the failure. Each code is saved before the next call can replace it.
    g_misuse.text_of_unknown_id_failed = get_item_text(d, 4242, 8).empty();
    g_misuse.text_of_unknown_error = platform::last_error();
    g_misuse.check_of_edit_failed = !check_item(d, kCode, true);
    g_misuse.check_of_edit_error = platform::last_error();
    g_misuse.limit_of_button_failed = !set_item_limit(d, kIdOk, 3);
    // -1 marks failure, as 0 is a valid count for an address with no field filled.
    g_misuse.ip_of_edit_failed = get_ip_address(d, kCode, ip) == -1;
    g_misuse.focus_ok = set_focus(d);
    return 1;
}

TEST_F(Dialogs, ControlCallsOfTheWrongKindOrIdFail)
{
    // Starts with every flag false, so the checks fail if the procedure is never called.
    g_misuse = {};
    run_dialog(code_dialog(), misuse_proc, main_);
    EXPECT_TRUE(g_misuse.text_of_unknown_id_failed);
    EXPECT_EQ(g_misuse.text_of_unknown_error, platform::kErrInvalidHandle);
    EXPECT_TRUE(g_misuse.check_of_edit_failed);
    EXPECT_EQ(g_misuse.check_of_edit_error, platform::kErrInvalidParameter);
    EXPECT_TRUE(g_misuse.limit_of_button_failed);
    EXPECT_TRUE(g_misuse.ip_of_edit_failed);
    EXPECT_TRUE(g_misuse.focus_ok);
    EXPECT_EQ(ui.focused().size(), 1u);
    EXPECT_EQ(get_item_text(main_, kCode, 8), "") << "the main window is no dialog";
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
    // -1 reports a dialog that could not run, here for want of a procedure and then for an owner
    // that is no window.
    EXPECT_EQ(run_dialog(code_dialog(), nullptr, main_), -1);
    EXPECT_EQ(run_dialog(code_dialog(), code_proc, Window{0xFFFFFFF0}), -1);
}

// ---- the IP-address control ----

DialogTemplate address_dialog()
{
    DialogTemplate t;
    t.resource = 148;
    t.caption = "Pellucor";
    t.controls = {{kAddress, ControlKind::ip_address, "", 70, 32, 113, 13},
                  {kIdOk, ControlKind::default_button, "Pair"},
                  {kIdCancel, ControlKind::button, "Cancel"}};
    return t;
}

// g_shown goes into the control at init; g_read and g_filled receive what it holds when OK is
// clicked.
std::array<uint8_t, 4> g_shown{};
std::array<uint8_t, 4> g_read{};
int g_filled = 0;

intptr_t address_proc(Window d, uint32_t msg, uintptr_t wparam, intptr_t)
{
    if (msg == kMsgInitDialog)
        set_ip_address(d, kAddress, g_shown);
    if (msg == kMsgCommand && command_id(wparam) == kIdOk) {
        g_filled = get_ip_address(d, kAddress, g_read);
        end_dialog(d, 1);
    }
    return 0;
}

TEST_F(Dialogs, TypedAddressesFillTheFieldsOrAreRefused)
{
    struct Case {
        const char* typed;
        bool accepted;
        int filled;
        std::array<uint8_t, 4> octets;
    };
    const Case cases[] = {
        {"192.168.1.20", true, 4, {192, 168, 1, 20}},
        {"10..5", true, 2, {10, 0, 5, 0}},
        {"", true, 0, {0, 0, 0, 0}},
        {"0.0.0.0", true, 4, {0, 0, 0, 0}},
        {"300.1.999.7", true, 4, {255, 1, 255, 7}},
        {"1.2.3.4.5", false, 4, {9, 9, 9, 9}},  // refused: the address shown at start stays
        {"1a.2.3.4", false, 4, {9, 9, 9, 9}},
        {"1234.1.1.1", false, 4, {9, 9, 9, 9}},
    };
    g_shown = {9, 9, 9, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The list of refusals grows over all rounds, so each case compares with the count before
        // it.
        const size_t refused_before = ui.refused().size();
        ui.type_ip(kAddress, c.typed);
        ui.click(kIdOk);
        // Reset so that a run which never reaches the OK branch cannot pass on the count of the
        // case before.
        g_filled = -1;
        EXPECT_EQ(run_dialog(address_dialog(), address_proc, main_), 1);
        EXPECT_EQ(g_filled, c.filled);
        EXPECT_EQ(g_read, c.octets);
        EXPECT_EQ(ui.refused().size(), refused_before + (c.accepted ? 0 : 1));
    }
}

// ---- headless ----

TEST(HeadlessDialog, EndsAtOnceWithItsCancelResultAndALogLine)
{
    // The log goes to a temporary file so that the line can be read back.
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    FILE* saved_log = g_log_file.exchange(log);
    const uint32_t saved_level = LOG_LEVEL.exchange(DUVO_DBG_INFO);
    const Window main = create_window(main_proc, "main");

    EXPECT_EQ(run_dialog(code_dialog(), code_proc, main), 2) << "Cancel, through the procedure";
    EXPECT_EQ(run_dialog(code_dialog(), [](Window, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; }, main),
              kIdCancel);

    destroy_window(main);
    // Restored before the temporary file is closed, or later log lines would go to a closed FILE.
    g_log_file = saved_log;
    LOG_LEVEL = saved_level;
    std::fflush(log);
    std::rewind(log);
    char buf[4096] = {};
    // Reads one byte less than the zeroed buffer holds, so the text stays terminated.
    std::fread(buf, 1, sizeof buf - 1, log);
    std::fclose(log);
    EXPECT_NE(std::string(buf).find("Dialog \"Pellucor\" (138): no user here to fill it in, cancelled"),
              std::string::npos) << buf;
}

}  // namespace
