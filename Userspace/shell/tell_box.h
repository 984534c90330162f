// A failure the person must learn of, told once: in a message box where boxes are shown (without a
// desktop the box itself goes to standard error), else on standard error; the log has it either way.
#pragma once

#include <string_view>

#include "platform/ui/message_box.h"

void tell_in_box(std::string_view text, std::string_view caption, platform::ui::MbIcon icon, bool box_shown);
