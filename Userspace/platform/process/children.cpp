#include "platform/process/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// Children are real processes: their time is the real monotonic clock, never a test's virtual one.
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The one waitpid of the program: retried when a signal interrupts it.
ChildEnd wait_for(pid_t pid, int flags)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return {ChildState::kRunning, 0};
    if (r < 0)
        return {ChildState::kGone, 0};  // ECHILD: reaped elsewhere, or not our child
    if (WIFEXITED(status))
        return {ChildState::kExited, WEXITSTATUS(status)};
    return {ChildState::kSignalled, WTERMSIG(status)};
}

}  // namespace

ChildEnd reap_child_if_ended(pid_t pid) { return wait_for(pid, WNOHANG); }

ChildEnd reap_child(pid_t pid) { return wait_for(pid, 0); }

ChildEnd kill_and_reap_child(pid_t pid)
{
    ::kill(pid, SIGKILL);  // our own child, by its id
    return reap_child(pid);
}

ChildEnd reap_child_within(pid_t pid, int64_t timeout_ms)
{
    constexpr int64_t kStepMs = 20;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const ChildEnd end = reap_child_if_ended(pid);
        if (end.state != ChildState::kRunning)
            return end;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        const int64_t step = std::min(left, kStepMs);
        const timespec pause{0, static_cast<long>(step * 1000 * 1000)};
        ::nanosleep(&pause, nullptr);
    }
    const ChildEnd killed = kill_and_reap_child(pid);
    if (killed.state != ChildState::kSignalled)
        return killed;  // it ended on its own just then, or was not ours to reap
    return {ChildState::kTimedOut, killed.code};
}

void LeftChildren::add(pid_t pid)
{
    std::lock_guard guard(lock_);
    pids_.push_back(pid);
}

void LeftChildren::reap_ended()
{
    std::lock_guard guard(lock_);
    std::erase_if(pids_, [](pid_t pid) { return reap_child_if_ended(pid).state != ChildState::kRunning; });
}

size_t LeftChildren::count() const
{
    std::lock_guard guard(lock_);
    return pids_.size();
}

}  // namespace platform
