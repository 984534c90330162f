// Threads: start, wait for the end (a thread's end is waitable), cooperative stop, and the
// bounded "stop and reap" that stands where a thread would be terminated by force.
//
// Nothing here kills a thread. stop_and_reap asks the thread to stop, waits up to a bound and,
// if it still runs, logs that and leaves it running detached; its handle is closed either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/sync/shared_handle.h"
#include "platform/sync/wait.h"

namespace platform {

namespace detail {
class ThreadCore;
}

class Thread {
public:
    Thread() noexcept = default;
    explicit Thread(std::shared_ptr<detail::ThreadCore> core) noexcept;
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread() { close(); }

    bool valid() const { return core_.get() != nullptr; }
    explicit operator bool() const { return valid(); }
    // A second handle to the same thread.
    Thread duplicate() const;

    // Sets the thread's stop request (see stop_requested()); false on a closed handle.
    bool request_stop() const;
    bool ended() const;
    // Waits for the thread's end: kWaitObject0, kWaitTimeout or kWaitFailed.
    uint32_t wait(uint32_t timeout_ms) const;
    // Drops this handle. The last handle of an ended thread reaps it; the last handle of a running
    // thread leaves it running detached.
    void close();

    // Signalled once the thread's function has returned.
    operator WaitItem() const;

private:
    friend bool stop_and_reap(Thread& thread, uint32_t bound_ms);
    friend bool set_thread_realtime(const Thread& thread);

    detail::SharedHandle<detail::ThreadCore> core_;
};

// Starts body on a new thread. name (at most 15 characters are kept) shows in debuggers and in the
// reap log. An invalid Thread on failure, with last_error() set.
Thread start_thread(std::function<void()> body, std::string_view name = {});

// Test hook: the next n calls of start_thread fail as if the system had refused the thread.
void fail_next_thread_starts(uint32_t n);

// For the calling thread: whether its stop was requested, and that request as a waitable object
// (never signalled on a thread that start_thread did not start).
bool stop_requested();
WaitItem stop_request_item();

// Requests stop, waits up to bound_ms for the end, and closes the handle. True when the thread
// ended; false when it still ran (it is logged and left running detached) or the handle was closed.
bool stop_and_reap(Thread& thread, uint32_t bound_ms);

// Best-effort real-time scheduling (SCHED_FIFO). False with kErrAccessDenied when the system
// refuses it, kErrInvalidHandle for a closed or ended thread; the thread runs on either way.
bool set_thread_realtime(const Thread& thread);
// The same for the calling thread; where the process may not take it, the desktop session's
// real-time kit is asked (platform/sync/realtime_kit.h), and the outcome is logged once per process.
bool set_current_thread_realtime();

}  // namespace platform
