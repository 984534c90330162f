// The three dialogs of the tray program as data: size, caption and controls, in dialog units.
// Fonts are given per control (height, bold); the dialog font is the 10-point default.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ui/dialog.h"
#include "resources/resource.h"

namespace resources {

using platform::ui::ControlKind;

struct ControlDef {
    int id;                  // control id (-1: decoration)
    ControlKind kind;        // class
    std::string_view text;   // initial text
    int x, y, width, height; // position, dialog units
    uint32_t text_limit;     // edit: most bytes (0: none)
    bool enabled;            // enabled at creation
    uint32_t image;          // picture: bitmap resource
    int font_height;         // 0: the dialog's font
    bool bold;               // weight 700 instead of 400
};

struct DialogDef {
    uint32_t resource;                    // dialog resource number
    std::string_view caption;             // title bar
    int width, height;                    // dialog units
    bool centred;                         // centred by the system (else placed by the program)
    std::span<const ControlDef> controls; // bottom to top
};

inline constexpr int kDialogWidth = 250;
inline constexpr int kDialogHeight = 85;

inline constexpr std::array<ControlDef, 5> kAboutControls{{
    // id, kind, text, x, y, width, height, limit, enabled, image, font height, bold
    {IDC_STATIC_DECORATION, ControlKind::picture, "", 0, 0, kDialogWidth, kDialogHeight, 0, true, IDB_ABOUT_BACKGROUND, 0, false},
    {1, ControlKind::default_button, "OK", 99, 67, 50, 14, 0, true, 0, 0, false},
    {IDC_ABOUT_PRODUCT, ControlKind::text, "Pellucor", 7, 27, 236, 12, 0, true, 0, 20, true},
    {IDC_ABOUT_VERSION, ControlKind::text, "Version 1.0.1.0003", 7, 42, 236, 8, 0, true, 0, 16, true},
    {IDC_ABOUT_SUPPORTED, ControlKind::text, "Corra Version Supported: 5.9.0 and above", 7, 53, 236, 8, 0, true, 0, 16, true},
}};

inline constexpr std::array<ControlDef, 7> kPairCodeControls{{
    // id, kind, text, x, y, width, height, limit, enabled, image, font height, bold
    {IDC_STATIC_DECORATION, ControlKind::picture, "", 0, 0, kDialogWidth, kDialogHeight, 0, true, IDB_PAIR_BACKGROUND, 0, false},
    {IDC_PAIR_CODE_LABEL, ControlKind::text, "Enter the Pairing Code", 52, 10, 119, 12, 0, true, 0, 18, true},
    {IDC_PAIR_CODE_EDIT, ControlKind::edit, "", 73, 24, 73, 15, 8, true, 0, 22, false},
    {1, ControlKind::button, "Pair", 73, 67, 50, 14, 0, false, 0, 0, false},
    {2, ControlKind::button, "Cancel", 130, 67, 50, 14, 0, true, 0, 0, false},
    {IDC_AUTO_MODE, ControlKind::check_box, "Auto Mode", 156, 30, 49, 10, 0, true, 0, 16, false},
    // Empty until the phone has refused the code typed last.
    {IDC_PAIR_CODE_REFUSED, ControlKind::text, "", 7, 44, 236, 10, 0, true, 0, 16, true},
}};

inline constexpr std::array<ControlDef, 5> kIpPairingControls{{
    // id, kind, text, x, y, width, height, limit, enabled, image, font height, bold
    {IDC_STATIC_DECORATION, ControlKind::picture, "", 0, 0, kDialogWidth, kDialogHeight, 0, true, IDB_PAIR_BACKGROUND, 0, false},
    {IDC_IP_LABEL, ControlKind::text, "Enter the IP Address of the Corra Phone", 2, 10, 250, 12, 0, true, 0, 18, true},
    {IDC_IP_ADDRESS, ControlKind::ip_address, "", 70, 32, 113, 13, 0, true, 0, 20, false},
    {1, ControlKind::button, "Pair", 73, 67, 50, 14, 0, true, 0, 0, false},
    {2, ControlKind::button, "Cancel", 130, 67, 50, 14, 0, true, 0, 0, false},
}};

inline constexpr DialogDef kAboutDialog{IDD_ABOUTBOX, "About Pellucor", kDialogWidth, kDialogHeight, true, kAboutControls};
inline constexpr DialogDef kPairCodeDialog{IDD_PAIR_CODE, "Pellucor", kDialogWidth, kDialogHeight, false, kPairCodeControls};
inline constexpr DialogDef kIpPairingDialog{IDD_IP_PAIRING, "Pellucor", kDialogWidth, kDialogHeight, false, kIpPairingControls};

}  // namespace resources
