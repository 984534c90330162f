// What worker threads need to reach the user interface: the hidden main window, the pair dialog
// it may have open, the application messages they post to it and the tray's icon numbers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ui/window.h"

// Set by the main thread when the window exists (before any worker starts); no window until then.
extern std::atomic<platform::ui::Window> g_main_hwnd;
// The open pair dialog; no window while none is open. Written on the main thread only.
extern std::atomic<platform::ui::Window> g_pair_dialog_hwnd;

// Application messages posted to the main window.
enum : uint32_t {
    IDM_CLOSE_PAIR_DLG = 0x8012,  // close the open pair dialog; both parameters 0
};

// The tray's icon resources.
enum : uint32_t {
    IDI_TRAY_PAIRED = 133,
};
