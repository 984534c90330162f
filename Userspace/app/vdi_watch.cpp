#include "app/vdi_watch.h"

#include <algorithm>
#include <cerrno>

#include "common/event_names.h"
#include "common/link_state.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"

citrix_record g_citrix;

namespace {

constexpr uint32_t kEventMask = platform::vdi::kEventConnect | platform::vdi::kEventDisconnect;
// While stopping, the flush is repeated this often: a thread that was about to enter its wait
// when the first flush went out is released by the next.
constexpr uint32_t kFlushRepeatMs = 50;

// Threads inside vdi_session_events_thread: the library must stay loaded while one runs.
std::atomic<uint32_t> s_watchers{0};

struct WatcherCount {
    WatcherCount() { ++s_watchers; }
    ~WatcherCount() { --s_watchers; }
};

platform::vdi::WaitSystemEventFn wait_function()
{
    return reinterpret_cast<platform::vdi::WaitSystemEventFn>(g_citrix.module.symbol(platform::vdi::kWaitSystemEventName));
}

void on_disconnect(const platform::Event& manual_pair)
{
    DUVO_LOG(DUVO_DBG_WRN, "Disconnect event is received.");
    if (soft_device_state.load() < ENUMERATING_COMPLETED) {
        DUVO_LOG(DUVO_DBG_WRN, "Igoring the Disconnect event as not in paired state");
        return;
    }
    // The reset comes first, so that the session's coming wait is not released by a stale signal.
    manual_pair.reset();
    g_citrix.vdi_disconnected = 1;
    g_link_state.terminate_connection = 1;
    if (close_control_link() == SOCKET_ERROR)
        DUVO_ERR("Error %d", errno);
}

void on_connect(const platform::Event& manual_pair)
{
    DUVO_LOG(DUVO_DBG_WRN, "Connect event is received.");
    soft_device_state = UNPAIRED;
    g_citrix.vdi_disconnected = 0;
    manual_pair.set();
}

}  // namespace

bool load_citrix_library()
{
    platform::vdi::Library lib = platform::vdi::load_library(platform::vdi::configured_library_path());
    if (!lib.valid()) {
        DUVO_LOG_ALWAYS("Could not locate WFAPI on the system");
        return false;
    }
    DUVO_LOG_ALWAYS("Found WFAPI on the system");
    g_citrix.module = std::move(lib);
    g_citrix.reserved = 0;
    g_citrix.vdi_disconnected = 0;
    g_citrix.present = 1;
    return true;
}

void unload_citrix_library()
{
    g_citrix.present = 0;
    if (s_watchers.load() != 0) {
        DUVO_ERR("The session events thread still runs; the virtual-desktop library stays loaded");
        return;
    }
    g_citrix.module.close();
}

void vdi_session_events_thread()
{
    WatcherCount counted;
    const platform::vdi::WaitSystemEventFn wait = wait_function();
    const uint32_t lookup_error = platform::last_error();
    DUVO_LOG(DUVO_DBG_WRN, "Citrix VDI session events thread launched .... ");

    platform::Event manual_pair = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    if (!manual_pair) {
        DUVO_ERR("Cannot create manual_pair_wait_ev event");
    } else {
        while (g_citrix.present.load() != 0 && !platform::stop_requested()) {
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for WFWaitSystemEvents");
            uint32_t flags = 0;
            unsigned long error = lookup_error;
            bool ok = false;
            if (wait != nullptr) {
                errno = 0;
                ok = wait(nullptr, kEventMask, &flags) != 0;
                error = static_cast<unsigned long>(errno);
            }
            // A stop releases the wait with a flush: whatever it returned is of no interest then.
            if (platform::stop_requested())
                break;
            if (!ok) {
                DUVO_ERR("*** WFWaitSystemEvent is failed - error: %lu", error);
                break;
            }
            DUVO_LOG(DUVO_DBG_WRN, "WFWaitSystemEvent passed for disconnect/connect events with event flags : %lu",
                     static_cast<unsigned long>(flags));
            if ((flags & platform::vdi::kEventDisconnect) != 0)
                on_disconnect(manual_pair);
            else if ((flags & platform::vdi::kEventConnect) != 0)
                on_connect(manual_pair);
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "vdi session events thread exit ......");
    manual_pair.close();
}

bool stop_vdi_session_events_thread(platform::Thread& thread, uint32_t bound_ms)
{
    if (!thread.valid())
        return true;
    thread.request_stop();
    const platform::vdi::WaitSystemEventFn wait = g_citrix.module.valid() ? wait_function() : nullptr;
    const int64_t end = platform::now_ms() + bound_ms;
    for (;;) {
        if (wait != nullptr) {
            uint32_t flags = 0;
            wait(nullptr, platform::vdi::kEventFlush, &flags);
        }
        const int64_t left = end - platform::now_ms();
        const uint32_t slice = static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(left, kFlushRepeatMs)));
        if (thread.wait(slice) == platform::kWaitObject0) {
            thread.close();
            return true;
        }
        if (left <= 0)
            break;
    }
    // Not ended: the reap logs it and leaves it running detached.
    return platform::stop_and_reap(thread, 0);
}
