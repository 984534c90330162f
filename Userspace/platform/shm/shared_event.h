// Auto-reset events shared between processes: a flag under a robust process-shared mutex and
// condition variable in a named shared-memory object. Repeated sets before a wait collapse into
// one signal; each signal is taken by one wait. A process that dies holding the lock does not
// block the others (the next locker repairs the lock).
//
// Waits run on the real monotonic clock: the virtual clock of the sync layer is process-local.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/shm/shared_memory.h"
#include "platform/sync/wait.h"

namespace platform::shm {

class SharedEvent {
public:
    SharedEvent() noexcept = default;
    SharedEvent(SharedEvent&&) noexcept = default;
    SharedEvent& operator=(SharedEvent&&) noexcept = default;

    bool valid() const { return mem_.valid(); }
    // False with kErrInvalidHandle on a closed handle, kErrInvalidData on a broken lock.
    bool set() const;
    // kWaitObject0 when the signal was taken; kWaitObject0 + 1 when also() returned true first (it
    // is asked under the event's lock, after the signal, on every wake); kWaitTimeout; kWaitFailed.
    uint32_t wait(uint32_t timeout_ms, const std::function<bool()>& also = {}) const;
    // Wakes every waiter of this event without signalling it, so that each asks its also() again.
    void wake_waiters() const;
    void close() { mem_.close(); }

private:
    friend SharedEvent create_shared_event(std::string_view, const ObjectAccess&, FailedAt*);
    friend SharedEvent open_shared_event(std::string_view, FailedAt*);

    SharedMemory mem_;
    // What ThreadSanitizer knows the event by: one address per name in this process, since two
    // handles of one process map the event at two addresses (null outside that build).
    const void* sync_ = nullptr;
};

// A new event, not signalled, replacing a stale one of that name; the name goes when it closes.
SharedEvent create_shared_event(std::string_view name, const ObjectAccess& access, FailedAt* failed_at = nullptr);
// The existing event (checked as open_shared_memory does); kErrInvalidData when the object is
// not an event of this layout.
SharedEvent open_shared_event(std::string_view name, FailedAt* failed_at = nullptr);

}  // namespace platform::shm
