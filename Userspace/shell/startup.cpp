#include "shell/startup.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/vdi_watch.h"
#include "common/app_running.h"
#include "common/app_version.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/product_names.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/network_watch.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/session/session_events.h"
#include "platform/sync/event.h"
#include "platform/ui/desktop.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "shell/config.h"
#include "shell/instance_guard.h"
#include "shell/main_window.h"
#include "shell/signals.h"
#include "shell/tell_box.h"
#include "shell/tray_state.h"
#include "shell/ui_notice_sink.h"

std::atomic<uint32_t> g_is_windows7{0};

namespace ui = platform::ui;
namespace si = platform::sysinfo;

namespace {

constexpr char kRule[] = " -------------------------------------------------------------";

// The session API's version query, as the library exports it under kQuerySessionName: server
// (null: this one), session (-1: this one), information class (0: the version record), where
// the library's record goes and its size. Non-zero on success. The record is the library's and
// goes back to it through kFreeMemoryName when that is exported.
struct vdi_version_record {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    char csd[128];
};
using QuerySessionInformationFn = int (*)(void* server, uint32_t session, int info_class, void** buffer, uint32_t* bytes);
using FreeMemoryFn = void (*)(void* memory);
constexpr char kQuerySessionName[] = "WFQuerySessionInformationA";
constexpr char kFreeMemoryName[] = "WFFreeMemory";

// The power and session-lock watch; started with the window, stopped after the message loop.
platform::session::SessionWatch s_session_watch;

enum : uintptr_t {
    PBT_APMSUSPEND = 4,
    PBT_APMRESUMEAUTOMATIC = 18,
    WTS_SESSION_LOCK = 7,
    WTS_SESSION_UNLOCK = 8,
};

void post_session_event(platform::session::SessionEvent ev)
{
    using platform::session::SessionEvent;
    const ui::Window window = g_main_hwnd.load();
    const intptr_t session = static_cast<intptr_t>(std::atoi(platform::session::own_session_id().c_str()));
    switch (ev) {
    case SessionEvent::kSuspend:
        ui::post_message(window, ui::kMsgPowerBroadcast, PBT_APMSUSPEND, 0);
        break;
    case SessionEvent::kResume:
        ui::post_message(window, ui::kMsgPowerBroadcast, PBT_APMRESUMEAUTOMATIC, 0);
        break;
    case SessionEvent::kLock:
        ui::post_message(window, ui::kMsgSessionChange, WTS_SESSION_LOCK, session);
        break;
    case SessionEvent::kUnlock:
        ui::post_message(window, ui::kMsgSessionChange, WTS_SESSION_UNLOCK, session);
        break;
    case SessionEvent::kShutdown:
        // The machine powers off: the end-of-session message, unless the desktop announced it already.
        ui::post_end_of_session(window);
        break;
    case SessionEvent::kSeatChange:
        refresh_tray_seat_note();
        break;
    }
}

void log_os_name(const si::SystemInfo& info)
{
    const unsigned long major = info.major;
    const unsigned long minor = info.minor;
    if (info.family == si::OsFamily::kLinux) {
        const std::string name = "Linux " + std::to_string(major) + "." + std::to_string(minor);
        log_raw("%-20s", name.c_str());
        return;
    }
    const char* name = nullptr;
    switch (major) {
    case 10:
        name = minor == 0 ? "Windows 10" : "";
        break;
    case 6:
        switch (minor) {
        case 0: name = "Windows Vista"; break;
        case 1:
            name = "Windows 7";
            g_is_windows7 = 1;
            break;
        case 2: name = "Windows 8"; break;
        case 3: name = "Windows 8.1"; break;
        default: name = ""; break;
        }
        break;
    case 5:
        name = minor == 1 ? "Windows XP" : "";
        break;
    default:
        log_raw("%2lu.%-17lu", major, minor);
        return;
    }
    if (name[0] != '\0')
        log_raw("%-20s", name);
}

void log_architecture(uint16_t architecture)
{
    switch (architecture) {
    case si::kArchX86:
        log_raw("%-18s", "32bit");
        break;
    case si::kArchIa64:
        log_raw("%-18s", "IA64 64bit");
        break;
    case si::kArchAmd64:
        log_raw("%-18s", "AMD64 64bit");
        break;
    default:
        log_raw("%s (%2d%-7s", "unknown", static_cast<int>(architecture), ")");
        break;
    }
}

void log_vdi_version()
{
    if (g_citrix.present.load() == 0)
        return;
    const auto query = reinterpret_cast<QuerySessionInformationFn>(g_citrix.module.symbol(kQuerySessionName));
    if (query == nullptr) {
        log_raw("| ERR: GetProcAddress failed for WFQuerySessionInformation. Error %-5lu  |\n",
                static_cast<unsigned long>(platform::last_error()));
        return;
    }
    void* buffer = nullptr;
    uint32_t bytes = 0;
    errno = 0;
    const int ok = query(nullptr, 0xFFFFFFFFu, 0, &buffer, &bytes);
    if (ok == 0) {
        log_raw("| ERR: WFQuerySessionInformation failed (%lu). Error %-5lu      |\n", static_cast<unsigned long>(bytes),
                static_cast<unsigned long>(errno));
        return;
    }
    if (buffer != nullptr && bytes >= sizeof(vdi_version_record)) {
        const auto* rec = static_cast<const vdi_version_record*>(buffer);
        const std::string csd(rec->csd, strnlen(rec->csd, sizeof rec->csd));
        log_raw("| Citrix VDI Information:: Version: major %-2lu, minor %-2lu, build %-5lu, CSD: %s |\n",
                static_cast<unsigned long>(rec->major), static_cast<unsigned long>(rec->minor),
                static_cast<unsigned long>(rec->build), csd.c_str());
    }
    if (buffer != nullptr)
        if (const auto release = reinterpret_cast<FreeMemoryFn>(g_citrix.module.symbol(kFreeMemoryName)))
            release(buffer);
}

// After the loop: the first line of the shutdown and the drop of the link.
void stop_activity()
{
    DUVO_LOG(DUVO_DBG_INFO, "Out of main message loop: Trying to close the udp/tcp server");
    if (close_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("Error %d", err);
    }
}

// Ends what is left in the thread table, slot by slot, each within a bound.
void sweep_thread_table()
{
    const uint32_t last = std::min<uint32_t>(g_thread_count.load(), THREAD_TABLE_SLOTS - 1);
    for (uint32_t slot = 0; slot <= last; ++slot) {
        platform::Thread t = thread_table_take(slot);
        if (!t)
            continue;
        if (slot == THREAD_SLOT_VDI_WATCH)
            stop_vdi_session_events_thread(t, SWEEP_THREAD_BOUND_MS);
        else
            platform::stop_and_reap(t, SWEEP_THREAD_BOUND_MS);
        DUVO_LOG(DUVO_DBG_INFO, "From WIN32 Cleaning the thread %d data", static_cast<int>(slot));
    }
}

// What the main loop's end needs of the main routine.
struct RunningProgram {
    platform::Event& shutdown;
    platform::Thread& worker;
    CEventSink& sink;
};
RunningProgram* s_running = nullptr;  // while the main loop runs (on the main thread only)

// The message loop, then the ordered shutdown after it.
int serve_and_end(RunningProgram& p)
{
    ui::Message msg;
    while (ui::get_message(msg))
        ui::dispatch_message(msg);
    const int exit_code = static_cast<int>(static_cast<unsigned>(msg.wparam));
    s_running = nullptr;

    // The flag goes first: a session that ends when its link drops must not be followed by another.
    g_app_running = 0;
    stop_activity();
    signal_manual_pair_event();
    DUVO_LOG(DUVO_DBG_WRN, "Waiting for duvo_shutdown_event");
    // Bounded, so the program never hangs on its way out. A session that made its socket only after
    // the drop above is dropped again on each retry. The worker's own end is waited for too (also
    // after a signal), so its clean-up is not cut short by the sweep.
    const int64_t until = platform::now_ms() + SHUTDOWN_EVENT_WAIT_MS;
    auto left = [until] { return static_cast<uint32_t>(std::max<int64_t>(0, until - platform::now_ms())); };
    bool done = false;
    while (!done && left() > 0) {
        done = p.shutdown.wait(std::min(left(), SHUTDOWN_RETRY_MS)) == platform::kWaitObject0;
        if (!done) {
            close_control_link();
            signal_manual_pair_event();
        }
    }
    if (!done || p.worker.wait(left()) != platform::kWaitObject0)
        DUVO_ERR("The worker did not finish its clean-up in %u ms: going on", SHUTDOWN_EVENT_WAIT_MS);

    sweep_thread_table();
    s_session_watch.stop();
    release_instance_guard();
    p.shutdown.close();
    p.worker.close();
    ui::destroy_window(g_main_hwnd.exchange(ui::Window{}));

    p.sink.UnRegisterNetworkEventsHandler();
    unload_citrix_library();
    DUVO_LOG_ALWAYS("************ LMB Exited *************");
    log_flush();
    // A failure that ended the program (no bus, no CA file) ends it with a failing status.
    return exit_code != 0 ? exit_code : g_app_exit_status.load();
}

// The desktop's display went away under the main loop (the toolkit is ending the process): the
// program ends as when asked to, its loop now served without the desktop.
void end_without_display()
{
    DUVO_TELL("The desktop's display went away: the program ends");
    if (RunningProgram* running = s_running) {
        ui::post_message(g_main_hwnd.load(), ui::kMsgDestroy, 0, 0);
        serve_and_end(*running);
    }
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace

void parse_entry_args(int argc, const char* const* argv, FILE* console)
{
    if (argc < 2 || argv[1] == nullptr)
        return;
    if (strcasecmp(argv[1], "enable-console") == 0)
        g_console_mode = 1;
    std::fprintf(console, "argv[1]=%s", argv[1]);
    std::fflush(console);
}

void logSystemInfo(const si::SystemInfo& info)
{
    log_raw("| OS Info: ");
    log_os_name(info);
    log_raw("System Info: ");
    log_architecture(info.architecture);
    log_raw("|\n");
    log_vdi_version();
}

void log_banner(const si::SystemInfo& info)
{
    log_raw("%s\n", kRule);
    log_raw("|                  Kalvex Virtual USB APP Version %10s                |\n", g_app_version);
    logSystemInfo(info);
    log_raw("%s\n", kRule);
}

uint32_t compute_thread_count()
{
    uint32_t count = 7;
    if (device_mode())
        ++count;
    if (g_console_mode.load() != 0)
        ++count;
    if (g_citrix.present.load() != 0 && config().vdi_session_control_en != 0)
        ++count;
    return count;
}

bool InitInstance()
{
    const ui::Window window = ui::create_window(WndProc, "LMB");
    if (!window)
        return false;
    g_main_hwnd = window;
    install_ui_notices();
    InitNotifyIcon(window);
    return true;
}

int WinMain(const startup_options& options)
{
    platform::Event shutdown = platform::create_event(platform::EventReset::kManual, false, SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        DUVO_ERR("Unable to create shutdown event: %lu.", static_cast<unsigned long>(platform::last_error()));
        return 0;
    }
    switch (take_instance_guard()) {
    case instance_guard_result::acquired:
        break;
    case instance_guard_result::already_running: {
        // The person learns whose the speakerphone is; the log keeps it too (appended to, never
        // rotated: it may be the running program's own).
        const std::string held = "Application is already runnning...\nThe speakerphone is in use by " +
                                 instance_guard_holder() + ": one tray program runs on this machine at a time.";
        set_config_defaults();
        LogTarget log = options.log;
        log.rotate = false;
        open_log(log);
        DUVO_LOG(DUVO_DBG_WRN, "Application is already running");
        tell_in_box(held, kProductName, ui::MbIcon::information, true);
        log_flush();
        return kAppFailedStatus;
    }
    case instance_guard_result::failed: {
        // Nothing may run unguarded, and the user must learn why: the log is opened for the lines.
        const unsigned long err = platform::last_error();
        set_config_defaults();
        open_log(options.log);
        DUVO_TELL("Not started: %s", instance_guard_problem().c_str());
        DUVO_ERR("Unable to create hMutexOneInstance : %lu.", err);
        log_flush();
        return 1;
    }
    }

    set_config_defaults();
    if (!open_log(options.log)) {
        release_instance_guard();
        return 0;
    }
    const si::SystemInfo info = options.system_info();
    load_citrix_library();
    log_banner(info);
    DuvoReadConfig();
    log_config_summary();
    ui::log_desktop_choice();
    log_flush();

    CEventSink sink;
    sink.RegisterNetworkEventsHandler();
    g_thread_count = compute_thread_count();

    if (!InitInstance()) {
        DUVO_ERR("Failed to create window for  LMB");
        DUVO_ERR("Failed to init LMB Instance.");
        sink.UnRegisterNetworkEventsHandler();
        release_instance_guard();
        return 0;
    }
    if (options.watch_session_events && !s_session_watch.start(post_session_event))
        DUVO_ERR("Failed to register for session notification (%d)", static_cast<int>(errno));
    soft_device_state = NOT_INITIALIZED;

    const worker_routines routines = options.routines;
    platform::Thread worker = platform::start_thread([routines] { vusb_main(routines); }, "vusb_main");
    if (!worker) {
        log_raw("Error in Creating vusb_main thread\n");
        log_flush();
        s_session_watch.stop();
        ui::destroy_window(g_main_hwnd.exchange(ui::Window{}));
        sink.UnRegisterNetworkEventsHandler();
        release_instance_guard();
        return 1;
    }
    // A signal taken before the window existed had nothing to post to.
    if (g_exit_signal_seen.load() != 0)
        ui::post_message(g_main_hwnd.load(), ui::kMsgDestroy, 0, 0);

    RunningProgram running{shutdown, worker, sink};
    s_running = &running;
    ui::on_display_lost(end_without_display);
    const int exit_code = serve_and_end(running);
    ui::on_display_lost(nullptr);
    return exit_code;
}
