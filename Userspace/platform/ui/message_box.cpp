/*
 * Defines which answers belong to which set of buttons and holds message_box() to them. The box
 * goes to the backend, and its answer passes only if answer_fits() accepts it; otherwise
 * dismiss_answer() supplies the result. No state is kept between calls.
 */
#include "platform/ui/message_box.h"

#include "platform/log/log.h"
#include "platform/ui/backend.h"

namespace platform::ui {

bool answer_fits(MbButtons buttons, MbAnswer answer)
{
    switch (buttons) {
    case MbButtons::ok:
        return answer == MbAnswer::ok;
    case MbButtons::ok_cancel:
        return answer == MbAnswer::ok || answer == MbAnswer::cancel;
    case MbButtons::yes_no:
        return answer == MbAnswer::yes || answer == MbAnswer::no;
    case MbButtons::retry_cancel:
        return answer == MbAnswer::retry || answer == MbAnswer::cancel;
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so a
    // compiler can warn here when a new set of buttons is added.
    return false;
}

MbAnswer dismiss_answer(MbButtons buttons)
{
    switch (buttons) {
    case MbButtons::ok:
        return MbAnswer::ok;
    case MbButtons::yes_no:
        return MbAnswer::no;
    case MbButtons::ok_cancel:
    case MbButtons::retry_cancel:
        break;
    }
    return MbAnswer::cancel;
}

// A fitting answer comes back unchanged; otherwise only its sense counts. For a yes_no box, retry
// becomes yes and cancel becomes no. A box with OK alone gives ok in both cases, since its
// dismissal is ok too.
MbAnswer fitting_answer(MbButtons buttons, MbAnswer answer)
{
    if (answer_fits(buttons, answer))
        return answer;
    const bool agrees = answer == MbAnswer::ok || answer == MbAnswer::yes || answer == MbAnswer::retry;
    if (!agrees)
        return dismiss_answer(buttons);
    switch (buttons) {
    case MbButtons::yes_no:
        return MbAnswer::yes;
    case MbButtons::retry_cancel:
        return MbAnswer::retry;
    case MbButtons::ok:
    case MbButtons::ok_cancel:
        break;
    }
    return MbAnswer::ok;
}

const char* answer_name(MbAnswer answer)
{
    switch (answer) {
    case MbAnswer::ok:
        return "OK";
    case MbAnswer::cancel:
        return "Cancel";
    case MbAnswer::yes:
        return "Yes";
    case MbAnswer::no:
        return "No";
    case MbAnswer::retry:
        return "Retry";
    }
    return "?";
}

const char* icon_name(MbIcon icon)
{
    switch (icon) {
    case MbIcon::none:
        return "";
    case MbIcon::information:
        return "information";
    case MbIcon::warning:
        return "warning";
    case MbIcon::error:
        return "error";
    case MbIcon::question:
        return "question";
    }
    return "";
}

MbAnswer message_box(const MessageBoxSpec& box)
{
    // The answer is checked, not translated: yes for an ok_cancel box ends as cancel, where
    // fitting_answer() would have made it ok.
    const MbAnswer answer = backend().message_box(box);
    if (answer_fits(box.buttons, answer))
        return answer;
    // A backend must answer with one of the box's buttons; anything else counts as a dismissal.
    const MbAnswer dismissed = dismiss_answer(box.buttons);
    DUVO_LOG(DUVO_DBG_DBG, "Message box: answer %s is not a button of the box, taken as %s",
             answer_name(answer), answer_name(dismissed));
    return dismissed;
}

}  // namespace platform::ui
