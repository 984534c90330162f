// The desktop's dialogs (internal to the desktop backend): real widgets built from a dialog
// template, showing the dialog's controls as the ui layer holds them and turning what the user
// does into dialog input (ui/dialog_input.h) on the dialog's thread.
#pragma once

#include <QIcon>

#include <functional>

#include "platform/ui/dialog.h"

namespace platform::ui::desktop {

// The picture of a resource number; a null icon when the program named none for it.
using PictureLookup = std::function<QIcon(uint32_t resource)>;

// Shows the dialog (after its procedure's initialisation), placed where the ui layer put it.
void open_dialog(Window dialog, const DialogTemplate& tmpl, const PictureLookup& pictures);

// Delivers one pending user action; when none is pending, brings the widgets in line with the
// controls and returns false.
bool serve_dialog(Window dialog);

void close_dialog(Window dialog);

// Brings the dialog to the front with the keyboard focus; false when it is not one of ours.
bool raise_dialog(Window dialog);

// Ends every dialog's widgets (the desktop stops).
void close_all_dialogs();

}  // namespace platform::ui::desktop
