#include "shell/tray_state.h"

#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "platform/ui/tray.h"

void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon)
{
    const bool notify = config().notify_msg_en != 0;
    // A program on its way out says nothing more: its balloon would come after its icon has gone.
    const bool ending = g_app_running.load() == 0;
    platform::ui::tray_apply(platform::ui::TrayOp::modify, [&](platform::ui::TrayRecord& r) {
        r.icon = icon;
        r.tip = std::string(tip);
        if (ending)
            r.balloon_text.clear();
        else if (notify)
            r.balloon_text = std::string(balloon);
    });
}
