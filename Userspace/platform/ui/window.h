// Windows of the user interface: a handle, its procedure, the message record and the message ids.
//
// A window here is a target for messages: a procedure plus the message queue of the thread that
// created it. The program's main window is never shown; dialogs (ui/dialog.h) are windows too.
// Message numbers follow the numbering the program's code and logs have always used.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::ui {

// A window handle; value 0 is "no window". Handles are never reused within a process.
struct Window {
    uint32_t value = 0;
    explicit operator bool() const { return value != 0; }
    friend bool operator==(Window, Window) = default;
};

using WindowProc = intptr_t (*)(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

struct Message {
    Window window;
    uint32_t id = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// System messages.
enum : uint32_t {
    kMsgNull = 0x0000,            // does nothing; wakes a loop
    kMsgDestroy = 0x0002,
    kMsgPaint = 0x000F,
    kMsgClose = 0x0010,
    kMsgQueryEndSession = 0x0011,
    kMsgQuit = 0x0012,            // never dispatched: get_message() returns false with it
    kMsgEndSession = 0x0016,
    kMsgSettingChange = 0x001A,
    kMsgContextMenu = 0x007B,
    kMsgInitDialog = 0x0110,      // lparam: the value given to run_dialog
    kMsgCommand = 0x0111,         // wparam: command_wparam(id, notification)
    kMsgTimer = 0x0113,           // wparam: the timer id
    kMsgLeftButtonDown = 0x0201,
    kMsgLeftButtonDoubleClick = 0x0203,
    kMsgRightButtonDown = 0x0204,
    kMsgMiddleButtonDown = 0x0207,
    kMsgPowerBroadcast = 0x0218,
    kMsgSessionChange = 0x02B1,
    kMsgApp = 0x8000,             // first number free for the program's own messages
    kMsgRegisteredFirst = 0xC000, // register_message() hands out 0xC000 to 0xFFFF
    kMsgRegisteredLast = 0xFFFF,
};

// Command identifiers of the standard dialog buttons.
enum : uint16_t {
    kIdOk = 1,
    kIdCancel = 2,
};

// Notification codes carried in the high word of a command's wparam.
enum : uint16_t {
    kNotifyClicked = 0x0000,       // button or check box clicked (also a menu command)
    kNotifyEditChange = 0x0300,    // an edit or IP-address control's text changed
    kNotifyEditMaxText = 0x0501,   // typed text refused by the control's limit
};

constexpr uintptr_t command_wparam(uint16_t id, uint16_t notification)
{
    return static_cast<uintptr_t>(id) | (static_cast<uintptr_t>(notification) << 16);
}
constexpr uint16_t command_id(uintptr_t wparam) { return static_cast<uint16_t>(wparam & 0xFFFF); }
constexpr uint16_t command_notification(uintptr_t wparam) { return static_cast<uint16_t>((wparam >> 16) & 0xFFFF); }

// Creates a window owned by the calling thread: its messages reach proc through this thread's
// get_message()/dispatch_message(). Fails (no window, kErrInvalidParameter) without a procedure.
Window create_window(WindowProc proc, std::string_view title);

// Removes the window with its timers and the messages still queued for it. No message is sent:
// the program asks a window to end by posting kMsgDestroy to it, which its procedure handles.
bool destroy_window(Window window);

bool is_window(Window window);

// Calls the window's procedure (a dialog's procedure for a dialog) on the calling thread and
// returns its result; 0 for a window that no longer exists.
intptr_t send_message(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Geometry in screen pixels.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The desktop as the backend in force sees it.
Rect desktop_rect();
// The window's rectangle; false for a window that does not exist. The hidden main window has an
// empty one; a dialog's follows its template and its moves.
bool window_rect(Window window, Rect& out);
// Moves a window to (x, y), size unchanged, on top of the others.
bool move_window(Window window, int x, int y);
// Gives a window the keyboard focus (brings a dialog to the front). Fails for a window that does
// not exist or belongs to another thread.
bool set_focus(Window window);

// What a procedure returns for a message it leaves alone.
intptr_t default_window_proc(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

}  // namespace platform::ui
