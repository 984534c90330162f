#include "shell/ui_notice_sink.h"

#include <array>
#include <cstddef>
#include <string>

#include "common/main_window_refs.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "shell/tray_state.h"
#include "shell/window_refs.h"

namespace ui = platform::ui;

namespace {

// What a notice does: the tray, a box, a message or command to the main window (to_dialog: only
// while the pair dialog is open), the destroy of the open pair dialog, the connection timer.
enum class action : uint8_t { tray, box, post, command, post_if_dialog, destroy_dialog, timer };

struct notice_row {
    ui_notice notice;
    action act;
    uint32_t msg;  // post, command, post_if_dialog: the message or command number
    ui::MbIcon icon;
};

constexpr std::array kRows = {
    notice_row{ui_notice::tray_state, action::tray, 0, ui::MbIcon::none},
    notice_row{ui_notice::error_box, action::box, 0, ui::MbIcon::error},
    notice_row{ui_notice::information_box, action::box, 0, ui::MbIcon::information},
    notice_row{ui_notice::warning_box, action::box, 0, ui::MbIcon::warning},
    notice_row{ui_notice::close_pair_dialog, action::post_if_dialog, IDM_CLOSE_PAIR_DLG, ui::MbIcon::none},
    notice_row{ui_notice::end_pair_dialog, action::destroy_dialog, 0, ui::MbIcon::none},
    notice_row{ui_notice::pair_dialog, action::command, IDM_TRAY_PAIR, ui::MbIcon::none},
    notice_row{ui_notice::pair_error, action::post, IDM_PAIR_ERROR_DLG, ui::MbIcon::none},
    notice_row{ui_notice::speaker_not_available, action::post, IDM_SPEAKER_NOT_AVAILABLE, ui::MbIcon::none},
    notice_row{ui_notice::mic_not_available, action::post, IDM_MIC_NOT_AVAILABLE, ui::MbIcon::none},
    notice_row{ui_notice::speaker_config_failed, action::post, IDM_SPEAKER_CONFIG_FAILED, ui::MbIcon::none},
    notice_row{ui_notice::no_speaker, action::post, IDM_NO_SPEAKER, ui::MbIcon::none},
    notice_row{ui_notice::mic_config_failed, action::post, IDM_MIC_CONFIG_FAILED, ui::MbIcon::none},
    notice_row{ui_notice::no_mic, action::post, IDM_NO_MIC, ui::MbIcon::none},
    notice_row{ui_notice::connection_timer, action::timer, 0, ui::MbIcon::none},
};

// The table is indexed by the notice itself.
constexpr bool rows_in_order()
{
    for (size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<size_t>(kRows[i].notice) != i)
            return false;
    return true;
}
static_assert(rows_in_order(), "one row per notice, in the enum's order");
static_assert(kRows.size() == static_cast<size_t>(ui_notice::connection_timer) + 1, "a row for every notice");

tray_shown read_tray()
{
    ui::TrayRecord r = ui::tray_record();
    return tray_shown{r.icon, std::move(r.tip)};
}

}  // namespace

bool show_ui_notice(ui_notice notice, const ui_notice_arg& arg)
{
    const notice_row& row = kRows[static_cast<size_t>(notice)];
    switch (row.act) {
    case action::tray:
        set_tray_state(arg.icon, arg.text, arg.balloon);
        return true;
    case action::box:
        ui::message_box(ui::MessageBoxSpec{std::string(arg.text), std::string(arg.caption), row.icon,
                                           ui::MbButtons::ok, false});
        return true;
    case action::post:
        return ui::post_message(g_main_hwnd.load(), row.msg, 0, 0);
    case action::command:
        return ui::post_message(g_main_hwnd.load(), ui::kMsgCommand,
                                ui::command_wparam(static_cast<uint16_t>(row.msg), 0), 0);
    case action::post_if_dialog:
        return g_pair_dialog_hwnd.load() && ui::post_message(g_main_hwnd.load(), row.msg, 0, 0);
    case action::destroy_dialog:
        if (const ui::Window dialog = g_pair_dialog_hwnd.load())
            return ui::post_message(dialog, ui::kMsgDestroy, arg.reason, 0);
        return false;
    case action::timer:
        return ui::set_timer(g_main_hwnd.load(), IDT_PROG_DLG_TIMER, kConnectionTimerMs, ui::TimerMode::one_shot);
    }
    return false;
}

void install_ui_notices()
{
    g_ui_tray_reader = read_tray;
    g_ui_notice_sink = show_ui_notice;
}
