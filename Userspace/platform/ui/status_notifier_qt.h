// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over the
// com.canonical.dbusmenu interface (internal to the desktop backend).
//
// The exported menu is the desktop's persistent tray menu: panels read it whenever they like
// (some never announce that they open it), item ids stay the same while the items do, and a
// change of the menu is announced only when something in it changed. The item never asks for
// attention: what a panel shows is always the state's icon. A watcher that starts (or restarts)
// after the program gets the item registered then.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>

class QAction;
class QMenu;

namespace platform::ui::desktop {

struct ItemHandlers {
    std::function<void(QAction*)> chosen;        // a menu item was clicked in the panel
    std::function<void()> menu_opening;          // the panel is about to show the menu
    std::function<void(int x, int y)> show_menu; // the panel asks the program to show it
    std::function<void()> activated;             // a left click on the icon
    std::function<void()> watcher_changed;       // a watcher appeared or went away
};

// Exports the item and its menu on the session bus and starts following the watcher. False when
// there is no session bus.
bool sni_start(QMenu& menu, ItemHandlers handlers);
void sni_stop();

// Whether a watcher (and so a panel that hosts items) is on the bus now.
bool sni_watcher_present();

// Shows the item with this icon and tip (registers it with the watcher when it is not yet).
void sni_show(const QIcon& icon, const QString& tip);
// Takes the item off the panels (its bus name is given up).
void sni_hide();
bool sni_shown();

// The menu's items changed in place: the panels are told.
void sni_menu_changed(bool layout_changed);

}  // namespace platform::ui::desktop
