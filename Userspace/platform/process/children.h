// Reaping the programs we start. Every wait for a child goes through here, so an interrupted wait
// (EINTR), a child reaped elsewhere (ECHILD) and a look without waiting (WNOHANG) are handled once.
// A child is only ever killed by its own id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

enum class ChildState {
    kRunning,     // not ended yet
    kExited,      // ended by exit(code)
    kSignalled,   // ended by signal number `code`
    kTimedOut,    // did not end in the time given: killed and reaped
    kGone,        // not ours to reap: reaped already, or never our child
};

struct ChildEnd {
    ChildState state = ChildState::kRunning;
    int code = 0;  // the exit code, or the signal that ended the child

    bool exited_with(int exit_code) const { return state == ChildState::kExited && code == exit_code; }
};

// Reaps the child if it has ended; never waits.
ChildEnd reap_child_if_ended(pid_t pid);
// Waits for the child to end, then reaps it.
ChildEnd reap_child(pid_t pid);
// Waits up to timeout_ms for the child to end; past that it is killed and reaped (kTimedOut).
ChildEnd reap_child_within(pid_t pid, int64_t timeout_ms);
// Kills the child and reaps it.
ChildEnd kill_and_reap_child(pid_t pid);

// Children started and left to run (a browser, a check program): each is reaped at the first
// reap_ended() after it has ended, so none stays behind as a zombie. Any thread may use it.
class LeftChildren {
public:
    void add(pid_t pid);
    void reap_ended();
    size_t count() const;

private:
    mutable std::mutex lock_;
    std::vector<pid_t> pids_;
};

}  // namespace platform
