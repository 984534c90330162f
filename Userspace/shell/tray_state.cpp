#include "shell/tray_state.h"

#include <unistd.h>

#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "platform/log/log.h"
#include "platform/session/seat.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"

void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon)
{
    std::string shown_tip(tip);
    // Paired from a session that is not the seat's active one: the device's sound card is another
    // user's, which the person must learn where they look for the state.
    if (icon == IDI_TRAY_PAIRED || icon == IDI_TRAY_DUVO_MODE) {
        const std::string note =
            platform::session::sound_card_note(::geteuid(), platform::session::active_seat_user());
        if (!note.empty()) {
            shown_tip.append(" - ").append(note);
            DUVO_LOG(DUVO_DBG_ERR, "%s: %s", std::string(tip).c_str(), note.c_str());
        }
    }
    const bool notify = config().notify_msg_en != 0;
    // A program on its way out says nothing more: its balloon would come after its icon has gone.
    const bool ending = g_app_running.load() == 0;
    platform::ui::tray_apply(platform::ui::TrayOp::modify, [&](platform::ui::TrayRecord& r) {
        r.icon = icon;
        r.tip = shown_tip;
        if (ending)
            r.balloon_text.clear();
        else if (notify)
            r.balloon_text = std::string(balloon);
    });
}
