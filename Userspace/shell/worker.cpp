#include "shell/worker.h"

#include <cstdio>
#include <string>

#include "app/vdi_watch.h"
#include "common/app_running.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/product_names.h"
#include "platform/bus/bus.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "shell/tell_box.h"
#include "shell/window_refs.h"
#include "usbdev/bus_client.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

std::atomic<uint32_t> g_session_sequence{0};

namespace ui = platform::ui;

namespace {

// "Initiated" and an ellipsis; the tray takes UTF-8.
constexpr char kInitiatedBalloon[] = "Initiated\xE2\x80\xA6";

// The Audio Re-route mode's events, kept from their creation to the clean-up.
struct reroute_events {
    platform::Event render_done;
    platform::Event capture_done;
    platform::Event pb_shutdown;
    platform::Event cp_shutdown;
    platform::Event cp_start_stop;
    platform::Event pb_start_stop;
};

platform::Event named_event(platform::EventReset reset, const char* name)
{
    return platform::create_event(reset, false, name);
}

// Creates the six events; false (with its error line) at the first one that cannot be made.
bool create_reroute_events(reroute_events& ev)
{
    ev.render_done = named_event(platform::EventReset::kAuto, AUD_RENDER_DONE_EVENT_NAME);
    ev.capture_done = named_event(platform::EventReset::kAuto, AUD_CAPTURE_DONE_EVENT_NAME);
    ev.pb_shutdown = named_event(platform::EventReset::kManual, PB_SHUTDOWN_EVENT_NAME);
    ev.cp_shutdown = named_event(platform::EventReset::kManual, CP_SHUTDOWN_EVENT_NAME);
    if (!ev.render_done || !ev.capture_done || !ev.pb_shutdown || !ev.cp_shutdown) {
        DUVO_ERR("Unable to create shutdown event: %d.", static_cast<int>(platform::last_error()));
        return false;
    }
    ev.cp_start_stop = named_event(platform::EventReset::kManual, CP_START_STOP_EVENT_NAME);
    if (!ev.cp_start_stop) {
        DUVO_ERR("Failed to create cp start stop event");
        return false;
    }
    ev.pb_start_stop = named_event(platform::EventReset::kManual, PB_START_STOP_EVENT_NAME);
    if (!ev.pb_start_stop) {
        DUVO_ERR("Failed to create pb start stop event");
        return false;
    }
    return true;
}

// Starts routine into slot; an empty handle when the system refused the thread.
platform::Thread start_into_slot(size_t slot, thread_routine routine, std::string_view name)
{
    platform::Thread t = platform::start_thread([routine] { routine(); }, name);
    if (t)
        thread_table_put(slot, t);
    return t;
}

// Waits for the re-route thread's readiness, or for its end should it give up without it.
void wait_ready(const platform::Event& done, size_t slot)
{
    platform::Thread t;
    {
        std::lock_guard guard(g_thread_table_lock);
        t = g_thread_handles[slot].duplicate();
    }
    if (t)
        platform::wait_any({done, t}, platform::kInfinite);
}

// Tells one re-route thread to stop through its events and reaps it.
void stop_reroute_thread(size_t slot, const platform::Event& shutdown, const platform::Event& start_stop,
                         const char* waiting_line, const char* done_line)
{
    shutdown.set();
    start_stop.set();  // releases a thread that waits for its stream to start
    DUVO_LOG(DUVO_DBG_WRN, "%s", waiting_line);
    platform::Thread t = thread_table_take(slot);
    if (t)
        platform::stop_and_reap(t, WORKER_THREAD_STOP_BOUND_MS);
    shutdown.reset();
    start_stop.reset();
    DUVO_LOG(DUVO_DBG_WRN, "%s", done_line);
}

void cleanup(bool reroute, reroute_events& ev, platform::Event& shutdown)
{
    if (reroute) {
        stop_reroute_thread(THREAD_SLOT_RENDER, ev.pb_shutdown, ev.pb_start_stop, "Waiting for render thread to exit",
                            "Terminated render thread");
        stop_reroute_thread(THREAD_SLOT_CAPTURE, ev.cp_shutdown, ev.cp_start_stop, "Waiting for capture thread to exit",
                            "Terminated capture thread");
        if (platform::Thread watch = thread_table_take(THREAD_SLOT_VDI_WATCH)) {
            stop_vdi_session_events_thread(watch, WORKER_THREAD_STOP_BOUND_MS);
            DUVO_LOG(DUVO_DBG_WRN, "Terminated session events thread");
        }
        ev = reroute_events{};
    }
    // The locks are process-wide objects that need no deleting; the HID report queue's stays usable
    // for the debug shell either way.
    shutdown.set();
    shutdown.close();
    DUVO_LOG(DUVO_DBG_WRN, "Cleared thread handles and events");
}

enum class driver_search { found, missing, abandoned };

// Waits for the bus driver. An exit request meanwhile ends the search (the program is leaving).
driver_search wait_for_bus_driver()
{
    for (uint32_t pass = 1;; ++pass) {
        if (duvo_driver_status())
            return driver_search::found;
        // Said once per wait: most often the bus setting or the bus service is what is missing.
        if (pass == 1) {
            const std::string problem = platform::bus::bus_setting_problem();
            if (!problem.empty())
                DUVO_TELL("No bus: %s", problem.c_str());
        }
        if (pass == DRIVER_SEARCH_PASSES)
            return driver_search::missing;
        DUVO_ERR("Kalvex driver entry is not found. Please check the device manager and make sure that "
                 "LumbrikEnumerator entry is existed under systemdevices (try %d)",
                 static_cast<int>(pass));
        platform::sleep_ms(DRIVER_SEARCH_INTERVAL_MS);
        if (g_app_running.load() == 0)
            return driver_search::abandoned;
    }
}

// The bus never came: what to check on this system, told once (tell_in_box); the program then ends
// with a failing status.
void tell_no_bus()
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "No virtual USB bus after %u s: check that the bus service runs (systemctl status "
                  "kalvex-vbusd.socket kalvex-vbusd.service), that this user is in the group kalvex (id -nG; "
                  "log in again after being added) and that the package kalvex is installed (dpkg -s kalvex); "
                  "then start lumbrik again.",
                  (DRIVER_SEARCH_PASSES - 1) * DRIVER_SEARCH_INTERVAL_MS / 1000);
    tell_in_box(text, kProductName, ui::MbIcon::warning, config().err_msgbox_en != 0);
    end_app_on_failure();
}

