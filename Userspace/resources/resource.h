// Resource numbers of the tray program: strings, icons, bitmaps, the class menu and the dialogs
// with their controls.
#pragma once

#include <cstdint>

#include "common/main_window_refs.h"  // IDI_TRAY_PAIRED

// Strings.
enum : uint32_t {
    IDS_APP_TITLE = 103,    // "usbip_win32": the window title string, shown nowhere
    IDC_USBIP_WIN32 = 109,  // "USBIP_WIN32": the window class name
};

inline constexpr char kAppTitleString[] = "usbip_win32";
inline constexpr char kWindowClassString[] = "USBIP_WIN32";

// The menu attached to the window class; never shown.
enum : uint32_t {
    IDM_CLASS_MENU = 109,
};

// Icons. 133 (IDI_TRAY_PAIRED) is also the window class icon and the balloon icon.
enum : uint32_t {
    IDI_TRAY_DUVO_MODE = 134,
    IDI_TRAY_NOT_PAIRED = 135,  // also while pairing and after pairing errors
};

// Dialog background bitmaps, 438 x 170 pixels.
enum : uint32_t {
    IDB_PAIR_BACKGROUND = 142,
    IDB_ABOUT_BACKGROUND = 146,
};

// Dialogs.
enum : uint32_t {
    IDD_ABOUTBOX = 103,
    IDD_PAIR_CODE = 138,
    IDD_IP_PAIRING = 148,
};

// Controls. IDOK (1) and IDCANCEL (2) are the standard buttons; -1 marks decorations.
enum : int {
    IDC_STATIC_DECORATION = -1,
    IDC_PAIR_CODE_EDIT = 1000,
    IDC_PAIR_CODE_LABEL = 1001,
    IDC_ABOUT_PRODUCT = 1006,
    IDC_ABOUT_VERSION = 1007,
    IDC_ABOUT_SUPPORTED = 1008,
    IDC_IP_ADDRESS = 1010,
    IDC_IP_LABEL = 1011,
    IDC_AUTO_MODE = 1012,
    IDC_PAIR_CODE_REFUSED = 1013,  // the pair-code dialog's line that says the phone refused the code
};
