// The tray program's entry: `lumbrik [enable-console]`, `lumbrik --help` or `lumbrik --version`; anything
// else is refused.
#include <unistd.h>

#include <cstdio>

#include "app/session.h"
#include "app/vdi_watch.h"
#include "media/reroute_capture.h"
#include "media/reroute_render.h"
#include "platform/log/log.h"
#include "platform/sync/thread.h"
#include "platform/ui/desktop.h"
#include "resources/desktop_images.h"
#include "shell/debug_shell.h"
#include "shell/signals.h"
#include "shell/startup.h"
#include "shell/usage.h"

namespace {
constexpr uint32_t kSignalThreadStopMs = 1000;
}

int main(int argc, char** argv)
{
    // The help starts nothing: no lock, no log, no thread.
    if (wants_usage(argc, argv)) {
        print_usage(stdout);
        return 0;
    }
    if (wants_version(argc, argv)) {
        print_version(stdout);
        return 0;
    }
    // A mistyped option must not start a program that then does something else.
    if (const char* unknown = unknown_argument(argc, argv)) {
        std::fprintf(stderr, "lumbrik: unknown argument \"%s\"\n\n", unknown);
        print_usage(stderr);
        return 2;
    }
    // Before any thread exists, so that every thread inherits the mask.
    block_exit_signals();
    parse_entry_args(argc, argv, stdout);
    // On a desktop the tray icon, menus, boxes and dialogs are real; headless otherwise.
    if (platform::ui::desktop_wanted())
        platform::ui::start_desktop(argc, argv, resources::kDesktopImages);
    platform::Thread signals = start_signal_thread();

    startup_options options;
    options.routines.session = discovery_server;
    options.routines.reroute_render = [] { audio_render_shared_mode_thread(nullptr); };
    options.routines.reroute_capture = [] { audio_capture_shared_mode_thread(nullptr); };
    options.routines.debug_shell = soft_device_shell;
    options.routines.vdi_watch = vdi_session_events_thread;
    const int rc = WinMain(options);
    platform::ui::stop_desktop();

    platform::stop_and_reap(signals, kSignalThreadStopMs);
    std::fflush(nullptr);
    // Threads that did not stop within their bounds may still run: leave without running the
    // static destructors under them.
    _exit(rc);
}
