// Balloons as the desktop's notifications (org.freedesktop.Notifications on the session bus),
// internal to the desktop backend. A notification names the program by its desktop entry, so the
// daemon's do-not-disturb, history and per-program settings apply to it.
#pragma once

#include <QIcon>
#include <QString>

namespace platform::ui::desktop {

// Starts following the notification daemon; false without a session bus.
bool notifications_start();
void notifications_stop();

// Whether a daemon runs, or the bus starts one on the first notification.
bool notification_daemon_present();

// Sends one notification that takes the place of the previous one; not waited for.
void notify(const QString& title, const QString& text, const QIcon& icon, int timeout_ms);

}  // namespace platform::ui::desktop
