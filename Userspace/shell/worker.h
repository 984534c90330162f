// The worker: waits for the virtual bus driver, makes what the session and audio threads share,
// starts the long-lived threads and runs one phone session after another until the program exits.
// Also the thread table that the worker, the sessions and the main routine's exit sweep share.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "media/capture_pacing.h"
#include "media/rtp_send.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/routing.h"

// --- Thread table.

inline constexpr size_t THREAD_TABLE_SLOTS = 10;

enum : size_t {
    THREAD_SLOT_RENDER = 0,       // re-route render thread, or the session's RTP send thread
    THREAD_SLOT_CAPTURE = 1,      // re-route capture thread, or the session's capture pacing thread
    THREAD_SLOT_INTR_EP = 2,      // interrupt endpoint thread
    THREAD_SLOT_SESSION = 3,      // discovery_server
    THREAD_SLOT_KEEPALIVE = 4,
    THREAD_SLOT_SOFT_DEVICE = 5,  // device loop
    THREAD_SLOT_DEBUG_SHELL = 7,
    THREAD_SLOT_RTP_RECEIVE = 8,
    THREAD_SLOT_VDI_WATCH = 9,
};

// One handle per slot; an empty (invalid) handle is a free slot. Touch only under
// g_thread_table_lock, or through the helpers below.
extern std::array<platform::Thread, THREAD_TABLE_SLOTS> g_thread_handles;
extern std::mutex g_thread_table_lock;
// The highest slot the exit sweep covers (7 to 10, computed by the main routine before the worker
// starts; the sweep never goes beyond slot 9).
extern std::atomic<uint32_t> g_thread_count;

// Keeps a second handle of thread in slot (a handle already there is closed first).
void thread_table_put(size_t slot, const platform::Thread& thread);
// Takes the slot's handle out and leaves the slot free; an empty handle when it was free.
platform::Thread thread_table_take(size_t slot);
bool thread_table_used(size_t slot);

// --- Worker.

inline constexpr char SHUTDOWN_EVENT_NAME[] = "Local\\KALVEX_VUSB_SHUTDOWN_EVENT";
inline constexpr char AUD_RENDER_DONE_EVENT_NAME[] = "Local\\KALVEX_VUSB_AUD_RENDER_DONE_EVENT";
inline constexpr char AUD_CAPTURE_DONE_EVENT_NAME[] = "Local\\KALVEX_VUSB_AUD_CAPTURE_DONE_EVENT";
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

// One pass of the driver search: true when a present bus device of the driver's interface class
// has the first hardware id "root\Lumbrik". A device whose ids cannot be read ends the walk.
bool duvo_driver_status();

// The worker's body: driver search, shared objects, long-lived threads, session loop, clean-up.
// On every way out it sets the shutdown event.
void launch_duvo_threads(const worker_routines& routines);

// The worker thread's routine: launch_duvo_threads, then WM_DESTROY to the main window.
void vusb_main(const worker_routines& routines);
