#include "shell/dialogs.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "common/app_version.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/pair_code.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/protect/protect.h"
#include "platform/sync/event.h"
#include "platform/ui/dialog.h"
#include "shell/config.h"
#include "shell/main_window.h"

uint32_t g_pair_code_length = 0;
bool g_pair_code_refused = false;
std::array<uint8_t, 4> g_manual_ip_octets{};

namespace ui = platform::ui;

static_assert(resources::kAboutControls[3].text.substr(8) == g_app_version, "the About box shows the program's version");
static_assert(sizeof pairing_choices().code > kPairCodeLength, "Paircode holds a whole code and its terminator");

namespace {

constexpr intptr_t kTrue = 1;
constexpr intptr_t kFalse = 0;

void wipe(std::span<char> bytes) { platform::protect::wipe(std::as_writable_bytes(bytes)); }

// Pair is offered exactly when the field holds a whole code.
void measure_code_field(ui::Window dialog)
{
    const int length = ui::item_text_length(dialog, IDC_PAIR_CODE_EDIT);
    g_pair_code_length = length < 0 ? 0 : static_cast<uint32_t>(length);
    ui::enable_item(dialog, ui::kIdOk, g_pair_code_length == kPairCodeLength);
}

void end_pairing_dialog(ui::Window dialog, intptr_t result)
{
    ui::end_dialog(dialog, result);
    g_pair_dialog_hwnd = ui::Window{};
}

void submit_pair_code(ui::Window dialog)
{
    if (ui::item_checked(dialog, IDC_AUTO_MODE)) {
        pairing_choices().mode = PAIR_MODE_AUTO;
        clearConfigPairCode();
        setConfigPairMode();
        end_pairing_dialog(dialog, PAIR_DLG_SUBMITTED);
    } else {
        std::string code = ui::get_item_text(dialog, IDC_PAIR_CODE_EDIT, kPairCodeLength);
        if (code.empty()) {
            DUVO_ERR("Failed reading Passcode (%d)", static_cast<int>(platform::last_error()));
            return;
        }
        wipe(pairing_choices().code);
        std::memcpy(pairing_choices().code, code.data(), std::min(code.size(), kPairCodeLength));
        wipe(code);
        setConfigPairCode();
        end_pairing_dialog(dialog, PAIR_DLG_SUBMITTED);
        pairing_choices().mode = PAIR_MODE_MANUAL;
        setConfigPairMode();
    }
    // The running link ends so that the next session uses the new choice.
    if (close_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("Error %d", err);
    }
    if (soft_device_state.load() == CONNECTING)
        g_pair_retry = 1;
    signal_manual_pair_event();
}

void submit_ip_address(ui::Window dialog)
{
    const platform::Event wake =
        platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    if (!wake)
        DUVO_ERR("Cannot create manual_pair_wait_ev event");

    std::array<uint8_t, 4> octets{};
    if (ui::get_ip_address(dialog, IDC_IP_ADDRESS, octets) < 0)
        octets = {};
    g_manual_ip_octets = octets;
    uint32_t address = 0;
    std::memcpy(&address, octets.data(), sizeof address);
    g_manual_ip = address;
    DUVO_LOG(DUVO_DBG_WRN, "Entered ipAddress %d (%d.%d.%d.%d)\n\n", static_cast<int32_t>(address), octets[0], octets[1],
             octets[2], octets[3]);
    if (wake)
        wake.set();
    end_pairing_dialog(dialog, PAIR_DLG_SUBMITTED);
}

// The pairing dialogs' common handling of Cancel and of a close from outside; true when handled.
bool pairing_dialog_end(ui::Window dialog, uint32_t msg, uintptr_t wparam)
{
    if (msg == ui::kMsgCommand && ui::command_id(wparam) == ui::kIdCancel) {
        end_pairing_dialog(dialog, PAIR_DLG_CANCELLED);
        return true;
    }
    if (msg == ui::kMsgDestroy && wparam == kPairDialogClosedFromOutside) {
        end_pairing_dialog(dialog, PAIR_DLG_CLOSED);
        return true;
    }
    return false;
}

intptr_t run(const resources::DialogDef& def, ui::DialogProc proc, ui::Window owner)
{
    const intptr_t result = ui::run_dialog(dialog_template(def), proc, owner);
    if (result < 0)
        DUVO_ERR("Cannot open dialog %u (%u)", static_cast<unsigned>(def.resource),
                 static_cast<unsigned>(platform::last_error()));
    // A dialog ended by a quit request never cleared its record; a gone dialog must not stay there.
    const ui::Window recorded = g_pair_dialog_hwnd.load();
    if (recorded && !ui::is_window(recorded))
        g_pair_dialog_hwnd = ui::Window{};
    return result;
}

}  // namespace

