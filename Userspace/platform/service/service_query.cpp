#include "platform/service/service_query.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/process/children.h"
#include "platform/sync/unique_fd.h"

extern char** environ;

namespace platform::service {

namespace {

using detail::UniqueFd;

constexpr size_t kMaxAnswer = 4096;

std::mutex g_program_lock;
std::string g_program = "systemctl";

std::string program()
{
    std::lock_guard lock(g_program_lock);
    return g_program;
}

int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The value of "key=" in the answer's lines; empty when absent.
std::string value_of(std::string_view answer, std::string_view key)
{
    while (!answer.empty()) {
        const size_t end = answer.find('\n');
        std::string_view line = answer.substr(0, end);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        if (end == std::string_view::npos) break;
        answer.remove_prefix(end + 1);
    }
    return {};
}

bool valid_unit(std::string_view unit)
{
    if (unit.empty() || unit.size() > 256 || unit[0] == '-') return false;
    for (char c : unit) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '@' || c == ':' || c == '\\';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void set_service_manager_program(std::string path)
{
    std::lock_guard lock(g_program_lock);
    g_program = std::move(path);
}

ServiceQuery query_service(std::string_view unit, ServiceScope scope)
{
    ServiceQuery q;
    if (!valid_unit(unit)) {
        q.outcome = QueryOutcome::kQueryFailed;
        q.error = kErrInvalidParameter;
        return q;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        q.outcome = QueryOutcome::kManagerUnavailable;
        q.error = kErrNotEnoughMemory;
        return q;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    const std::string prog = program();
    const std::string unit_arg(unit);
    std::vector<std::string> args = {prog};
    if (scope == ServiceScope::kUser) args.push_back("--user");
    for (const char* a : {"show", "--property=LoadState", "--property=ActiveState", "--"}) args.emplace_back(a);
    args.push_back(unit_arg);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    write_end.reset();
    if (rc != 0) {
        if (rc == ENOENT) {
            // No service manager on this system: nothing runs as a service.
            q.outcome = QueryOutcome::kState;
            q.state = ServiceState::kStopped;
            return q;
        }
        q.outcome = QueryOutcome::kManagerUnavailable;
        q.error = rc == EACCES || rc == EPERM ? kErrAccessDenied : kErrInvalidParameter;
        return q;
    }

    std::string answer;
    bool timed_out = false;
    const int64_t deadline = mono_ms() + kServiceQueryTimeoutMs;
    for (;;) {
        const int64_t left = deadline - mono_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{read_end.get(), POLLIN, 0};
        const int pr = ::poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            timed_out = pr == 0;
            break;
        }
        std::array<char, 512> buf;
        const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = kMaxAnswer - answer.size();
        answer.append(buf.data(), std::min(room, static_cast<size_t>(n)));
        if (answer.size() >= kMaxAnswer) break;
    }
    read_end.reset();
    const ChildEnd end = timed_out ? kill_and_reap_child(pid) : reap_child(pid);
    if (timed_out) {
        q.outcome = QueryOutcome::kQueryFailed;
        q.error = kErrTimeout;
        return q;
    }
    if (end.exited_with(127)) {
        // The program was found but could not run (posix_spawnp may report that only here).
        q.outcome = QueryOutcome::kState;
        q.state = ServiceState::kStopped;
        return q;
    }

    const std::string load = value_of(answer, "LoadState");
    const std::string active = value_of(answer, "ActiveState");
    if (load == "not-found") {
        q.outcome = QueryOutcome::kNotInstalled;
        q.error = kErrServiceDoesNotExist;
        return q;
    }
    if (load == "masked" || load == "bad-setting" || load == "error") {
        q.outcome = QueryOutcome::kOpenFailed;
        q.error = load == "masked" ? kErrAccessDenied : kErrInvalidData;
        return q;
    }
    q.outcome = QueryOutcome::kState;
    if (active == "active" || active == "reloading") {
        q.state = ServiceState::kRunning;
    } else if (active == "inactive" || active == "failed") {
        q.state = ServiceState::kStopped;
    } else if (active == "activating") {
        q.state = ServiceState::kStartPending;
    } else if (active == "deactivating") {
        q.state = ServiceState::kStopPending;
    } else {
        q.outcome = QueryOutcome::kQueryFailed;
        q.error = kErrInvalidData;
    }
    return q;
}

}  // namespace platform::service
