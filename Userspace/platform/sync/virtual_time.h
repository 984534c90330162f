// How waits and timers take part in the virtual clock (internal to the sync layer).
#pragma once

#include <cstdint>
#include <limits>

namespace platform::detail {

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// One pending deadline: a blocked wait (its wake eventfd is written when due) or an armed timer
// (its timerfd is armed to expire at once when due). Owned by the waiter or timer; the clock only
// keeps a pointer between register and unregister, and touches it under its own lock.
struct ClockEntry {
    int64_t deadline_ns = kNoDeadline;
    int fd = -1;
    bool is_timer = false;
    // Set under the clock's lock.
    bool fired = false;
    bool released = false;  // the clock was removed while the entry was pending
};

// True while a virtual clock is installed (a hint: register() decides under the lock).
bool vclock_installed();
// Registers the entry when a virtual clock is installed (false otherwise). An entry already due
// fires at once. A wait counts as a blocked thread from here until it unregisters.
bool vclock_register(ClockEntry& entry);
// Safe to call for an entry that was never registered or was released.
void vclock_unregister(ClockEntry& entry);

struct EntryState {
    bool released;
    int64_t now_ns;
};
EntryState vclock_state(const ClockEntry& entry);

// A monotonic real-time reading, whatever clock is installed.
int64_t real_now_ns();

}  // namespace platform::detail