// The driver search, and its end when the bus never comes; true when the bus is there.
bool bus_ready()
{
    switch (wait_for_bus_driver()) {
    case driver_search::found:
        return true;
    case driver_search::missing:
        tell_no_bus();
        return false;
    case driver_search::abandoned:
        return false;
    }
    return false;
}

void create_shared_objects()
{
    reset_request_lists();
    {
        platform::CsGuard guard(g_hid_report_lock);
        g_hid_report_queue.clear();
    }
    g_intr_req_event = platform::create_event(platform::EventReset::kAuto, false);
}

}  // namespace

void launch_duvo_threads(const worker_routines& routines)
{
    platform::Event shutdown = named_event(platform::EventReset::kManual, SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        DUVO_ERR("Unable to create shutdown event: %d.", static_cast<int>(platform::last_error()));
        return;
    }
    const bool reroute = !device_mode();
    reroute_events ev;

    if (!bus_ready()) {
        cleanup(false, ev, shutdown);
        return;
    }

    create_shared_objects();

    if (reroute) {
        if (!create_reroute_events(ev)) {
            cleanup(reroute, ev, shutdown);
            return;
        }
        if (routines.reroute_render != nullptr) {
            if (!start_into_slot(THREAD_SLOT_RENDER, routines.reroute_render, "audio-render")) {
                DUVO_ERR("Error in Creating the audio_render_thread");
                cleanup(reroute, ev, shutdown);
                return;
            }
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for audio_render_thread function to initialize.....");
            wait_ready(ev.render_done, THREAD_SLOT_RENDER);
        }
        if (routines.reroute_capture != nullptr) {
            if (!start_into_slot(THREAD_SLOT_CAPTURE, routines.reroute_capture, "audio-capture")) {
                DUVO_ERR("Error in Creating the audio_capture_thread");
                cleanup(reroute, ev, shutdown);
                return;
            }
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for audio_capture_thread function to initialize.....");
            wait_ready(ev.capture_done, THREAD_SLOT_CAPTURE);
        }
    }

    if (config().notify_msg_en != 0)
        ui::tray_apply(ui::TrayOp::modify, [](ui::TrayRecord& r) { r.balloon_text = kInitiatedBalloon; });

    if (g_console_mode.load() != 0 && routines.debug_shell != nullptr) {
        if (!start_into_slot(THREAD_SLOT_DEBUG_SHELL, routines.debug_shell, "debug-shell")) {
            DUVO_ERR("Error in Creating debug shell thread");
            cleanup(reroute, ev, shutdown);
            return;
        }
    }

    if (g_citrix.present.load() != 0 && config().vdi_session_control_en != 0 && routines.vdi_watch != nullptr) {
        if (!start_into_slot(THREAD_SLOT_VDI_WATCH, routines.vdi_watch, "vdi-watch")) {
            DUVO_ERR("Error in Creating session events thread");
            cleanup(reroute, ev, shutdown);
            return;
        }
    }

    while (g_app_running.load() != 0) {
        // A bus that went away (its service stopped, restarted or removed) is waited for as at the
        // start, and used again when it is back.
        if (g_session_sequence.load() != 0 && !duvo_driver_status()) {
            DUVO_LOG(DUVO_DBG_WRN, "The virtual USB bus is gone: waiting for it");
            if (!bus_ready())
                break;
        }
        const uint32_t sequence = ++g_session_sequence;
        reset_device_run();
        DUVO_LOG(DUVO_DBG_WRN, "SESSION SEQUENCE %d", static_cast<int>(sequence));
        platform::Thread session;
        if (routines.session != nullptr)
            session = start_into_slot(THREAD_SLOT_SESSION, routines.session, "session");
        if (!session) {
            DUVO_ERR("Error in Creating discovery_server thread");
            break;
        }
        DUVO_LOG(DUVO_DBG_WRN, "Waiting for discovery thread to exit");
        session.wait(platform::kInfinite);
        session.close();
        thread_table_take(THREAD_SLOT_SESSION).close();
        DUVO_LOG(DUVO_DBG_WRN, "Terminating discovery thread");
    }
    cleanup(reroute, ev, shutdown);
}

void vusb_main(const worker_routines& routines)
{
    launch_duvo_threads(routines);
    ui::post_message(g_main_hwnd.load(), ui::kMsgDestroy, 0, 0);
}
