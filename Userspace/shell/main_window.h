// The hidden main window: its procedure, the tray icon and its menu, and the flags the user's
// commands leave for the session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/event_names.h"       // MANUAL_PAIR_EVENT_NAME
#include "common/main_window_refs.h"  // the IDM_* numbers
#include "common/pairing.h"           // g_pair_error, g_unpair_requested
#include "common/web_page_flags.h"
#include "platform/ui/menu.h"
#include "platform/ui/window.h"
#include "shell/tray_state.h"  // set_tray_state
#include "shell/window_refs.h"  // g_main_hwnd, g_pair_dialog_hwnd

// 1 while the About dialog, the exit box or the unpair box is open (main thread only).
extern std::atomic<uint32_t> g_about_open;
extern std::atomic<uint32_t> g_exit_prompt_open;
extern std::atomic<uint32_t> g_unpair_prompt_open;
// The shell's "TaskbarCreated" message, registered when the tray icon is set up.
extern std::atomic<uint32_t> g_taskbar_created_msg;

// The single-instance guard the main routine holds: a descriptor whose closing releases it, -1
// when there is none. Whoever closes it first closes it once.
extern std::atomic<int> hMutexOneInstance;
// Closes hMutexOneInstance and leaves -1; false when there was none or the close failed.
bool close_instance_guard();

// The window procedure of the main window.
intptr_t WndProc(platform::ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// The tray menu for the current mode and state.
platform::ui::Menu TrayMenu();

// Builds the tray menu for the current mode and state, shows it and tracks it; a chosen command
// comes back to window as kMsgCommand.
void ShowTrayMenu(platform::ui::Window window);

// Fills the tray icon record for window (icon 135, "Kalvex Virtual USB - Not Paired", no balloon),
// registers "TaskbarCreated" and, when "NOTIFY_ICON_EN" is set, adds the icon with the balloon
// title "Kalvex Virtual USB". False when the shell refused the icon.
bool InitNotifyIcon(platform::ui::Window window);

// Sets (or, for Unpair, resets) the event that wakes a session waiting for a pairing choice,
// opening it by name. Logs "Cannot create manual_pair_wait_ev event" when it cannot be had.
void signal_manual_pair_event();
void reset_manual_pair_event();

// Starts the desktop's handler for url (xdg-open) without a shell; the child's id, or -1 with
// errno when it could not be started. Finished children are reaped by later calls and when the
// window is destroyed.
pid_t open_url(std::string_view url);
