#include "platform/sync/timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/unique_fd.h"
#include "platform/sync/virtual_time.h"

namespace platform {

namespace detail {

// The timerfd turns readable at the due time. Memory tells a wait when the timer cannot have expired
// yet; a wait takes an expiry only by reading the timerfd, since a re-arm between another waiter's
// poll and its take clears the kernel's count with the same call that arms.
class TimerCore final : public Waitable {
public:
    explicit TimerCore(UniqueFd fd) : fd_(std::move(fd)) {
        entry_.fd = fd_.get();
        entry_.is_timer = true;
    }
    ~TimerCore() override { vclock_unregister(entry_); }

    int poll_fd() const override { return fd_.get(); }

    Acquire try_acquire_known() override {
        std::lock_guard lock(mutex_);
        if (!pending_) return Acquire::kNo;
        // The kernel never expires a real timer before its due time on the same clock.
        if (!virtual_ && real_now_ns() < due_ns_) return Acquire::kNo;
        return Acquire::kUnknown;
    }

    Acquire acquire_ready(short revents) override {
        if (revents & POLLNVAL) return Acquire::kError;
        std::lock_guard lock(mutex_);
        uint64_t expirations;
        ssize_t n;
        while ((n = ::read(fd_.get(), &expirations, sizeof expirations)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof expirations) || !pending_) return Acquire::kNo;
        pending_ = false;
        return Acquire::kYes;
    }

    bool set_absolute(int64_t due_ns) {
        std::lock_guard lock(mutex_);
        vclock_unregister(entry_);
        pending_ = false;
        virtual_ = false;
        if (vclock_installed()) {
            // Re-arming drops an expiry nobody took.
            if (!arm(0, false)) return false;
            entry_.deadline_ns = due_ns;
            if (vclock_register(entry_)) {
                pending_ = true;
                virtual_ = true;
                return true;
            }
        }
        // One call arms and drops an expiry nobody took. A zero value would disarm instead.
        if (!(due_ns <= real_now_ns() ? arm(1, false) : arm(due_ns, true))) return false;
        due_ns_ = due_ns;
        pending_ = true;
        return true;
    }

    bool cancel() {
        std::lock_guard lock(mutex_);
        vclock_unregister(entry_);
        if (pending_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return true;  // already expired: leave it for a wait
        }
        pending_ = false;
        return arm(0, false);
    }

private:
    bool arm(int64_t value_ns, bool absolute) {
        itimerspec spec{};
        spec.it_value.tv_sec = value_ns / 1'000'000'000;
        spec.it_value.tv_nsec = value_ns % 1'000'000'000;
        if (::timerfd_settime(fd_.get(), absolute ? TFD_TIMER_ABSTIME : 0, &spec, nullptr) != 0) {
            DUVO_ERR("timerfd_settime failed: %s", std::strerror(errno));
            set_last_error(kErrInvalidParameter);
            return false;
        }
        return true;
    }

    UniqueFd fd_;
    std::mutex mutex_;
    ClockEntry entry_;
    bool pending_ = false;  // armed, and its expiry not taken yet
    bool virtual_ = false;  // due on the virtual clock
    int64_t due_ns_ = 0;
};

}  // namespace detail

bool WaitableTimer::set_relative(uint64_t due_100ns) const {
    constexpr uint64_t kMax100ns = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 200);
    if (due_100ns > kMax100ns) due_100ns = kMax100ns;  // centuries: as good as never
    return set_absolute_ns(now_ns() + static_cast<int64_t>(due_100ns) * 100);
}

bool WaitableTimer::set_absolute_ns(int64_t due_ns) const {
    auto core = core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return core->set_absolute(due_ns);
}

bool WaitableTimer::cancel() const {
    auto core = core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return core->cancel();
}

uint32_t WaitableTimer::wait(uint32_t timeout_ms) const { return wait_one(*this, timeout_ms); }

WaitableTimer::operator WaitItem() const { return WaitItem(core_.get()); }

WaitableTimer create_waitable_timer() {
    detail::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd.valid()) {
        DUVO_ERR("timerfd_create failed: %s", std::strerror(errno));
        set_last_error(kErrNotEnoughMemory);
        return WaitableTimer{};
    }
    set_last_error(kErrSuccess);
    return WaitableTimer(std::make_shared<detail::TimerCore>(std::move(fd)));
}

}  // namespace platform
