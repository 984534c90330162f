#include "shell/main_window.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/power_state.h"
#include "common/product_names.h"
#include "common/session_lock.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/xml_builders.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/process/children.h"
#include "platform/session/session_events.h"
#include "platform/sync/event.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"
#include "shell/dialogs.h"

extern char** environ;

std::atomic<uint32_t> g_about_open{0};
std::atomic<uint32_t> g_exit_prompt_open{0};
std::atomic<uint32_t> g_unpair_prompt_open{0};
std::atomic<uint32_t> g_taskbar_created_msg{0};
std::atomic<int> hMutexOneInstance{-1};

namespace ui = platform::ui;

namespace {

constexpr char kQueryEndSessionWaitEventName[] = "Local\\KALVEX_VUSB_QUERYENDSESSION_WAIT_EVENT";
constexpr uint32_t kQueryEndSessionWaitMs = 4000;

constexpr char kAppCaption[] = "Kalvex Virtual USB";

// Power events (first parameter of kMsgPowerBroadcast).
enum : uintptr_t {
    PBT_APMQUERYSUSPEND = 0,
    PBT_APMQUERYSTANDBY = 1,
    PBT_APMQUERYSUSPENDFAILED = 2,
    PBT_APMQUERYSTANDBYFAILED = 3,
    PBT_APMSUSPEND = 4,
    PBT_APMSTANDBY = 5,
    PBT_APMRESUMECRITICAL = 6,
    PBT_APMRESUMESUSPEND = 7,
    PBT_APMRESUMESTANDBY = 8,
    PBT_APMBATTERYLOW = 9,
    PBT_APMPOWERSTATUSCHANGE = 10,
    PBT_APMOEMEVENT = 11,
    PBT_APMRESUMEAUTOMATIC = 18,
};

// Session events (first parameter of kMsgSessionChange).
enum : uintptr_t {
    WTS_SESSION_LOCK = 7,
    WTS_SESSION_UNLOCK = 8,
};

struct AudioWarning {
    uint32_t id;
    const char* text;
    bool log_without_full_stop;
};

constexpr std::array<AudioWarning, 6> kAudioWarnings{{
    {IDM_SPEAKER_NOT_AVAILABLE,
     "Configured Speaker device is not available, Please restart Kalvex Virtual USB to have full audio capabilities.", false},
    {IDM_MIC_NOT_AVAILABLE,
     "Configured Mic device is not available, Please restart Kalvex Virtual USB to have full audio capabilities.", false},
    {IDM_SPEAKER_CONFIG_FAILED,
     "Kalvex Virtual USB failed to configure the PC's default Speaker device because of Active media running or PC's "
     "default speaker is incompatible.",
     true},
    {IDM_NO_SPEAKER,
     "No Speaker device found. Connect external speaker and restart Kalvex Virtual USB,\n to have full audio capabilities",
     false},
    {IDM_MIC_CONFIG_FAILED,
     "Kalvex Virtual USB failed to configure the PC's default MIC device because of Active media running or PC's default "
     "Mic is incompatible.",
     true},
    {IDM_NO_MIC, "No mic device found. Connect external mic and restart Kalvex Virtual USB, to have full audio capabilities",
     false},
}};

// Children started by open_url, reaped once they have ended.
platform::LeftChildren s_children;

std::string phone_ip_text()
{
    return phone_address();
}

bool confirm(const char* text)
{
    const ui::MbAnswer answer =
        ui::message_box(ui::MessageBoxSpec{text, kAppCaption, ui::MbIcon::warning, ui::MbButtons::yes_no, true});
    return answer == ui::MbAnswer::yes;
}

void warn_box(const char* text)
{
    ui::message_box(ui::MessageBoxSpec{text, kProductName, ui::MbIcon::warning, ui::MbButtons::ok, false});
}

// The exit paths shared by WM_CLOSE and WM_QUERYENDSESSION.
void close_for_exit()
{
    if (close_instance_guard())
        DUVO_LOG(DUVO_DBG_WRN, "Mutex handle is closed gracefully");
    else
        DUVO_ERR("Mutex handle is not closed");
    if (close_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("%s:%d Error %d", __func__, __LINE__, err);
    }
    signal_manual_pair_event();
    g_app_running = 0;
}

void on_timer(ui::Window window, uintptr_t id)
{
    DUVO_LOG(DUVO_DBG_INFO, "Recvd WM_TIMER event(%s) for (%d)", id == IDT_PROG_DLG_TIMER ? "IDT_PROG_DLG_TIMER" : " ",
             static_cast<int>(soft_device_state.load()));
    ui::kill_timer(window, IDT_PROG_DLG_TIMER);
    if (id != IDT_PROG_DLG_TIMER || soft_device_state.load() != CONNECTING)
        return;
    // Only a shutdown: the connect in progress fails and its own path closes the socket.
    if (shutdown_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("Error %d", err);
    }
    DUVO_LOG(DUVO_DBG_INFO, "Connection taking too long, closed and try again");
}

intptr_t on_exit_command()
{
    if (g_exit_prompt_open.load() != 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Ignoring the multiple exit reqs");
        return 1;
    }
    g_exit_prompt_open = 1;
    DUVO_LOG(DUVO_DBG_WRN, "Triggered APP Exit ");
    const bool yes = confirm("Do you want to really exit Pellucor Application?");
    g_exit_prompt_open = 0;
    if (!yes) {
        DUVO_LOG(DUVO_DBG_WRN, "Exit (N)");
        return 0;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Exit (Y)");
    if (close_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("%s:%d Error %d", __func__, __LINE__, err);
    }
    signal_manual_pair_event();
    g_app_running = 0;
    return 0;
}

intptr_t on_unpair_command()
{
    if (g_unpair_prompt_open.load() != 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Ignoring the multiple Unpair reqs");
        return 1;
    }
    g_unpair_prompt_open = 1;
    DUVO_LOG(DUVO_DBG_WRN, "Triggered Unpairing ");
    const bool yes = confirm("Do you want to really Unpair Corra from Pellucor Application?");
    g_unpair_prompt_open = 0;
    if (!yes) {
        DUVO_LOG(DUVO_DBG_WRN, "Unpair (N)");
        return 0;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Unpair (Y)");
    g_unpair_requested = 1;
    reset_manual_pair_event();
    if (close_control_link() == SOCKET_ERROR) {
        const int err = errno;
        DUVO_ERR("Error %d", err);
    }
    return 0;
}

void on_web_ui_command()
{
    if (g_phone_web_server.load() == 0) {
        if (config().wrn_msgbox_en != 0)
            warn_box("Can't launch Phone Web UI.\nWeb Server is disabled on Phone.");
        DUVO_LOG(DUVO_DBG_WRN, "Can't launch Phone Web UI. Web Server is disabled on Phone.");
        return;
    }
    if (g_phone_web_config_mode.load() == 0) {
        if (config().wrn_msgbox_en != 0)
            warn_box("Can't launch Phone Web UI.\nWeb Server Configuration Mode is disabled on Phone.");
        DUVO_LOG(DUVO_DBG_WRN, "Can't launch Phone Web UI. Web Server Configuration Mode is disabled on Phone.");
        return;
    }
    // The address comes from the network: only a plain dotted IPv4 address goes into a URL.
    const std::string ip = phone_ip_text();
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
        DUVO_ERR("Can't launch Phone Web UI. Invalid phone address");
        return;
    }
    const std::string url = (g_phone_web_secured.load() != 0 ? "https://" : "http://") + ip;
    if (open_url(url) < 0) {
        const int err = errno;
        DUVO_ERR("Can't launch Phone Web UI. xdg-open could not be started (%d)", err);
    }
    DUVO_LOG(DUVO_DBG_INFO, "Launching Phone Web UI %s", url.c_str());
}

void on_pair_command(ui::Window window)
{
    const ui::Window open = g_pair_dialog_hwnd.load();
    if (open) {
        // The person is at the dialog already: it says there that the phone refused the code.
        say_pair_code_refused(open);
        if (!ui::set_focus(open))
            DUVO_ERR("SetFocus is failed (%d)", static_cast<int>(platform::last_error()));
        return;
    }
    if (config().ip_pairing_en != 0)
        run_ip_pairing_dialog(window);
    else
        run_pair_code_dialog(window);
}

intptr_t on_command(ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    switch (ui::command_id(wparam)) {
    case IDM_TRAY_ABOUT:
        if (g_about_open.load() == 0) {
            g_about_open = 1;
            run_about_dialog(window);
            g_about_open = 0;
        }
        return 0;
    case IDM_TRAY_EXIT:
        return on_exit_command();
    case IDM_TRAY_WEB_UI:
        on_web_ui_command();
        return 0;
    case IDM_TRAY_PAIR:
        on_pair_command(window);
        return 0;
    case IDM_TRAY_UNPAIR:
        return on_unpair_command();
    default:
        return ui::default_window_proc(window, msg, wparam, lparam);
    }
}

void on_power(uintptr_t event)
{
    DUVO_LOG(DUVO_DBG_WRN, "WM_POWERBROADCAST");
    switch (event) {
    case PBT_APMQUERYSUSPEND:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMQUERYSUSPEND");
        break;
    case PBT_APMQUERYSTANDBY:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMQUERYSTANDBY");
        break;
    case PBT_APMQUERYSUSPENDFAILED:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMQUERYSUSPENDFAILED");
        break;
    case PBT_APMQUERYSTANDBYFAILED:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMQUERYSTANDBYFAILED");
        break;
    case PBT_APMSUSPEND: {
        suspend_state = 1;
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMSUSPEND Entering into Suspend state (suspend_state = TRUE)");
        if (close_control_link() == SOCKET_ERROR) {
            const int err = errno;
            DUVO_ERR("%s:%d Error %d", __func__, __LINE__, err);
        }
        // Nothing sets this event: the pause gives the session time to end before the PC sleeps.
        platform::Event pause = platform::create_event(platform::EventReset::kAuto, false, kQueryEndSessionWaitEventName);
        if (!pause) {
            DUVO_ERR("Could not create event for query end session");
            break;
        }
        DUVO_LOG(DUVO_DBG_WRN, "wait time starts");
        pause.wait(platform::session::kSleepPauseMs);
        break;
    }
    case PBT_APMSTANDBY:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMSTANDBY");
        break;
    case PBT_APMRESUMECRITICAL:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMRESUMECRITICAL");
        break;
    case PBT_APMRESUMESUSPEND:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMRESUMESUSPEND");
        break;
    case PBT_APMRESUMESTANDBY:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMRESUMESTANDBY");
        break;
    case PBT_APMBATTERYLOW:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMBATTERYLOW");
        break;
    case PBT_APMPOWERSTATUSCHANGE:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMPOWERSTATUSCHANGE");
        break;
    case PBT_APMOEMEVENT:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMOEMEVENT");
        break;
    case PBT_APMRESUMEAUTOMATIC:
        DUVO_LOG(DUVO_DBG_WRN, "PBT_APMRESUMEAUTOMATIC: Resumed from Suspend state (suspend_state = FALSE)");
        suspend_state = 0;
        break;
    default:
        DUVO_LOG(DUVO_DBG_WRN, "Enter into Sleep state: 0x%X", static_cast<unsigned>(event));
        break;
    }
}

void on_session_change(uintptr_t event, intptr_t session)
{
    DUVO_LOG(DUVO_DBG_INFO, "WM_WTSSESSION_CHANGE:: lparam= %d  wparam= %d ", static_cast<int>(session),
             static_cast<int>(event));
    if (event != WTS_SESSION_LOCK && event != WTS_SESSION_UNLOCK)
        return;
    if (event == WTS_SESSION_LOCK) {
        DUVO_LOG(DUVO_DBG_WRN, "WTS_SESSION_LOCK ");
        g_session_locked = 1;
    } else {
        DUVO_LOG(DUVO_DBG_WRN, "WTS_SESSION_UNLOCK ");
        g_session_locked = 0;
    }
    if (soft_device_state.load() > ENUMERATING)
        prepare_and_send_request(REQ_PC_LOCK_STATUS);
}

void on_audio_warning(const AudioWarning& w)
{
    if (config().wrn_msgbox_en != 0)
        warn_box(w.text);
    std::string line = w.text;
    if (w.log_without_full_stop && !line.empty() && line.back() == '.')
        line.pop_back();
    DUVO_ERR("%s", line.c_str());
}

void on_pair_error(ui::Window window)
{
    const uint32_t error = g_pair_error.load();
    DUVO_LOG(DUVO_DBG_INFO, "Recvd IDM_PAIR_ERROR_DLG event (%d)", static_cast<int>(error));
    if (error == PAIR_ERR_INVALID_CODE) {
        set_tray_state(IDI_TRAY_NOT_PAIRED, kPairCodeRefusedText, kPairCodeRefusedText);
        g_pair_code_refused = true;
        ui::post_message(window, ui::kMsgCommand, ui::command_wparam(static_cast<uint16_t>(IDM_TRAY_PAIR), ui::kNotifyClicked), 0);
    } else if (error == PAIR_ERR_NETWORK) {
        set_tray_state(IDI_TRAY_NOT_PAIRED, "Unable to pair. Check network connection", "");
    }
}

}  // namespace

bool close_instance_guard()
{
    const int fd = hMutexOneInstance.exchange(-1);
    if (fd < 0)
        return false;
    // Closing releases the guard even when close reports EINTR; never retried.
    return ::close(fd) == 0 || errno == EINTR;
}

bool InitNotifyIcon(ui::Window window)
{
    ui::tray_edit([window](ui::TrayRecord& r) {
        r.window = window;
        r.id = 1;
        r.callback_message = IDM_TRAY_CALLBACK;
        r.icon = IDI_TRAY_NOT_PAIRED;
        r.tip = "Kalvex Virtual USB - Not Paired";
        r.balloon_text.clear();
        r.balloon_timeout_ms = 10000;
        r.balloon_icon = IDI_TRAY_PAIRED;
        r.balloon_large_icon = true;
    });
    g_taskbar_created_msg = ui::register_message("TaskbarCreated");
    // Panels that read the menu before (or without) a right click find it filled for the state.
    ui::set_tray_menu_source(window, TrayMenu);
    if (config().notify_icon_en == 0)
        return true;
    return ui::tray_apply(ui::TrayOp::add, [](ui::TrayRecord& r) { r.balloon_title = kAppCaption; });
}

void signal_manual_pair_event()
{
    const platform::Event ev = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    if (!ev) {
        DUVO_ERR("Cannot create manual_pair_wait_ev event");
        return;
    }
    ev.set();
}

void reset_manual_pair_event()
{
    const platform::Event ev = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    if (!ev) {
        DUVO_ERR("Cannot create manual_pair_wait_ev event");
        return;
    }
    ev.reset();
}

pid_t open_url(std::string_view url)
{
    s_children.reap_ended();
    std::string target(url);
    std::array<char*, 3> argv{const_cast<char*>("xdg-open"), target.data(), nullptr};

    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
        errno = err;
        return -1;
    }
    // The browser gets none of our sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    s_children.add(pid);
    return pid;
}

