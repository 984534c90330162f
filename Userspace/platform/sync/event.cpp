/*
 * Implements process-local events as an atomic flag paired with an eventfd. Event's methods take a
 * shared reference to the core from their handle and forward to it; waits sleep on the eventfd and
 * claim the signal through try_acquire_known() or acquire_ready(), which both rely on take().
 * Named events are found through one process-wide table of weak references, so a name does not
 * keep its event alive, and the core's destructor removes its own entry.
 */
#include "platform/sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/unique_fd.h"

namespace platform {

namespace detail {

// The signalled state lives in state_; the eventfd mirrors it (counter 1 while signalled) so that
// poll() can sleep on it. Changes happen under mutex_, so the two always agree once it is released;
// a wait reads state_ alone and touches the eventfd only to take an auto-reset signal.
class EventCore final : public Waitable {
public:
    EventCore(UniqueFd fd, bool manual, bool initially_set, std::string name)
        : fd_(std::move(fd)), manual_(manual), name_(std::move(name)) {
        if (initially_set) set();
    }
    ~EventCore() override;

    int poll_fd() const override { return fd_.get(); }

    Acquire try_acquire_known() override { return take(); }

    // Readiness is only a hint: another waiter may have taken the signal since poll() returned, so
    // the flag decides and the answer can be kNo.
    Acquire acquire_ready(short revents) override {
        if (revents & POLLNVAL) return Acquire::kError;
        return take();
    }

    void set() {
        std::lock_guard lock(mutex_);
        // A repeated set writes nothing, so the counter stays at 1 and one read empties it.
        if (state_.load(std::memory_order_relaxed)) return;
        // The state first: a waiter that the write wakes must find the event set, or it would
        // poll again for nothing.
        state_.store(true, std::memory_order_release);
        uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(fd_.get(), &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }

    void reset() {
        if (!state_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        if (state_.load(std::memory_order_relaxed)) clear_locked();
    }

    bool is_set() const { return state_.load(std::memory_order_acquire); }

private:
    Acquire take() {
        if (!state_.load(std::memory_order_acquire)) return Acquire::kNo;
        if (manual_) return Acquire::kYes;
        // set() raises the flag before it writes the eventfd, so taking the lock also waits for
        // that write. Without it, the read could find the counter still 0, and the late write
        // would leave the eventfd readable with the event clear.
        std::lock_guard lock(mutex_);
        if (!state_.load(std::memory_order_relaxed)) return Acquire::kNo;  // another waiter took it
        clear_locked();
        return Acquire::kYes;
    }

    void clear_locked() {
        uint64_t value;
        ssize_t n;
        do {
            // One read takes the whole counter and sets it to 0, since the eventfd is made without
            // EFD_SEMAPHORE.
            n = ::read(fd_.get(), &value, sizeof value);
        } while (n < 0 && errno == EINTR);
        state_.store(false, std::memory_order_release);
    }

    UniqueFd fd_;
    const bool manual_;
    const std::string name_;
    std::mutex mutex_;
    std::atomic<bool> state_{false};
};

namespace {

// raw identifies the core in its destructor, when the weak reference has already expired; it is
// compared, never dereferenced.
struct NameEntry {
    std::weak_ptr<EventCore> event;
    const EventCore* raw;
};

struct NameTable {
    std::mutex mutex;
    std::map<std::string, NameEntry, std::less<>> names;
};

NameTable& name_table() {
    static NameTable table;
    return table;
}

}  // namespace

// Locks the table's mutex, which is not recursive, so the last reference to a named event must not
// be dropped while that mutex is held.
EventCore::~EventCore() {
    if (name_.empty()) return;
    NameTable& table = name_table();
    std::lock_guard lock(table.mutex);
    auto it = table.names.find(name_);
    // The name may already belong to a newer event made after this one expired.
    if (it != table.names.end() && it->second.raw == this) table.names.erase(it);
}

}  // namespace detail

namespace {

std::shared_ptr<detail::EventCore> make_core(bool manual, bool initially_set, std::string_view name) {
    detail::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.valid()) {
        DUVO_ERR("eventfd failed: %s", std::strerror(errno));
        return nullptr;
    }
    return std::make_shared<detail::EventCore>(std::move(fd), manual, initially_set, std::string(name));
}

}  // namespace

Event Event::duplicate() const {
    auto core = core_.get();
    if (!core) set_last_error(kErrInvalidHandle);
    return Event(std::move(core));
}

bool Event::set() const {
    // The local reference keeps the core alive until the call ends, even if the last handle is
    // closed meanwhile.
    auto core = core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    core->set();
    return true;
}

bool Event::reset() const {
    auto core = core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    core->reset();
    return true;
}

bool Event::is_set() const {
    auto core = core_.get();
    return core && core->is_set();
}

uint32_t Event::wait(uint32_t timeout_ms) const { return wait_one(*this, timeout_ms); }

Event::operator WaitItem() const { return WaitItem(core_.get()); }

Event create_event(EventReset reset, bool initially_set, std::string_view name, bool* existed) {
    if (existed) *existed = false;
    const bool manual = reset == EventReset::kManual;
    if (name.size() > kMaxEventName) {
        set_last_error(kErrInvalidParameter);
        return Event{};
    }
    if (name.empty()) {
        auto core = make_core(manual, initially_set, name);
        set_last_error(core ? kErrSuccess : kErrNotEnoughMemory);
        return Event(std::move(core));
    }
    detail::NameTable& table = detail::name_table();
    // Held from lookup to insertion, so two threads creating the same name end up with one event.
    std::lock_guard lock(table.mutex);
    auto it = table.names.find(name);
    if (it != table.names.end()) {
        // Fails when the last handle is gone but the destructor has not yet erased the entry; a
        // new event is then made below. When it succeeds, manual and initially_set have no effect.
        if (auto core = it->second.event.lock()) {
            if (existed) *existed = true;
            set_last_error(kErrAlreadyExists);
            return Event(std::move(core));
        }
    }
    auto core = make_core(manual, initially_set, name);
    if (!core) {
        set_last_error(kErrNotEnoughMemory);
        return Event{};
    }
    // Overwrites an expired entry if one is left; the old core's destructor then finds a different
    // raw and leaves this entry alone.
    table.names.insert_or_assign(std::string(name), detail::NameEntry{core, core.get()});
    set_last_error(kErrSuccess);
    return Event(std::move(core));
}

Event open_event(std::string_view name) {
    // Unnamed events are never put in the table, so an empty name is refused here although
    // create_event accepts it.
    if (name.empty() || name.size() > kMaxEventName) {
        set_last_error(kErrInvalidParameter);
        return Event{};
    }
    detail::NameTable& table = detail::name_table();
    std::lock_guard lock(table.mutex);
    auto it = table.names.find(name);
    if (it != table.names.end()) {
        if (auto core = it->second.event.lock()) {
            set_last_error(kErrSuccess);
            return Event(std::move(core));
        }
    }
    set_last_error(kErrFileNotFound);
    return Event{};
}

}  // namespace platform
