// The hidden main window: its procedure, the tray icon and its menu, and the flags the user's
// commands leave for the session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/main_window_refs.h"  // g_main_hwnd, g_pair_dialog_hwnd, IDM_CLOSE_PAIR_DLG
#include "platform/ui/window.h"

// Main-window identifiers: menu commands (kMsgCommand, id in the low word) and application
// messages (window messages of that number).
enum : uint32_t {
    IDM_TRAY_CALLBACK = 0x8000,          // the tray icon's callback; lparam: the mouse message
    IDM_TRAY_ABOUT = 0x8001,             // command: About dialog
    IDM_TRAY_EXIT = 0x8002,              // command: exit after confirmation
    IDM_TRAY_WEB_UI = 0x8004,            // command: open the phone's web page
    IDM_TRAY_PAIR = 0x8005,              // command: pair dialog (also posted by the session)
    IDM_SPEAKER_NOT_AVAILABLE = 0x800B,  // re-route render: configured speaker gone
    IDM_MIC_NOT_AVAILABLE = 0x800C,      // re-route capture: configured mic gone
    IDM_SPEAKER_CONFIG_FAILED = 0x800D,  // re-route render: speaker format not set
    IDM_NO_SPEAKER = 0x800E,             // re-route render: no speaker at all
    IDM_MIC_CONFIG_FAILED = 0x800F,      // re-route capture: mic format not set
    IDM_NO_MIC = 0x8010,                 // re-route capture: no mic at all
    IDM_PAIR_ERROR_DLG = 0x8013,         // session: show g_pair_error in the tray
    IDM_TRAY_UNPAIR = 0x8015,            // command: unpair after confirmation
};

// The connection timer: a 2500 ms one-shot the control link's connect arms on the main window.
inline constexpr uintptr_t IDT_PROG_DLG_TIMER = 0;
inline constexpr uint32_t kConnectionTimerMs = 2500;

// Values of g_pair_error.
enum : uint32_t {
    PAIR_ERR_NONE = 0,
    PAIR_ERR_INVALID_CODE = 1,
    PAIR_ERR_NETWORK = 2,
};

inline constexpr char MANUAL_PAIR_EVENT_NAME[] = "Local\\KALVEX_VUSB_MANUAL_PAIR_EVENT";

// 1 while the About dialog, the exit box or the unpair box is open (main thread only).
extern std::atomic<uint32_t> g_about_open;
extern std::atomic<uint32_t> g_exit_prompt_open;
extern std::atomic<uint32_t> g_unpair_prompt_open;
// Set by Unpair; read and cleared by the session.
extern std::atomic<uint32_t> g_unpair_requested;
// Why the last pairing failed (PAIR_ERR_*); set by the session before it posts IDM_PAIR_ERROR_DLG.
extern std::atomic<uint32_t> g_pair_error;
// The shell's "TaskbarCreated" message, registered when the tray icon is set up.
extern std::atomic<uint32_t> g_taskbar_created_msg;

// What the phone reported about its web server (its web-server message); read by the menu.
extern std::atomic<uint32_t> g_web_ui_available;       // 1 once the message has arrived
extern std::atomic<uint32_t> g_phone_web_server;       // web server enabled
extern std::atomic<uint32_t> g_phone_web_config_mode;  // configuration mode enabled
extern std::atomic<uint32_t> g_phone_web_secured;      // https rather than http

// The single-instance guard the main routine holds: a descriptor whose closing releases it, -1
// when there is none. Whoever closes it first closes it once.
extern std::atomic<int> hMutexOneInstance;
// Closes hMutexOneInstance and leaves -1; false when there was none or the close failed.
bool close_instance_guard();

// The window procedure of the main window.
intptr_t WndProc(platform::ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Builds the tray menu for the current mode and state, shows it and tracks it; a chosen command
// comes back to window as kMsgCommand.
void ShowTrayMenu(platform::ui::Window window);

// Fills the tray icon record for window (icon 135, "Kalvex Virtual USB - Not Paired", no balloon),
// registers "TaskbarCreated" and, when "NOTIFY_ICON_EN" is set, adds the icon with the balloon
// title "Kalvex Virtual USB". False when the shell refused the icon.
bool InitNotifyIcon(platform::ui::Window window);

// A tray state: icon and tip always; the balloon only when "NOTIFY_MSG_EN" is set (an empty
// balloon clears the last one). Then the shell is told.
void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon);

// Sets (or, for Unpair, resets) the event that wakes a session waiting for a pairing choice,
// opening it by name. Logs "Cannot create manual_pair_wait_ev event" when it cannot be had.
void signal_manual_pair_event();
void reset_manual_pair_event();

// Starts the desktop's handler for url (xdg-open) without a shell; the child's id, or -1 with
// errno when it could not be started. Finished children are reaped by later calls and when the
// window is destroyed.
pid_t open_url(std::string_view url);
