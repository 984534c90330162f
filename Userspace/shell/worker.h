// The worker: waits for the virtual bus driver, makes what the session and audio threads share,
// starts the long-lived threads and runs one phone session after another until the program exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/event_names.h"   // SHUTDOWN_EVENT_NAME, AUD_*_DONE_EVENT_NAME
#include "common/thread_table.h"
#include "media/capture_pacing.h"
#include "media/rtp_send.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/routing.h"

// The stop and stream events the re-route threads share with the session's audio threads:
// PB_SHUTDOWN_EVENT_NAME, CP_SHUTDOWN_EVENT_NAME, CP_START_STOP_EVENT_NAME and
// PB_START_STOP_EVENT_NAME (from the headers included above).

// The driver search: this many passes, this far apart.
inline constexpr uint32_t DRIVER_SEARCH_PASSES = 46;
inline constexpr uint32_t DRIVER_SEARCH_INTERVAL_MS = 1000;
// How long the clean-up waits for a long-lived thread it has told to stop.
inline constexpr uint32_t WORKER_THREAD_STOP_BOUND_MS = 5000;

// The session number; the first session is 1.
extern std::atomic<uint32_t> g_session_sequence;

using thread_routine = void (*)();

// The routines the worker runs on its threads. A missing optional routine is simply not started
// (its part of the program is not in this build); a missing session routine ends the worker as a
// session thread that cannot be started does.
struct worker_routines {
    thread_routine session = nullptr;          // one phone session (discovery_server)
    thread_routine reroute_render = nullptr;   // Audio Re-route mode: render on the PC's speaker
    thread_routine reroute_capture = nullptr;  // Audio Re-route mode: capture from the PC's mic
    thread_routine debug_shell = nullptr;      // console mode
    thread_routine vdi_watch = nullptr;        // virtual-desktop session watch
};

// The worker's body: driver search, shared objects, long-lived threads, session loop, clean-up.
// On every way out it sets the shutdown event.
void launch_duvo_threads(const worker_routines& routines);

// The worker thread's routine: launch_duvo_threads, then WM_DESTROY to the main window.
void vusb_main(const worker_routines& routines);
