// The user interface's side of the lower layers' notices (usbdev/ui_notices.h): what each one
// does to the main window, the pair dialog, a message box or the tray.
#pragma once

#include "usbdev/ui_notices.h"

// Carries one notice out; false when the window message or the timer could not be set.
bool show_ui_notice(ui_notice notice, const ui_notice_arg& arg);

// Installs the sink and the tray reader; the main window is created first.
void install_ui_notices();