ui::Menu TrayMenu()
{
    const uint32_t state = soft_device_state.load();
    const bool manual = pairing_choices().mode.load() == PAIR_MODE_MANUAL;

    ui::Menu menu;
    menu.add_command(IDM_TRAY_ABOUT, "About Pellucor");
    if (manual && state >= UNPAIRED && state <= CONNECTING)
        menu.add_command(IDM_TRAY_PAIR, "Pair with Phone");
    if (state == ENUMERATING)
        menu.add_label("Pairing...");
    if (state >= ENUMERATING_COMPLETED) {
        if (manual)
            menu.add_command(IDM_TRAY_UNPAIR, "Unpair with Phone");
        menu.add_command(IDM_TRAY_WEB_UI, "Launch Corra Web UI", g_web_ui_available.load() == 0);
        ui::Menu status;
        status.add_label(state == DUVO_MODE ? "Duvo Mode" : "Paired");
        status.add_separator();
        status.add_label(phone_ip_text(), true);
        menu.add_submenu("Connection Status", std::move(status));
    }
    if (config().show_exit != 0) {
        menu.add_separator();
        menu.add_command(IDM_TRAY_EXIT, "Exit");
    }
    return menu;
}

void ShowTrayMenu(ui::Window window) { ui::track_popup_menu(TrayMenu(), window); }