ui::DialogTemplate dialog_template(const resources::DialogDef& def)
{
    ui::DialogTemplate t;
    t.resource = def.resource;
    t.caption = std::string(def.caption);
    t.width = def.width;
    t.height = def.height;
    t.centred = def.centred;
    for (const resources::ControlDef& c : def.controls) {
        ui::ControlTemplate ct;
        ct.id = c.id;
        ct.kind = c.kind;
        ct.text = std::string(c.text);
        ct.x = c.x;
        ct.y = c.y;
        ct.width = c.width;
        ct.height = c.height;
        ct.text_limit = c.text_limit;
        ct.enabled = c.enabled;
        ct.image = c.image;
        ct.font_height = c.font_height;
        ct.bold = c.bold;
        t.controls.push_back(std::move(ct));
    }
    return t;
}

void PlaceDialog(ui::Window dialog)
{
    const ui::Rect desktop = ui::desktop_rect();
    ui::Rect rect;
    if (!ui::window_rect(dialog, rect))
        return;
    const int free_width = desktop.width() - rect.width();
    const int free_height = desktop.height() - rect.height();
    ui::move_window(dialog, desktop.left + free_width - free_width / 4, desktop.top + free_height - free_height / 4);
}

void say_pair_code_refused(ui::Window dialog)
{
    if (!std::exchange(g_pair_code_refused, false))
        return;
    ui::set_item_text(dialog, IDC_PAIR_CODE_REFUSED, kPairCodeRefusedText);
    ui::select_item_text(dialog, IDC_PAIR_CODE_EDIT);
}

intptr_t About(ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t)
{
    switch (msg) {
    case ui::kMsgInitDialog:
        return kTrue;
    case ui::kMsgCommand: {
        const uint16_t id = ui::command_id(wparam);
        if (id == ui::kIdOk || id == ui::kIdCancel) {
            ui::end_dialog(dialog, id);
            return kTrue;
        }
        return kFalse;
    }
    default:
        return kFalse;
    }
}

intptr_t PairCode(ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t)
{
    if (pairing_dialog_end(dialog, msg, wparam))
        return kTrue;
    switch (msg) {
    case ui::kMsgInitDialog:
        g_pair_dialog_hwnd = dialog;
        PlaceDialog(dialog);
        ui::set_item_limit(dialog, IDC_PAIR_CODE_EDIT, kPairCodeLength);
        if (pairing_choices().code[0] != '\0') {
            const std::string_view cached(pairing_choices().code, strnlen(pairing_choices().code, kPairCodeLength));
            if (!ui::set_item_text(dialog, IDC_PAIR_CODE_EDIT, cached))
                DUVO_ERR("Failed setting pair code (%d)", static_cast<int>(platform::last_error()));
        }
        if (pairing_choices().mode.load() == PAIR_MODE_AUTO) {
            ui::check_item(dialog, IDC_AUTO_MODE, true);
            ui::enable_item(dialog, IDC_PAIR_CODE_EDIT, false);
            ui::enable_item(dialog, ui::kIdOk, true);
        } else {
            ui::check_item(dialog, IDC_AUTO_MODE, false);
        }
        say_pair_code_refused(dialog);
        return kTrue;
    case ui::kMsgCommand:
        switch (ui::command_id(wparam)) {
        case IDC_PAIR_CODE_EDIT:
            measure_code_field(dialog);
            return kTrue;
        case IDC_AUTO_MODE:
            if (ui::item_checked(dialog, IDC_AUTO_MODE)) {
                ui::enable_item(dialog, IDC_PAIR_CODE_EDIT, false);
                ui::enable_item(dialog, ui::kIdOk, true);
            } else {
                ui::enable_item(dialog, IDC_PAIR_CODE_EDIT, true);
                measure_code_field(dialog);
            }
            return kTrue;
        case ui::kIdOk:
            submit_pair_code(dialog);
            return kTrue;
        default:
            return kFalse;
        }
    default:
        return kFalse;
    }
}

intptr_t IPPairing(ui::Window dialog, uint32_t msg, uintptr_t wparam, intptr_t)
{
    if (pairing_dialog_end(dialog, msg, wparam))
        return kTrue;
    switch (msg) {
    case ui::kMsgInitDialog:
        g_pair_dialog_hwnd = dialog;
        PlaceDialog(dialog);
        ui::set_ip_address(dialog, IDC_IP_ADDRESS, g_manual_ip_octets);
        return kTrue;
    case ui::kMsgCommand:
        if (ui::command_id(wparam) == ui::kIdOk) {
            submit_ip_address(dialog);
            return kTrue;
        }
        return kFalse;
    default:
        return kFalse;
    }
}

intptr_t run_about_dialog(ui::Window owner) { return run(resources::kAboutDialog, About, owner); }
intptr_t run_pair_code_dialog(ui::Window owner) { return run(resources::kPairCodeDialog, PairCode, owner); }
intptr_t run_ip_pairing_dialog(ui::Window owner) { return run(resources::kIpPairingDialog, IPPairing, owner); }
