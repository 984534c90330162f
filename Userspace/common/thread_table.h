// The thread table: one handle per long-lived thread, shared by the worker, the sessions and the
// main routine's exit sweep.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/sync/thread.h"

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
