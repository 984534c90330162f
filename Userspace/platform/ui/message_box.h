#pragma once
// Modal message boxes. The backend in force (headless, recording fake, desktop)
// decides how the box is shown and answered; see ui/backend.h.

#include <string>

namespace platform::ui {

enum class MbIcon { none, information, warning, error, question };
enum class MbButtons { ok, ok_cancel, yes_no, retry_cancel };
enum class MbAnswer { ok, cancel, yes, no, retry };

struct MessageBoxSpec {
    std::string text;
    std::string caption;
    MbIcon icon = MbIcon::information;
    MbButtons buttons = MbButtons::ok;
    bool topmost = false;
};

// No owner window; blocks until answered.
MbAnswer message_box(const MessageBoxSpec& box);

// Whether answer is one of the box's buttons.
bool answer_fits(MbButtons buttons, MbAnswer answer);
// The answer of closing the box without choosing (Cancel, No, or OK for a box with OK alone).
MbAnswer dismiss_answer(MbButtons buttons);
// The box's button of the same sense as answer: yes, ok and retry agree, no and cancel decline.
MbAnswer fitting_answer(MbButtons buttons, MbAnswer answer);

const char* answer_name(MbAnswer answer);   // "OK", "Cancel", "Yes", "No", "Retry"
const char* icon_name(MbIcon icon);         // "", "information", "warning", "error", "question"

}  // namespace platform::ui
