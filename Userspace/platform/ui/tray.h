// The one notification-area icon record, shared by the main thread and the workers.
//
// Every change goes through tray_apply(): the edit of the record and its hand-over to the shell
// happen as one step under the record's lock, so two writers never mix one's tip with the
// other's balloon, and the shell sees the changes in the order the record took them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/window.h"

namespace platform::ui {

// Longest texts the shell takes, in bytes without a terminator; longer ones are cut (never in the
// middle of a UTF-8 character).
inline constexpr size_t kTrayTipMax = 127;
inline constexpr size_t kTrayBalloonTextMax = 255;
inline constexpr size_t kTrayBalloonTitleMax = 63;

struct TrayRecord {
    Window window;                 // receives callback_message
    uint32_t id = 1;
    uint32_t callback_message = 0; // lparam: the mouse message (kMsgContextMenu, kMsgRightButtonDown, ...)
    uint32_t icon = 0;             // the program's icon resource number
    std::string tip;
    std::string balloon_text;      // shown when not empty, each time the record is handed over
    std::string balloon_title;
    uint32_t balloon_timeout_ms = 10000;
    uint32_t balloon_icon = 0;     // icon resource number; 0: none
    bool balloon_large_icon = false;
};

enum class TrayOp { add, modify, remove };

// The shell's answer to op on an icon that is shown or not (an icon is added once and removed or
// changed only while shown); moves shown on when op is accepted.
bool tray_op_accepted(TrayOp op, bool& shown);

using TrayEdit = std::function<void(TrayRecord&)>;

// Applies edit (when given) to the record, cuts its texts to their limits and passes the result
// to the shell with op. Returns the shell's answer. edit runs under the lock: keep it short and
// never call the tray from it.
bool tray_apply(TrayOp op, const TrayEdit& edit = nullptr);

// Changes the record without telling the shell.
void tray_edit(const TrayEdit& edit);

// A copy of the record.
TrayRecord tray_record();

// Cuts text to at most max bytes at a character boundary.
std::string cut_utf8(std::string text, size_t max);

}  // namespace platform::ui
