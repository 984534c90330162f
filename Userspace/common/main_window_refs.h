// The main window's numbers: the application messages and menu commands it handles, its timer and
// the tray's icon numbers.
#pragma once

#include <cstdint>

// Main-window identifiers: menu commands (kMsgCommand, id in the low word) and application
// messages (window messages of that number) that worker threads post.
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
    IDM_CLOSE_PAIR_DLG = 0x8012,         // close the open pair dialog; both parameters 0
    IDM_PAIR_ERROR_DLG = 0x8013,         // session: show g_pair_error in the tray
    IDM_TRAY_UNPAIR = 0x8015,            // command: unpair after confirmation
};

// The connection timer: a 2500 ms one-shot the control link's connect arms on the main window.
inline constexpr uintptr_t IDT_PROG_DLG_TIMER = 0;
inline constexpr uint32_t kConnectionTimerMs = 2500;

// The tray's icon resources.
enum : uint32_t {
    IDI_TRAY_PAIRED = 133,
};
