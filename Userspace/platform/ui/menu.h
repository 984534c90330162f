// Popup menus as an item model: the program builds one, the backend shows it, and the item the
// user chooses comes back to the owner window as kMsgCommand with wparam = the item's command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/window.h"

namespace platform::ui {

struct MenuItem {
    enum class Kind {
        command,    // choosable unless grayed
        label,      // text without a command: shown, never chosen
        separator,
        submenu,
    };
    Kind kind = Kind::command;
    uint32_t command = 0;
    std::string text;
    bool grayed = false;
    std::vector<MenuItem> items;  // submenu only
};

struct Menu {
    std::vector<MenuItem> items;

    Menu& add_command(uint32_t command, std::string text, bool grayed = false);
    Menu& add_label(std::string text, bool grayed = false);
    Menu& add_separator();
    Menu& add_submenu(std::string text, Menu submenu);

    // The first item (depth first, submenus included) with this text; nullptr when none.
    const MenuItem* find_text(std::string_view text) const;
    // Whether command belongs to an item the user can choose (a command item, not grayed).
    bool can_choose(uint32_t command) const;
};

// Shows the menu for owner at the pointer and tracks it until the user chooses or dismisses it.
// A chosen command is posted to owner as kMsgCommand (wparam = command_wparam(command, 0)).
// Returns whether a command was chosen; a choice the menu does not offer is dropped and logged.
bool track_popup_menu(const Menu& menu, Window owner);

// The tray icon's menu for the state the program is in now, built by the program that owns the
// icon. Panels read an icon's menu whenever they like, some without asking first: the desktop
// keeps the menu it exports filled from this source at all times and brings it up to date (item by
// item) when the state changes. Called on the thread that owns owner's window.
using MenuSource = std::function<Menu()>;
void set_tray_menu_source(Window owner, MenuSource source);
// The menu the source gives now; false when no source is set.
bool tray_menu_now(Window& owner, Menu& menu);

}  // namespace platform::ui
