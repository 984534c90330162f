/*
 * Builds popup menus as trees of items and turns the choice a backend reports into a command
 * posted to the owner window. The reported number is checked against the same tree that was shown,
 * and only then goes to the owner's queue through post_message(). The tray menu is not stored:
 * g_tray_source holds, under its lock, the function that builds it, and each request runs that
 * function anew.
 */
#include "platform/ui/menu.h"

#include <mutex>

#include "platform/log/log.h"
#include "platform/ui/backend.h"
#include "platform/ui/message_queue.h"

namespace platform::ui {

namespace {

const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view text)
{
    // An item is compared before its children, so a submenu whose own text matches wins over an
    // entry inside it. Separators are passed over because their text is empty and would match an
    // empty search.
    for (const MenuItem& item : items) {
        if (item.kind != MenuItem::Kind::separator && item.text == text)
            return &item;
        if (item.kind == MenuItem::Kind::submenu)
            if (const MenuItem* found = find_in(item.items, text))
                return found;
    }
    return nullptr;
}

bool choosable_in(const std::vector<MenuItem>& items, uint32_t command)
{
    // Labels carry command 0, so the test of the kind keeps a choice of 0 from matching one.
    for (const MenuItem& item : items) {
        if (item.kind == MenuItem::Kind::command && item.command == command && !item.grayed)
            return true;
        // A grayed submenu cannot be opened, so nothing below it can be chosen.
        if (item.kind == MenuItem::Kind::submenu && !item.grayed && choosable_in(item.items, command))
            return true;
    }
    return false;
}

struct TraySource {
    std::mutex lock;
    Window owner;
    MenuSource source;
};
TraySource g_tray_source;

}  // namespace

void set_tray_menu_source(Window owner, MenuSource source)
{
    std::lock_guard guard(g_tray_source.lock);
    g_tray_source.owner = owner;
    g_tray_source.source = std::move(source);
}

bool tray_menu_now(Window& owner, Menu& menu)
{
    MenuSource source;
    {
        // The source is copied under the lock but called after it is released, so a source that
        // calls set_tray_menu_source() itself does not deadlock on the mutex.
        std::lock_guard guard(g_tray_source.lock);
        if (!g_tray_source.source)
            return false;
        owner = g_tray_source.owner;
        source = g_tray_source.source;
    }
    menu = source();
    return true;
}

Menu& Menu::add_command(uint32_t command, std::string text, bool grayed)
{
    items.push_back(MenuItem{MenuItem::Kind::command, command, std::move(text), grayed, {}});
    return *this;
}

Menu& Menu::add_label(std::string text, bool grayed)
{
    items.push_back(MenuItem{MenuItem::Kind::label, 0, std::move(text), grayed, {}});
    return *this;
}

Menu& Menu::add_separator()
{
    items.push_back(MenuItem{MenuItem::Kind::separator, 0, {}, false, {}});
    return *this;
}

Menu& Menu::add_submenu(std::string text, Menu submenu)
{
    items.push_back(MenuItem{MenuItem::Kind::submenu, 0, std::move(text), false, std::move(submenu.items)});
    return *this;
}

const MenuItem* Menu::find_text(std::string_view text) const { return find_in(items, text); }

bool Menu::can_choose(uint32_t command) const { return choosable_in(items, command); }

bool track_popup_menu(const Menu& menu, Window owner)
{
    const auto chosen = backend().track_menu(menu, owner);
    if (!chosen)
        return false;
    // Commands travel in the low 16 bits of wparam.
    if (*chosen > 0xFFFF || !menu.can_choose(*chosen)) {
        DUVO_LOG(DUVO_DBG_DBG, "Menu: choice 0x%X is not an item of the menu, dropped", *chosen);
        return false;
    }
    // The range check above makes this cast lossless; without it 0x10005 would arrive as command
    // 5. A failed post, for instance to a full queue, also returns false.
    return post_message(owner, kMsgCommand, command_wparam(static_cast<uint16_t>(*chosen), kNotifyClicked), 0);
}

}  // namespace platform::ui

