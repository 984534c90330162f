#include "shell/tray_state.h"

#include <string>

#include "common/config_block.h"
#include "platform/ui/tray.h"

void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon)
{
    const bool notify = config().notify_msg_en != 0;
    platform::ui::tray_apply(platform::ui::TrayOp::modify, [&](platform::ui::TrayRecord& r) {
        r.icon = icon;
        r.tip = std::string(tip);
        if (notify)
            r.balloon_text = std::string(balloon);
    });
}
