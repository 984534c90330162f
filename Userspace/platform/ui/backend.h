// The presentation backend: what shows boxes, the tray icon, menus and dialogs to a user and
// brings the user's answers back. One backend is in force for the process: the headless one
// unless another is installed (tests install the recording fake, ui/fake_ui.h).
//
// The message queue, the tray record, the menu model and the dialog state are common to all
// backends; a backend only presents them and feeds user input through ui/dialog_input.h.
// Backends are called on the thread that asks (boxes may come from any thread; menus and
// dialogs from the thread that owns the window).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ui/message_box.h"
#include "platform/ui/window.h"

namespace platform::ui {

struct Menu;
struct TrayRecord;
struct DialogTemplate;
enum class TrayOp;

class Backend {
public:
    virtual ~Backend() = default;

    // Shows the box and blocks until the user answers. While it waits on a thread that owns
    // windows, it should keep them served (pump_messages()).
    virtual MbAnswer message_box(const MessageBoxSpec& box) = 0;

    // Adds, changes or removes the icon in the notification area; false when the shell refuses
    // (adding an icon that is there, changing or removing one that is not). Called under the
    // tray record's lock: must not call back into the tray.
    virtual bool tray(TrayOp op, const TrayRecord& record) = 0;

    // Shows the popup menu at the pointer and tracks it; the chosen item's command, if any.
    virtual std::optional<uint32_t> track_menu(const Menu& menu, Window owner) = 0;

    // A modal dialog was initialised and is now on screen.
    virtual void dialog_opened(Window dialog, const DialogTemplate& tmpl) = 0;
    // The dialog's thread has nothing queued: the backend may deliver user input now (through
    // ui/dialog_input.h). Returns true when it did something, false to let the thread block for
    // its next message.
    virtual bool dialog_idle(Window dialog) = 0;
    // The dialog ended with result and is about to vanish.
    virtual void dialog_closed(Window dialog, intptr_t result) = 0;

    virtual Rect desktop() = 0;
    virtual void focus(Window window) = 0;

    // The calling thread has nothing queued and waits until fd (its queue's wake descriptor)
    // turns readable or timeout_ms (kInfinite: no limit) passes. A backend that runs its own
    // event loop on this thread waits inside it, serving its events, and returns true; false
    // leaves the wait to the queue.
    virtual bool wait_queue(int fd, uint32_t timeout_ms)
    {
        (void)fd;
        (void)timeout_ms;
        return false;
    }
};

// The backend in force.
Backend& backend();

// Installs a backend for the installer's lifetime and restores the previous one afterwards.
class BackendInstaller {
public:
    explicit BackendInstaller(Backend& b);
    ~BackendInstaller();
    BackendInstaller(const BackendInstaller&) = delete;
    BackendInstaller& operator=(const BackendInstaller&) = delete;

private:
    Backend* previous_;
};

}  // namespace platform::ui