intptr_t WndProc(ui::Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    const uint32_t taskbar_created = g_taskbar_created_msg.load();
    if (taskbar_created != 0 && msg == taskbar_created) {
        if (config().notify_icon_en != 0) {
            DUVO_LOG(DUVO_DBG_DBG, "&& Recreate notify icon &&");
            ui::tray_apply(ui::TrayOp::add, [](ui::TrayRecord& r) { r.balloon_text.clear(); });
        }
        return ui::default_window_proc(window, msg, wparam, lparam);
    }

    switch (msg) {
    case ui::kMsgDestroy:
        DUVO_LOG(DUVO_DBG_WRN, "Recvd WM_DESTROY event");
        g_session_locked = 0;
        ui::tray_apply(ui::TrayOp::remove);
        s_children.reap_ended();
        ui::post_quit(0);
        return 0;
    case ui::kMsgPaint:
        return 0;
    case ui::kMsgClose:
        DUVO_LOG(DUVO_DBG_WRN, "WM_CLOSE");
        close_for_exit();
        return 0;
    case ui::kMsgQueryEndSession: {
        DUVO_LOG(DUVO_DBG_WRN, "WM_QUERYENDSESSION");
        close_for_exit();
        const platform::Event shutdown = platform::create_event(platform::EventReset::kManual, false, SHUTDOWN_EVENT_NAME);
        if (!shutdown || shutdown.wait(kQueryEndSessionWaitMs) != platform::kWaitObject0)
            DUVO_LOG(DUVO_DBG_WRN, "Timed out: Exiting all threads");
        else
            DUVO_LOG(DUVO_DBG_WRN, "vusb_shutdown_event is set");
        return 1;
    }
    case ui::kMsgEndSession:
        DUVO_LOG(DUVO_DBG_WRN, "WM_ENDSESSION");
        return 1;
    case ui::kMsgSettingChange:
        DUVO_LOG(DUVO_DBG_INFO, "WM_WININICHANGE:: lparam= %d  wparam= %d", static_cast<int>(lparam),
                 static_cast<int>(wparam));
        if (config().notify_icon_en != 0)
            ui::tray_apply(ui::TrayOp::add);
        return 0;
    case ui::kMsgTimer:
        on_timer(window, wparam);
        return 0;
    case ui::kMsgCommand:
        return on_command(window, msg, wparam, lparam);
    case ui::kMsgPowerBroadcast:
        on_power(wparam);
        return 0;
    case ui::kMsgSessionChange:
        on_session_change(wparam, lparam);
        return ui::default_window_proc(window, msg, wparam, lparam);
    case IDM_TRAY_CALLBACK:
        if (lparam == ui::kMsgContextMenu || lparam == ui::kMsgRightButtonDown)
            ShowTrayMenu(window);
        return 0;
    case IDM_CLOSE_PAIR_DLG:
        if (const ui::Window dialog = g_pair_dialog_hwnd.load())
            ui::post_message(dialog, ui::kMsgDestroy, kPairDialogClosedFromOutside, 0);
        return 0;
    case IDM_PAIR_ERROR_DLG:
        on_pair_error(window);
        return 0;
    default:
        break;
    }
    for (const AudioWarning& w : kAudioWarnings) {
        if (w.id == msg) {
            on_audio_warning(w);
            return 0;
        }
    }
    return ui::default_window_proc(window, msg, wparam, lparam);
}
