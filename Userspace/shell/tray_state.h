// The tray icon's state as the lower layers' notices (through the ui_notices sink) and the main window change it.
#pragma once

#include <cstdint>
#include <string_view>

// A tray state: icon and tip always; the balloon only when "NOTIFY_MSG_EN" is set (an empty
// balloon clears the last one). Then the desktop is told. A paired state's tip (and the log) also says
// so when the device's sound card goes to another user, the one of the seat's active session.
void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon);

// The seats' records changed: when the sound card goes to another user than a paired state's tip
// says, the tip (and the log) says anew whose it is; no balloon.
void refresh_tray_seat_note();
