#include "platform/sync/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "platform/last_error.h"
#include "platform/sync/unique_fd.h"
#include "platform/sync/virtual_time.h"

namespace platform {

namespace {

class ReadableFd final : public detail::Waitable {
public:
    explicit ReadableFd(int fd) : fd_(fd) {}
    int poll_fd() const override { return fd_; }
    detail::Acquire try_acquire() override {
        pollfd p{fd_, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || (p.revents & POLLNVAL)) return detail::Acquire::kError;
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? detail::Acquire::kYes : detail::Acquire::kNo;
    }

private:
    int fd_;
};

constexpr int64_t kNsPerMs = 1'000'000;

// Index of the first signalled item, -1 for none, -2 when an item failed.
int first_signalled(std::span<const WaitItem> items) {
    for (size_t i = 0; i < items.size(); ++i) {
        switch (items[i].object()->try_acquire()) {
            case detail::Acquire::kYes: return static_cast<int>(i);
            case detail::Acquire::kError: return -2;
            case detail::Acquire::kNo: break;
        }
    }
    return -1;
}

void drain(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Blocks until one of the fds is readable or until real time reaches deadline_ns.
// False when the poll itself failed.
bool sleep_on(std::span<pollfd> fds, int64_t deadline_ns) {
    timespec ts{};
    timespec* limit = nullptr;
    if (deadline_ns != detail::kNoDeadline) {
        int64_t left = deadline_ns - detail::real_now_ns();
        if (left < 0) left = 0;
        ts.tv_sec = left / 1'000'000'000;
        ts.tv_nsec = left % 1'000'000'000;
        limit = &ts;
    }
    int n = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    if (n < 0 && errno != EINTR) return false;
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) return false;
    }
    return true;
}

struct Unregister {
    detail::ClockEntry& entry;
    bool& registered;
    ~Unregister() {
        if (registered) detail::vclock_unregister(entry);
    }
};

}  // namespace

WaitItem WaitItem::readable(int fd) {
    if (fd < 0) return WaitItem{};
    return WaitItem{std::make_shared<ReadableFd>(fd)};
}

uint32_t detail::wait_objects(std::span<const WaitItem> items, uint32_t timeout_ms) {
    int hit = first_signalled(items);
    if (hit >= 0) return kWaitObject0 + static_cast<uint32_t>(hit);
    if (hit == -2) {
        set_last_error(kErrInvalidHandle);
        return kWaitFailed;
    }
    if (timeout_ms == 0) return kWaitTimeout;

    const bool infinite = timeout_ms == kInfinite;
    const int64_t span_ns = static_cast<int64_t>(timeout_ms) * kNsPerMs;

    // Under the virtual clock the wait sleeps on its own wake fd, which the clock writes when the
    // deadline passes; in real time ppoll's own time-out does that.
    UniqueFd wake;
    ClockEntry entry;
    bool registered = false;
    if (vclock_installed()) {
        wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake.valid()) {
            DUVO_ERR("wait: eventfd failed: %s", std::strerror(errno));
            set_last_error(kErrNotEnoughMemory);
            return kWaitFailed;
        }
        entry.fd = wake.get();
        entry.deadline_ns = infinite ? kNoDeadline : now_ns() + span_ns;
        registered = vclock_register(entry);
    }
    Unregister unregister{entry, registered};
    int64_t real_deadline = infinite ? kNoDeadline : real_now_ns() + span_ns;

    std::array<pollfd, kMaxWaitObjects + 1> fds{};
    for (size_t i = 0; i < items.size(); ++i) fds[i] = pollfd{items[i].object()->poll_fd(), POLLIN, 0};

    for (;;) {
        size_t count = items.size();
        int64_t sleep_deadline = real_deadline;
        if (registered) {
            EntryState state = vclock_state(entry);
            if (state.released) {
                // The virtual clock went away: timed waits end, untimed ones go on in real time.
                registered = false;
                if (!infinite) return kWaitTimeout;
                drain(wake.get());
            } else {
                if (!infinite && state.now_ns >= entry.deadline_ns) return kWaitTimeout;
                fds[count++] = pollfd{wake.get(), POLLIN, 0};
                sleep_deadline = kNoDeadline;
            }
        } else if (!infinite && real_now_ns() >= real_deadline) {
            return kWaitTimeout;
        }
        for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
        if (!sleep_on(std::span(fds.data(), count), sleep_deadline)) {
            set_last_error(kErrInvalidHandle);
            return kWaitFailed;
        }
        if (wake.valid()) drain(wake.get());
        hit = first_signalled(items);
        if (hit >= 0) return kWaitObject0 + static_cast<uint32_t>(hit);
        if (hit == -2) {
            set_last_error(kErrInvalidHandle);
            return kWaitFailed;
        }
    }
}

uint32_t wait_any(std::span<const WaitItem> items, uint32_t timeout_ms) {
    if (items.empty() || items.size() > kMaxWaitObjects) {
        set_last_error(kErrInvalidParameter);
        return kWaitFailed;
    }
    for (const WaitItem& item : items) {
        if (!item.valid()) {
            set_last_error(kErrInvalidHandle);
            return kWaitFailed;
        }
    }
    return detail::wait_objects(items, timeout_ms);
}

uint32_t wait_any(std::initializer_list<WaitItem> items, uint32_t timeout_ms) {
    return wait_any(std::span<const WaitItem>(items.begin(), items.size()), timeout_ms);
}

uint32_t wait_one(const WaitItem& item, uint32_t timeout_ms) {
    return wait_any(std::span<const WaitItem>(&item, 1), timeout_ms);
}

}  // namespace platform
