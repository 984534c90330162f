// Waiting for one or any of several objects: events, thread ends, waitable timers and readable
// file descriptors, with a time-out in milliseconds (kInfinite: none) on the platform clock.
//
// wait_any reports the LOWEST-numbered signalled object as kWaitObject0 + index and takes only
// that one: an auto-reset event or a timer at that index is reset, the others keep their state.
// When several threads wait on the same auto-reset object, one of them gets each signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/sync/clock.h"

namespace platform {

enum : uint32_t {
    kWaitObject0 = 0,
    kWaitTimeout = 258,
    kWaitFailed = 0xFFFFFFFFu,
};

// At most this many objects in one wait.
inline constexpr size_t kMaxWaitObjects = 64;

namespace detail {

enum class Acquire { kNo, kYes, kError, kUnknown };

// Something a wait can sleep on and take. poll_fd turns readable while it is signalled (a waiter
// may still find it taken by another). A wait learns each object's state from memory where it can,
// and otherwise from the one poll it sleeps in: never from a system call per object.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual int poll_fd() const = 0;
    // From memory, without a system call: kYes when signalled (an auto-reset object is then taken
    // for this caller alone), kNo when certainly not, kUnknown when only the descriptor can tell.
    virtual Acquire try_acquire_known() = 0;
    // The descriptor polled with these events: kYes when taken for this caller, kNo when it was not
    // signalled after all (another waiter took it), kError for a descriptor that is gone.
    virtual Acquire acquire_ready(short revents) = 0;
};

}  // namespace detail

// A reference to one waitable object; holds the object alive for the wait.
// Events, threads and timers convert to it; an empty item (a closed handle) fails the wait.
class WaitItem {
public:
    WaitItem() noexcept = default;
    explicit WaitItem(std::shared_ptr<detail::Waitable> object) noexcept : object_(std::move(object)) {}
    // Signalled while fd is readable or hung up; nothing is consumed.
    static WaitItem readable(int fd);

    bool valid() const noexcept { return object_ != nullptr; }
    detail::Waitable* object() const noexcept { return object_.get(); }

private:
    std::shared_ptr<detail::Waitable> object_;
};

// kWaitObject0 + i, kWaitTimeout, or kWaitFailed with last_error() set (kErrInvalidParameter for
// no objects or more than kMaxWaitObjects, kErrInvalidHandle for an empty item or a closed fd).
uint32_t wait_any(std::span<const WaitItem> items, uint32_t timeout_ms);
uint32_t wait_any(std::initializer_list<WaitItem> items, uint32_t timeout_ms);
uint32_t wait_one(const WaitItem& item, uint32_t timeout_ms);

namespace detail {
// wait_any without the argument checks; no items makes a plain sleep.
uint32_t wait_objects(std::span<const WaitItem> items, uint32_t timeout_ms);
}  // namespace detail

}  // namespace platform
