// One-shot waitable timers on the monotonic clock, auto-reset: a wait that sees the timer expired
// takes the expiry, and setting the timer again drops an expiry nobody took. A due time at or
// before now expires at once. Under a virtual clock the timer expires when virtual time reaches
// its due time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/shared_handle.h"
#include "platform/sync/wait.h"

namespace platform {

namespace detail {
class TimerCore;
}

class WaitableTimer {
public:
    WaitableTimer() noexcept = default;
    explicit WaitableTimer(std::shared_ptr<detail::TimerCore> core) noexcept : core_(std::move(core)) {}
    WaitableTimer(WaitableTimer&&) noexcept = default;
    WaitableTimer& operator=(WaitableTimer&&) noexcept = default;
    ~WaitableTimer() = default;

    bool valid() const { return core_.get() != nullptr; }
    explicit operator bool() const { return valid(); }

    // Due after a count of 100-ns units from now (a positive count; 0 expires at once).
    bool set_relative(uint64_t due_100ns) const;
    // Due when now_ns() reaches due_ns.
    bool set_absolute_ns(int64_t due_ns) const;
    // Disarms a timer that has not expired yet; an expiry already due stays for a wait to take.
    bool cancel() const;
    uint32_t wait(uint32_t timeout_ms) const;
    void close() { core_.take(); }

    operator WaitItem() const;

private:
    detail::SharedHandle<detail::TimerCore> core_;
};

// An invalid timer with last_error() set when the system has none to give.
WaitableTimer create_waitable_timer();

}  // namespace platform
