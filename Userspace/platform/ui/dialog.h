// The dialog host: modal dialogs built from a template of controls, run on the calling thread.
//
// run_dialog() creates the dialog window, sends kMsgInitDialog to the dialog procedure, shows
// the dialog through the backend and then serves the thread's queue until end_dialog(): the
// program's other windows keep getting their messages meanwhile. The procedure gets
//   kMsgInitDialog (lparam: the run_dialog parameter), kMsgCommand (wparam: command_wparam(control
//   id, notification)), kMsgTimer, kMsgClose (the user closes the dialog; a procedure that returns
//   0 for it then gets the Cancel command), and whatever is posted to the dialog window.
// Control ids travel as 16 bits in commands (-1, the id of decorations, becomes 0xFFFF).
// A quit request met while a dialog runs ends the dialog with 0 and is left for the outer loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/window.h"

namespace platform::ui {

using DialogProc = intptr_t (*)(Window dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);

enum class ControlKind {
    text,            // static text
    picture,         // static image, shown under the other controls
    button,
    default_button,
    check_box,       // checks and unchecks itself when clicked
    edit,            // one line of text, at most its limit
    ip_address,      // four octets, each may be blank
};

// A control's edit limit when none is set, in bytes.
inline constexpr uint32_t kEditDefaultLimit = 32767;

// Pixels per 4 horizontal and 8 vertical dialog units (the 10-point dialog font).
inline constexpr int kDialogBaseUnitX = 7;
inline constexpr int kDialogBaseUnitY = 16;

struct ControlTemplate {
    int id = -1;
    ControlKind kind = ControlKind::text;
    std::string text;
    int x = 0;  // dialog units
    int y = 0;
    int width = 0;
    int height = 0;
    uint32_t text_limit = 0;  // edit: bytes; 0 = kEditDefaultLimit
    bool enabled = true;
    bool checked = false;     // check box
    uint32_t image = 0;       // picture: the image resource number
    int font_height = 0;      // 0: the dialog's font
    bool bold = false;
};

struct DialogTemplate {
    uint32_t resource = 0;  // the dialog's resource number (names it in logs and records)
    std::string caption;
    int x = 0;  // dialog units
    int y = 0;
    int width = 0;
    int height = 0;
    bool centred = false;
    std::vector<ControlTemplate> controls;
};

// An IP-address control's value: four octets, first octet first; a blank field reads as 0.
struct IpAddress {
    std::array<uint8_t, 4> octets{};
    std::array<bool, 4> blank{true, true, true, true};
    int filled() const;
};

// A control as it stands now.
struct ControlState {
    int id = -1;
    ControlKind kind = ControlKind::text;
    std::string text;
    uint32_t limit = kEditDefaultLimit;
    bool enabled = true;
    bool checked = false;
    uint32_t selections = 0;  // edit: how often select_item_text() selected its whole text
    IpAddress ip;
};

// Runs the dialog modally on the calling thread; owner may be empty. Returns the value given to
// end_dialog(), or -1 when the dialog cannot be made (no procedure, an owner that is not a
// window; last_error() says which).
intptr_t run_dialog(const DialogTemplate& tmpl, DialogProc proc, Window owner, intptr_t param = 0);

// Ends the dialog with result once the message at hand is handled. Any thread may call it.
// False for a window that is not a running dialog.
bool end_dialog(Window dialog, intptr_t result);

// Control access. All fail (false, "", -1) with kErrInvalidHandle for a window that is not a
// dialog or a control id it does not have, and with kErrInvalidParameter for a control of the
// wrong kind.
//
// Setting an edit control's text notifies the procedure with kNotifyEditChange, as the control
// does for any change; the limit only holds for typed text.
bool set_item_text(Window dialog, int id, std::string_view text);
// The text cut to at most max_bytes (at a character boundary); sets kErrSuccess on success so an
// empty text can be told from a failure.
std::string get_item_text(Window dialog, int id, size_t max_bytes);
int item_text_length(Window dialog, int id);
bool set_item_limit(Window dialog, int id, uint32_t max_bytes);  // edit; 0 = kEditDefaultLimit
bool select_item_text(Window dialog, int id);                     // edit: all its text, for retyping
bool enable_item(Window dialog, int id, bool enabled);
bool item_enabled(Window dialog, int id);
bool check_item(Window dialog, int id, bool checked);  // check box
bool item_checked(Window dialog, int id);
bool set_ip_address(Window dialog, int id, const std::array<uint8_t, 4>& octets);
// Fills octets (blank fields as 0); returns how many fields are not blank, -1 on failure.
int get_ip_address(Window dialog, int id, std::array<uint8_t, 4>& octets);

// Every control of the dialog, in template order (for backends and records); empty when the
// window is not a dialog.
std::vector<ControlState> dialog_controls(Window dialog);
bool is_dialog(Window window);

}  // namespace platform::ui
