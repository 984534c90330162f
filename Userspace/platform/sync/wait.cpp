#include "platform/sync/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/unique_fd.h"
#include "platform/sync/virtual_time.h"

namespace platform {

namespace {

class ReadableFd final : public detail::Waitable {
public:
    explicit ReadableFd(int fd) : fd_(fd) {}
    int poll_fd() const override { return fd_; }
    detail::Acquire try_acquire_known() override { return detail::Acquire::kUnknown; }
    detail::Acquire acquire_ready(short revents) override {
        if (revents & POLLNVAL) return detail::Acquire::kError;
        return (revents & (POLLIN | POLLHUP | POLLERR)) ? detail::Acquire::kYes : detail::Acquire::kNo;
    }

private:
    int fd_;
};

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int kNoneSignalled = -1;
constexpr int kFailed = -2;
constexpr int kAskTheKernel = -3;

// The first item signalled as far as memory tells; kAskTheKernel when an item before any signalled
// one can only be known from its descriptor.
int first_known_signalled(std::span<const WaitItem> items) {
    for (size_t i = 0; i < items.size(); ++i) {
        switch (items[i].object()->try_acquire_known()) {
            case detail::Acquire::kYes: return static_cast<int>(i);
            case detail::Acquire::kError: return kFailed;
            case detail::Acquire::kUnknown: return kAskTheKernel;
            case detail::Acquire::kNo: break;
        }
    }
    return kNoneSignalled;
}

// The first item that poll reported and that could be taken, from the poll's own result.
int first_ready(std::span<const WaitItem> items, std::span<const pollfd> fds) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (fds[i].revents == 0) continue;
        switch (items[i].object()->acquire_ready(fds[i].revents)) {
            case detail::Acquire::kYes: return static_cast<int>(i);
            case detail::Acquire::kError: return kFailed;
            case detail::Acquire::kNo:
            case detail::Acquire::kUnknown: break;
        }
    }
    return kNoneSignalled;
}

void drain(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Sleeps until one of the fds is ready or real time reaches deadline_ns (kNoDeadline: no limit;
// a deadline already past polls once). The count of ready fds, 0 at the deadline, -1 on EINTR,
// -2 when the poll itself failed.
int sleep_on(std::span<pollfd> fds, int64_t deadline_ns) {
    timespec ts{};
    timespec* limit = nullptr;
    if (deadline_ns != detail::kNoDeadline) {
        int64_t left = deadline_ns - detail::real_now_ns();
        if (left < 0) left = 0;
        ts.tv_sec = left / 1'000'000'000;
        ts.tv_nsec = left % 1'000'000'000;
        limit = &ts;
    }
    const int n = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    if (n < 0) return errno == EINTR ? -1 : -2;
    return n;
}

uint32_t failed() {
    set_last_error(kErrInvalidHandle);
    return kWaitFailed;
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
    // What memory knows costs no system call: set events, and timers not yet due or already taken.
    int hit = first_known_signalled(items);
    if (hit >= 0) return kWaitObject0 + static_cast<uint32_t>(hit);
    if (hit == kFailed) return failed();
    if (timeout_ms == 0 && hit == kNoneSignalled) return kWaitTimeout;

    const bool infinite = timeout_ms == kInfinite;
    const int64_t span_ns = static_cast<int64_t>(timeout_ms) * kNsPerMs;

    std::array<pollfd, kMaxWaitObjects + 1> fds{};
    for (size_t i = 0; i < items.size(); ++i) fds[i] = pollfd{items[i].object()->poll_fd(), POLLIN, 0};

    // Under the virtual clock the wait sleeps on its own wake fd, which the clock writes when the
    // deadline passes; in real time ppoll's own time-out does that. A zero time-out only polls.
    UniqueFd wake;
    ClockEntry entry;
    bool registered = false;
    if (timeout_ms != 0 && vclock_installed()) {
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
    const int64_t real_deadline = infinite ? kNoDeadline : real_now_ns() + span_ns;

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
        }
        for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
        const int n = sleep_on(std::span(fds.data(), count), sleep_deadline);
        if (n == -2) return failed();
        if (n == 0 && sleep_deadline != kNoDeadline) return kWaitTimeout;
        if (n <= 0) continue;
        hit = first_ready(items, std::span(fds.data(), items.size()));
        if (hit >= 0) return kWaitObject0 + static_cast<uint32_t>(hit);
        if (hit == kFailed) return failed();
        if (count > items.size() && fds[items.size()].revents != 0) drain(wake.get());
        if (timeout_ms == 0) return kWaitTimeout;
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
