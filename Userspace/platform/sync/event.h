// Events: manual-reset (stay signalled until reset) or auto-reset (one waiter takes each signal).
//
// Named events are process-local: create_event with a name opens the event of that name when one
// exists (keeping its kind and state, and reporting that it existed), else makes it. The event
// lives while any handle to it does; its name goes with the last handle. Any text is a name
// ("Local\\..." and "Global\\..." alike); an empty name makes an unnamed event.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/sync/shared_handle.h"
#include "platform/sync/wait.h"

namespace platform {

enum class EventReset { kManual, kAuto };

// Longest name accepted.
inline constexpr size_t kMaxEventName = 260;

namespace detail {
class EventCore;
}

class Event {
public:
    Event() noexcept = default;
    explicit Event(std::shared_ptr<detail::EventCore> core) noexcept : core_(std::move(core)) {}
    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;
    ~Event() = default;

    bool valid() const { return core_.get() != nullptr; }
    explicit operator bool() const { return valid(); }
    // A second handle to the same event.
    Event duplicate() const;

    // False with kErrInvalidHandle on a closed handle.
    bool set() const;
    bool reset() const;
    // kWaitObject0, kWaitTimeout or kWaitFailed.
    uint32_t wait(uint32_t timeout_ms) const;
    // Signalled right now (does not consume an auto-reset event).
    bool is_set() const;
    // Drops this handle; other handles keep the event.
    void close() { core_.take(); }

    operator WaitItem() const;

private:
    detail::SharedHandle<detail::EventCore> core_;
};

// An invalid Event on failure, with last_error() set (kErrInvalidParameter for a name too long).
// On success last_error() is kErrAlreadyExists when a named event was opened, else kErrSuccess;
// *existed (when given) says the same.
Event create_event(EventReset reset, bool initially_set, std::string_view name = {}, bool* existed = nullptr);

// The existing event of that name; invalid with kErrFileNotFound when there is none.
Event open_event(std::string_view name);

}  // namespace platform
