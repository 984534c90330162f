#include "platform/ui/fake_ui.h"

#include "platform/ui/dialog_input.h"
#include "platform/ui/message_queue.h"

namespace platform::ui {

FakeUi::FakeUi() = default;
FakeUi::~FakeUi() = default;

void FakeUi::answer(MbAnswer answer, bool serve_messages_first)
{
    std::lock_guard guard(lock_);
    box_script_.push_back(BoxStep{answer, serve_messages_first});
}

void FakeUi::choose_menu(std::string item_text)
{
    std::lock_guard guard(lock_);
    menu_script_.push_back(std::move(item_text));
}

void FakeUi::type(int control, std::string text)
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::type, control, std::move(text), {}});
}

void FakeUi::clear(int control)
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::clear, control, {}, {}});
}

void FakeUi::type_ip(int control, std::string text)
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::type_ip, control, std::move(text), {}});
}

void FakeUi::click(int control)
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::click, control, {}, {}});
}

void FakeUi::close_dialog()
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::close, 0, {}, {}});
}

void FakeUi::post(Window target, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::post, 0, {}, target, msg, wparam, lparam});
}

void FakeUi::wait_for_message()
{
    std::lock_guard guard(lock_);
    dialog_script_.push_back(Action{Action::Kind::wait, 0, {}, {}});
}

size_t FakeUi::script_left() const
{
    std::lock_guard guard(lock_);
    return box_script_.size() + menu_script_.size() + dialog_script_.size();
}

void FakeUi::set_desktop(const Rect& rect)
{
    std::lock_guard guard(lock_);
    desktop_ = rect;
}

void FakeUi::restart_taskbar()
{
    {
        std::lock_guard guard(lock_);
        tray_shown_ = false;
    }
    post_to_all_windows(register_message("TaskbarCreated"), 0, 0);
}

bool FakeUi::tray_shown() const
{
    std::lock_guard guard(lock_);
    return tray_shown_;
}

std::vector<FakeUi::BoxRecord> FakeUi::boxes() const
{
    std::lock_guard guard(lock_);
    return boxes_;
}

std::vector<FakeUi::TrayEvent> FakeUi::tray_events() const
{
    std::lock_guard guard(lock_);
    return tray_events_;
}

std::vector<FakeUi::MenuRecord> FakeUi::menus() const
{
    std::lock_guard guard(lock_);
    return menus_;
}

std::vector<FakeUi::DialogRecord> FakeUi::dialogs() const
{
    std::lock_guard guard(lock_);
    return dialogs_;
}

std::vector<Window> FakeUi::focused() const
{
    std::lock_guard guard(lock_);
    return focused_;
}

std::vector<std::string> FakeUi::refused() const
{
    std::lock_guard guard(lock_);
    return refused_;
}

void FakeUi::refuse(std::string what)
{
    std::lock_guard guard(lock_);
    refused_.push_back(std::move(what));
}

MbAnswer FakeUi::message_box(const MessageBoxSpec& box)
{
    std::optional<BoxStep> step;
    size_t index = 0;
    {
        std::lock_guard guard(lock_);
        if (!box_script_.empty()) {
            step = box_script_.front();
            box_script_.pop_front();
        }
        index = boxes_.size();
        boxes_.push_back(BoxRecord{box, dismiss_answer(box.buttons)});
    }
    if (step && step->serve_first)
        pump_messages();
    MbAnswer answer = dismiss_answer(box.buttons);
    if (step) {
        if (answer_fits(box.buttons, step->answer))
            answer = step->answer;
        else
            refuse(std::string("answer ") + answer_name(step->answer) + " to the box \"" + box.text + "\"");
    }
    std::lock_guard guard(lock_);
    boxes_[index].answer = answer;
    return answer;
}

bool FakeUi::tray(TrayOp op, const TrayRecord& record)
{
    std::lock_guard guard(lock_);
    const bool accepted = tray_op_accepted(op, tray_shown_);
    tray_events_.push_back(TrayEvent{op, record, accepted});
    return accepted;
}

std::optional<uint32_t> FakeUi::track_menu(const Menu& menu, Window owner)
{
    std::optional<std::string> pick;
    {
        std::lock_guard guard(lock_);
        if (!menu_script_.empty()) {
            pick = std::move(menu_script_.front());
            menu_script_.pop_front();
        }
    }
    std::optional<uint32_t> chosen;
    if (pick && !pick->empty()) {
        const MenuItem* item = menu.find_text(*pick);
        if (item != nullptr && item->kind == MenuItem::Kind::command && menu.can_choose(item->command))
            chosen = item->command;
        else
            refuse("menu item \"" + *pick + "\"");
    }
    std::lock_guard guard(lock_);
    menus_.push_back(MenuRecord{menu, owner, chosen});
    return chosen;
}

void FakeUi::dialog_opened(Window dialog, const DialogTemplate& tmpl)
{
    auto controls = dialog_controls(dialog);
    std::lock_guard guard(lock_);
    dialogs_.push_back(DialogRecord{dialog, tmpl, std::move(controls), {}, 0, false});
}

bool FakeUi::dialog_idle(Window dialog)
{
    std::optional<Action> action;
    {
        std::lock_guard guard(lock_);
        if (!dialog_script_.empty()) {
            action = std::move(dialog_script_.front());
            dialog_script_.pop_front();
        }
    }
    if (!action) {
        dismiss_dialog(dialog);
        return true;
    }
    const std::string control = std::to_string(action->control);
    switch (action->kind) {
    case Action::Kind::type:
        if (!input_type(dialog, action->control, action->text))
            refuse("type \"" + action->text + "\" into " + control);
        break;
    case Action::Kind::clear:
        if (!input_clear(dialog, action->control))
            refuse("clear " + control);
        break;
    case Action::Kind::type_ip:
        if (!input_ip(dialog, action->control, action->text))
            refuse("type address \"" + action->text + "\" into " + control);
        break;
    case Action::Kind::click:
        if (!input_click(dialog, action->control))
            refuse("click " + control);
        break;
    case Action::Kind::close:
        input_close(dialog);
        break;
    case Action::Kind::post:
        if (!post_message(action->target ? action->target : dialog, action->msg, action->wparam, action->lparam))
            refuse("post message " + std::to_string(action->msg));
        break;
    case Action::Kind::wait:
        return false;
    }
    return true;
}

void FakeUi::dialog_closed(Window dialog, intptr_t result)
{
    auto controls = dialog_controls(dialog);
    std::lock_guard guard(lock_);
    for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
        if (it->window == dialog && !it->ended) {
            it->closed = std::move(controls);
            it->result = result;
            it->ended = true;
            break;
        }
    }
}

Rect FakeUi::desktop()
{
    std::lock_guard guard(lock_);
    return desktop_;
}

void FakeUi::focus(Window window)
{
    std::lock_guard guard(lock_);
    focused_.push_back(window);
}

}  // namespace platform::ui
