#include "platform/ui/dialog.h"

#include <algorithm>
#include <cstdlib>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/ui/backend.h"
#include "platform/ui/dialog_state.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"

namespace platform::ui {

namespace detail {

std::shared_ptr<WindowEntry> find_dialog(Window window)
{
    auto entry = find_window(window);
    if (!entry || !entry->dialog) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    return entry;
}

ControlState* find_control(DialogState& state, int id)
{
    for (ControlState& c : state.controls)
        if (c.id == id)
            return &c;
    set_last_error(kErrInvalidHandle);
    return nullptr;
}

void notify(const WindowEntry& dialog, int id, uint16_t notification)
{
    const uintptr_t wparam = command_wparam(static_cast<uint16_t>(id), notification);
    if (dialog.queue->owner == std::this_thread::get_id())
        dialog.proc(dialog.self, kMsgCommand, wparam, 0);
    else
        post_message(dialog.self, kMsgCommand, wparam, 0);
}

}  // namespace detail

namespace {

// Calls fn(control) under the dialog's lock for a control of an allowed kind.
template <class Fn>
bool with_control(Window dialog, int id, std::initializer_list<ControlKind> kinds, Fn&& fn)
{
    const auto entry = detail::find_dialog(dialog);
    if (!entry)
        return false;
    std::lock_guard guard(entry->dialog->lock);
    ControlState* c = detail::find_control(*entry->dialog, id);
    if (c == nullptr)
        return false;
    if (kinds.size() != 0 && std::find(kinds.begin(), kinds.end(), c->kind) == kinds.end()) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    fn(*c);
    return true;
}

ControlState initial_state(const ControlTemplate& t)
{
    ControlState c;
    c.id = t.id;
    c.kind = t.kind;
    c.text = t.text;
    c.limit = t.text_limit == 0 ? kEditDefaultLimit : t.text_limit;
    c.enabled = t.enabled;
    c.checked = t.checked;
    return c;
}

Rect initial_rect(const DialogTemplate& t, const Rect& desktop)
{
    const int w = t.width * kDialogBaseUnitX / 4;
    const int h = t.height * kDialogBaseUnitY / 8;
    if (t.centred) {
        const int x = desktop.left + (desktop.width() - w) / 2;
        const int y = desktop.top + (desktop.height() - h) / 2;
        return Rect{x, y, x + w, y + h};
    }
    const int x = desktop.left + t.x * kDialogBaseUnitX / 4;
    const int y = desktop.top + t.y * kDialogBaseUnitY / 8;
    return Rect{x, y, x + w, y + h};
}

bool dialog_ended(const detail::DialogState& state)
{
    std::lock_guard guard(state.lock);
    return state.ended;
}

}  // namespace

int IpAddress::filled() const
{
    int n = 0;
    for (bool b : blank)
        n += b ? 0 : 1;
    return n;
}

intptr_t run_dialog(const DialogTemplate& tmpl, DialogProc proc, Window owner, intptr_t param)
{
    if (proc == nullptr) {
        set_last_error(kErrInvalidParameter);
        return -1;
    }
    if (owner && !is_window(owner)) {
        set_last_error(kErrInvalidHandle);
        return -1;
    }
    // Dialog units are small numbers; a template that overflows pixel arithmetic is refused.
    constexpr int kMaxUnits = 1 << 16;
    if (tmpl.width < 0 || tmpl.height < 0 || tmpl.width > kMaxUnits || tmpl.height > kMaxUnits ||
        std::abs(tmpl.x) > kMaxUnits || std::abs(tmpl.y) > kMaxUnits) {
        set_last_error(kErrInvalidParameter);
        return -1;
    }

    auto state = std::make_shared<detail::DialogState>();
    state->tmpl = tmpl;
    state->owner = owner;
    for (const ControlTemplate& t : tmpl.controls)
        state->controls.push_back(initial_state(t));

    auto entry = std::make_shared<detail::WindowEntry>();
    entry->proc = proc;
    entry->queue = detail::this_thread_queue();
    entry->title = tmpl.caption;
    entry->rect = initial_rect(tmpl, backend().desktop());
    entry->dialog = state;
    const Window dlg = detail::add_window(entry);
    if (!dlg) {
        set_last_error(kErrNotEnoughMemory);
        return -1;
    }

    proc(dlg, kMsgInitDialog, 0, param);
    backend().dialog_opened(dlg, tmpl);

    bool quit_seen = false;
    int quit_code = 0;
    while (!dialog_ended(*state)) {
        Message m;
        if (!peek_message(m)) {
            if (dialog_ended(*state))
                break;
            if (backend().dialog_idle(dlg))
                continue;
            get_message(m);
        }
        if (m.id == kMsgQuit) {
            quit_seen = true;
            quit_code = static_cast<int>(static_cast<unsigned>(m.wparam));
            end_dialog(dlg, 0);
            break;
        }
        dispatch_message(m);
    }

    intptr_t result = 0;
    {
        std::lock_guard guard(state->lock);
        result = state->result;
    }
    backend().dialog_closed(dlg, result);
    destroy_window(dlg);
    if (quit_seen)
        post_quit(quit_code);
    return result;
}

bool end_dialog(Window dialog, intptr_t result)
{
    const auto entry = detail::find_dialog(dialog);
    if (!entry)
        return false;
    {
        std::lock_guard guard(entry->dialog->lock);
        if (entry->dialog->ended) {
            set_last_error(kErrInvalidHandle);
            return false;
        }
        entry->dialog->ended = true;
        entry->dialog->result = result;
    }
    // The dialog's loop notices at its next turn; from another thread, give it one.
    if (entry->queue->owner != std::this_thread::get_id())
        post_message(dialog, kMsgNull, 0, 0);
    return true;
}

bool set_item_text(Window dialog, int id, std::string_view text)
{
    bool is_edit = false;
    if (!with_control(dialog, id, {ControlKind::text, ControlKind::button, ControlKind::default_button,
                                   ControlKind::check_box, ControlKind::edit},
                      [&](ControlState& c) {
                          c.text = std::string(text);
                          is_edit = c.kind == ControlKind::edit;
                      }))
        return false;
    if (is_edit)
        if (const auto entry = detail::find_dialog(dialog))
            detail::notify(*entry, id, kNotifyEditChange);
    return true;
}

std::string get_item_text(Window dialog, int id, size_t max_bytes)
{
    std::string out;
    if (!with_control(dialog, id, {}, [&](ControlState& c) { out = cut_utf8(c.text, max_bytes); }))
        return {};
    set_last_error(kErrSuccess);
    return out;
}

int item_text_length(Window dialog, int id)
{
    int n = -1;
    with_control(dialog, id, {}, [&](ControlState& c) { n = static_cast<int>(c.text.size()); });
    return n;
}

bool set_item_limit(Window dialog, int id, uint32_t max_bytes)
{
    return with_control(dialog, id, {ControlKind::edit},
                        [&](ControlState& c) { c.limit = max_bytes == 0 ? kEditDefaultLimit : max_bytes; });
}

bool select_item_text(Window dialog, int id)
{
    return with_control(dialog, id, {ControlKind::edit}, [](ControlState& c) { ++c.selections; });
}

bool enable_item(Window dialog, int id, bool enabled)
{
    return with_control(dialog, id, {}, [&](ControlState& c) { c.enabled = enabled; });
}

bool item_enabled(Window dialog, int id)
{
    bool enabled = false;
    with_control(dialog, id, {}, [&](ControlState& c) { enabled = c.enabled; });
    return enabled;
}

bool check_item(Window dialog, int id, bool checked)
{
    return with_control(dialog, id, {ControlKind::check_box}, [&](ControlState& c) { c.checked = checked; });
}

bool item_checked(Window dialog, int id)
{
    bool checked = false;
    with_control(dialog, id, {ControlKind::check_box}, [&](ControlState& c) { checked = c.checked; });
    return checked;
}

bool set_ip_address(Window dialog, int id, const std::array<uint8_t, 4>& octets)
{
    return with_control(dialog, id, {ControlKind::ip_address}, [&](ControlState& c) {
        c.ip.octets = octets;
        c.ip.blank = {false, false, false, false};
    });
}

int get_ip_address(Window dialog, int id, std::array<uint8_t, 4>& octets)
{
    int filled = -1;
    with_control(dialog, id, {ControlKind::ip_address}, [&](ControlState& c) {
        for (size_t i = 0; i < 4; ++i)
            octets[i] = c.ip.blank[i] ? 0 : c.ip.octets[i];
        filled = c.ip.filled();
    });
    return filled;
}

std::vector<ControlState> dialog_controls(Window dialog)
{
    const auto entry = detail::find_dialog(dialog);
    if (!entry)
        return {};
    std::lock_guard guard(entry->dialog->lock);
    return entry->dialog->controls;
}

bool is_dialog(Window window) { return detail::find_dialog(window) != nullptr; }

}  // namespace platform::ui
