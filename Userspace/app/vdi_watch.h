// The virtual-desktop watch: the phone link follows the user's virtual-desktop session. A
// disconnect while the phone is paired drops the link and leaves the session waiting; the next
// connect releases it, and a new pairing starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync/thread.h"
#include "platform/vdi/vdi_library.h"

// The virtual-desktop library record.
struct citrix_record {
    std::atomic<uint32_t> present{0};  // 1 while the library is loaded
    platform::vdi::Library module;     // changed only by load_citrix_library and unload_citrix_library
    uint32_t reserved = 0;
    // 1 after a handled disconnect, 0 after a connect; the session clears it when it starts and
    // reads it at teardown.
    std::atomic<uint32_t> vdi_disconnected{0};
};
extern citrix_record g_citrix;

// Loads the library named by the setting (platform/vdi/vdi_library.h) at start-up and logs
// whether it was found, whatever the log level. True when present.
bool load_citrix_library();
// Unloads it at shutdown. A watch thread must have ended before; while one still runs the
// library stays loaded.
void unload_citrix_library();

// Thread body (one per process, started by the worker when the library is present and
// VDI_SESSION_CONTROL_EN is set). Ends when the library's wait fails, the library is gone, or
// the thread is asked to stop.
void vdi_session_events_thread();

// Asks the watch thread to stop, releases its wait (with the library's flush) and waits up to
// bound_ms for its end. True when it ended.
bool stop_vdi_session_events_thread(platform::Thread& thread, uint32_t bound_ms);
