// The backend for a machine without a desktop (the default).
//
// - A message box is written to standard error and the log and answered at once with the
//   answer configured in the environment variable KALVEX_UI_DEFAULT_ANSWER ("ok", "cancel",
//   "yes", "no" or "retry", letter case ignored), taken in the box's own terms: "yes", "ok" and
//   "retry" press the box's agreeing button, "no" and "cancel" its declining one. Unset (or not
//   one of these) the box is dismissed: Cancel, No, or OK for a box with OK alone.
// - A balloon (a tray change with balloon text) is written to standard error and the log; other
//   tray changes are logged at debug level. The icon's presence is tracked as a shell would.
// - A menu is never shown: nothing is chosen.
// - A dialog has no user to fill it in: it is closed at once as Cancel would close it, with a
//   log line.
#pragma once

#include <optional>
#include <string_view>

#include "platform/ui/backend.h"

namespace platform::ui {

inline constexpr const char* kDefaultAnswerVariable = "KALVEX_UI_DEFAULT_ANSWER";

Backend& headless_backend();

// "ok", "cancel", "yes", "no", "retry" in any letter case.
std::optional<MbAnswer> parse_answer(std::string_view text);

// The answer the headless backend gives to a box with these buttons.
MbAnswer headless_answer(MbButtons buttons);

}  // namespace platform::ui
