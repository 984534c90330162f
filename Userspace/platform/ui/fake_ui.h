// The recording fake of the user interface, for tests.
//
// While a FakeUi lives it is the backend in force (the previous one comes back when it goes).
// It records every box, tray change, menu, dialog and focus request, and plays the user from a
// script written beforehand:
//   - boxes take the queued answers in order; with the script empty a box is dismissed
//     (Cancel, No, or OK). An answer can first serve the thread's pending messages, as a box
//     that stays open a while does.
//   - menus take the queued choices (by item text) in order; none chooses nothing.
//   - dialogs take the queued actions in order whenever the dialog's thread has nothing else to
//     do; with the script empty the dialog is closed as Cancel would close it.
// The script is shared by all threads; records come back as copies.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/tray.h"

namespace platform::ui {

class FakeUi final : public Backend {
public:
    struct BoxRecord {
        MessageBoxSpec box;
        MbAnswer answer = MbAnswer::ok;
    };
    struct TrayEvent {
        TrayOp op = TrayOp::modify;
        TrayRecord record;
        bool accepted = false;
    };
    struct MenuRecord {
        Menu menu;
        Window owner;
        std::optional<uint32_t> chosen;
    };
    struct DialogRecord {
        Window window;
        DialogTemplate tmpl;
        std::vector<ControlState> opened;  // after the procedure's initialisation
        std::vector<ControlState> closed;  // when it ended
        intptr_t result = 0;
        bool ended = false;
    };

    FakeUi();
    ~FakeUi() override;

    // ---- the script ----
    void answer(MbAnswer answer, bool serve_messages_first = false);
    void choose_menu(std::string item_text);
    void type(int control, std::string text);
    void clear(int control);
    void type_ip(int control, std::string text);
    void click(int control);
    void close_dialog();
    // Posts a message; an empty target means the dialog that takes the action.
    void post(Window target, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
    // Lets the dialog's thread wait for its next message before the next action.
    void wait_for_message();
    size_t script_left() const;

    // ---- the simulated desktop ----
    void set_desktop(const Rect& rect);
    // The taskbar restarts: the icon is gone and "TaskbarCreated" is posted to every window.
    void restart_taskbar();
    bool tray_shown() const;

    // ---- records ----
    std::vector<BoxRecord> boxes() const;
    std::vector<TrayEvent> tray_events() const;
    std::vector<MenuRecord> menus() const;
    std::vector<DialogRecord> dialogs() const;
    std::vector<Window> focused() const;
    // Script steps the user could not do (a disabled button, a menu item not offered, an answer
    // the box does not have, text over a limit), described in words.
    std::vector<std::string> refused() const;

    // ---- Backend ----
    MbAnswer message_box(const MessageBoxSpec& box) override;
    bool tray(TrayOp op, const TrayRecord& record) override;
    std::optional<uint32_t> track_menu(const Menu& menu, Window owner) override;
    void dialog_opened(Window dialog, const DialogTemplate& tmpl) override;
    bool dialog_idle(Window dialog) override;
    void dialog_closed(Window dialog, intptr_t result) override;
    Rect desktop() override;
    void focus(Window window) override;

private:
    struct BoxStep {
        MbAnswer answer;
        bool serve_first;
    };
    struct Action {
        enum class Kind { type, clear, type_ip, click, close, post, wait };
        Kind kind;
        int control = 0;
        std::string text;
        Window target;
        uint32_t msg = 0;
        uintptr_t wparam = 0;
        intptr_t lparam = 0;
    };

    void refuse(std::string what);

    mutable std::mutex lock_;
    std::deque<BoxStep> box_script_;
    std::deque<std::string> menu_script_;
    std::deque<Action> dialog_script_;
    Rect desktop_{0, 0, 1920, 1080};
    bool tray_shown_ = false;
    std::vector<BoxRecord> boxes_;
    std::vector<TrayEvent> tray_events_;
    std::vector<MenuRecord> menus_;
    std::vector<DialogRecord> dialogs_;
    std::vector<Window> focused_;
    std::vector<std::string> refused_;
    BackendInstaller installer_{*this};  // last: installed once everything above exists
};

}  // namespace platform::ui
