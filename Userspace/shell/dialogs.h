// The pair-code, IP-address and About dialogs, and where the pairing dialogs sit on the screen.
#pragma once

#include <array>
#include <cstdint>

#include "common/pairing.h"  // g_manual_ip, g_pair_retry
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "resources/dialog_templates.h"

// Results of the pairing dialogs.
enum : intptr_t {
    PAIR_DLG_SUBMITTED = 1,
    PAIR_DLG_CANCELLED = 2,
    PAIR_DLG_CLOSED = 3,  // closed from outside
};

// A pairing dialog that gets kMsgDestroy with this first parameter ends itself with PAIR_DLG_CLOSED.
inline constexpr uintptr_t kPairDialogClosedFromOutside = 3;

// The last measured length of the pair-code field (main thread only).
extern uint32_t g_pair_code_length;
// Set when the phone refused the code typed last, until the pair-code dialog has said so (the one
// open then, or the next to open; main thread only).
extern bool g_pair_code_refused;
inline constexpr char kPairCodeRefusedText[] = "Invalid Paircode. Please retry";
// The same address as four octets, first octet first; shown when the IP dialog opens again.
extern std::array<uint8_t, 4> g_manual_ip_octets;

// Dialog procedures.
intptr_t About(platform::ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);
intptr_t PairCode(platform::ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);
intptr_t IPPairing(platform::ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// When the phone refused the code typed last, the open pair-code dialog says so below its field and
// selects the code for retyping (once).
void say_pair_code_refused(platform::ui::Window dialog);

// Moves the dialog three quarters of the way toward the desktop's bottom right corner.
void PlaceDialog(platform::ui::Window dialog);

// The host's template for one of the resource dialogs.
platform::ui::DialogTemplate dialog_template(const resources::DialogDef& def);

// Run the dialogs modally with owner; each returns the dialog's result (-1 when it could not be made).
intptr_t run_about_dialog(platform::ui::Window owner);
intptr_t run_pair_code_dialog(platform::ui::Window owner);
intptr_t run_ip_pairing_dialog(platform::ui::Window owner);
