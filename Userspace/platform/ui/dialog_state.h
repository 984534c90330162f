// A running dialog's state (internal to the ui layer).
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/window_table.h"

namespace platform::ui::detail {

struct DialogState {
    mutable std::mutex lock;  // guards controls, ended and result
    DialogTemplate tmpl;
    Window owner;
    std::vector<ControlState> controls;
    bool ended = false;
    intptr_t result = 0;
};

// The dialog's window entry and state; null (kErrInvalidHandle) when window is not a dialog.
std::shared_ptr<WindowEntry> find_dialog(Window window);

// The control in a locked state; nullptr (kErrInvalidHandle) for an unknown id.
ControlState* find_control(DialogState& state, int id);

// Tells the procedure that control id sent notification: at once on the dialog's thread, else
// posted to it.
void notify(const WindowEntry& dialog, int id, uint16_t notification);

}  // namespace platform::ui::detail
