#include "shell/tell_box.h"

#include <string>

#include "platform/log/log.h"

void tell_in_box(std::string_view text, std::string_view caption, platform::ui::MbIcon icon, bool box_shown)
{
    const std::string line(text);
    if (!box_shown) {
        DUVO_TELL("%s", line.c_str());
        return;
    }
    platform::ui::message_box(
        platform::ui::MessageBoxSpec{line, std::string(caption), icon, platform::ui::MbButtons::ok, false});
    DUVO_ERR("%s", line.c_str());
}
