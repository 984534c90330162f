// The desktop backend: the tray icon, its menu, balloons, message boxes and dialogs on a real
// desktop (Qt Widgets; X11, or Wayland where the toolkit's Wayland plugin is installed).
//
// The main thread's message loop runs inside the toolkit's event loop: while get_message() waits
// on the thread that started the desktop, the toolkit's events are served, and a post from any
// thread wakes it. Boxes asked for on other threads are shown on the main thread while the asking
// thread waits for the answer. Window timers are the toolkit's timers there.
#pragma once

#include <cstdint>
#include <span>

namespace platform::ui {

// A picture the program names by number (tray icons, dialog backgrounds) and the name of its
// drawing among the desktop's own pictures ("tray-paired.svg").
struct DesktopImage {
    uint32_t resource;
    const char* file;
};

// KALVEX_UI: "headless" keeps the headless backend even on a desktop.
inline constexpr const char* kUiVariable = "KALVEX_UI";

// Whether the desktop backend is wanted: $WAYLAND_DISPLAY or $DISPLAY is set and KALVEX_UI is not
// "headless". A display that is set but cannot be reached, or a Wayland-only session without the
// toolkit's Wayland support, is told on standard error and not wanted.
bool desktop_wanted();

// Starts the toolkit on the calling thread (the main thread, before the windows are made) and
// installs the desktop backend with the program's pictures (kept by reference: a static table).
// Called once desktop_wanted() said yes, so the display is there. X11 where $DISPLAY is set
// (XWayland included), the toolkit's Wayland platform in a Wayland-only session.
void start_desktop(int& argc, char** argv, std::span<const DesktopImage> images);

// Writes the lines about the desktop's choice (the platform, or why there is none) to the log:
// the choice is made before the log is opened, so they wait until this is called.
void log_desktop_choice();

// Answers boxes still waiting, removes the icon and ends the toolkit; the headless backend is in
// force again. Harmless when the desktop never started.
void stop_desktop();

// Whether the desktop backend is in force.
bool desktop_running();

// The toolkit ends the process with exit() when its display goes away (the X server or the
// compositor died). Where that happens on the main thread between start_desktop() and the end of
// stop_desktop(), the headless backend takes over (boxes still waiting get their dismissal),
// nothing of the toolkit is touched again and this runs, on the main thread, before any static
// object is destroyed: it ends the program itself and must not return. With none set the process
// ends at once (_exit) with status 1. Set it while the main loop runs, clear it (nullptr) after.
void on_display_lost(void (*end_program)());

}  // namespace platform::ui
