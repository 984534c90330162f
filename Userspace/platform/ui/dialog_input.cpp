#include "platform/ui/dialog_input.h"

#include <algorithm>
#include <optional>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/ui/dialog_state.h"

namespace platform::ui {

namespace {

// The dialog when the caller is its thread.
std::shared_ptr<detail::WindowEntry> own_dialog(Window dialog)
{
    auto entry = detail::find_dialog(dialog);
    if (entry && entry->queue->owner != std::this_thread::get_id()) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    return entry;
}

// The length of the UTF-8 character that starts with lead (1 for a stray byte).
size_t char_length(unsigned char lead)
{
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

enum class Typed { accepted, refused, full, gone };

// Adds one character under the lock; the notification is sent by the caller afterwards.
Typed type_one(detail::WindowEntry& entry, int id, std::string_view ch)
{
    std::lock_guard guard(entry.dialog->lock);
    ControlState* c = detail::find_control(*entry.dialog, id);
    if (c == nullptr || c->kind != ControlKind::edit || !c->enabled)
        return Typed::gone;
    if (static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7F)
        return Typed::refused;
    if (c->text.size() + ch.size() > c->limit)
        return Typed::full;
    c->text.append(ch);
    return Typed::accepted;
}

// A typed address, or nothing when the text is not one.
std::optional<IpAddress> parse_ip(std::string_view text)
{
    IpAddress ip;
    size_t field = 0;
    size_t digits = 0;
    unsigned value = 0;
    for (char ch : text) {
        if (ch == '.') {
            if (field == 3)
                return std::nullopt;
            ++field;
            digits = 0;
            value = 0;
            continue;
        }
        if (ch < '0' || ch > '9' || digits == 3)
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        ++digits;
        ip.octets[field] = static_cast<uint8_t>(value > 255 ? 255 : value);
        ip.blank[field] = false;
    }
    return ip;
}

}  // namespace

bool input_type(Window dialog, int id, std::string_view text)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return false;
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
        switch (type_one(*entry, id, text.substr(i, n))) {
        case Typed::accepted:
            detail::notify(*entry, id, kNotifyEditChange);
            break;
        case Typed::full:
            detail::notify(*entry, id, kNotifyEditMaxText);
            return false;
        case Typed::refused:
            return false;
        case Typed::gone:
            set_last_error(kErrInvalidHandle);
            return false;
        }
        i += n;
    }
    return true;
}

bool input_clear(Window dialog, int id)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return false;
    bool changed = false;
    {
        std::lock_guard guard(entry->dialog->lock);
        ControlState* c = detail::find_control(*entry->dialog, id);
        if (c == nullptr || c->kind != ControlKind::edit || !c->enabled)
            return false;
        changed = !c->text.empty();
        c->text.clear();
    }
    if (changed)
        detail::notify(*entry, id, kNotifyEditChange);
    return true;
}

bool input_ip(Window dialog, int id, std::string_view text)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return false;
    const auto ip = parse_ip(text);
    if (!ip)
        return false;
    {
        std::lock_guard guard(entry->dialog->lock);
        ControlState* c = detail::find_control(*entry->dialog, id);
        if (c == nullptr || c->kind != ControlKind::ip_address || !c->enabled)
            return false;
        c->ip = *ip;
    }
    detail::notify(*entry, id, kNotifyEditChange);
    return true;
}

bool input_click(Window dialog, int id)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return false;
    {
        std::lock_guard guard(entry->dialog->lock);
        ControlState* c = detail::find_control(*entry->dialog, id);
        if (c == nullptr || !c->enabled)
            return false;
        switch (c->kind) {
        case ControlKind::check_box:
            c->checked = !c->checked;
            break;
        case ControlKind::button:
        case ControlKind::default_button:
            break;
        default:
            return false;
        }
    }
    detail::notify(*entry, id, kNotifyClicked);
    return true;
}

bool input_close(Window dialog)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return false;
    if (entry->proc(dialog, kMsgClose, 0, 0) == 0 && is_window(dialog))
        entry->proc(dialog, kMsgCommand, command_wparam(kIdCancel, kNotifyClicked), 0);
    return true;
}

void dismiss_dialog(Window dialog)
{
    const auto entry = own_dialog(dialog);
    if (!entry)
        return;
    input_close(dialog);
    bool ended = false;
    {
        std::lock_guard guard(entry->dialog->lock);
        ended = entry->dialog->ended;
    }
    if (!ended) {
        DUVO_LOG(DUVO_DBG_DBG, "Dialog %u did not end on Cancel: ended with it", entry->dialog->tmpl.resource);
        end_dialog(dialog, kIdCancel);
    }
}

}  // namespace platform::ui
