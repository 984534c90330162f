// What a user does to a dialog, as a backend delivers it. Each call changes the control as the
// real control would (typed text stops at the limit, a check box toggles, a disabled control takes
// nothing) and sends the dialog procedure the notification, on the dialog's thread; calls from
// another thread fail with kErrInvalidHandle.
#pragma once

#include <string_view>

#include "platform/ui/window.h"

namespace platform::ui {

// Types text at the end of an edit control, character by character: each accepted character
// notifies kNotifyEditChange; a character over the limit is refused with kNotifyEditMaxText and
// ends the typing. Control characters are refused. True when every character went in.
bool input_type(Window dialog, int id, std::string_view text);

// Empties an edit control (one kNotifyEditChange when it held text).
bool input_clear(Window dialog, int id);

// Types an address into an IP-address control: up to four dot-separated fields of up to three
// digits; an empty field stays blank and a value above 255 becomes 255. Anything else is
// refused and leaves the control as it was.
bool input_ip(Window dialog, int id, std::string_view text);

// Clicks a button or check box (a check box toggles first). Refused when disabled.
bool input_click(Window dialog, int id);

// The user closes the dialog (system close): kMsgClose, then the Cancel command when the
// procedure returns 0 for it.
bool input_close(Window dialog);

// Closes the dialog as the user would; when that leaves it running, ends it with kIdCancel.
void dismiss_dialog(Window dialog);

}  // namespace platform::ui
