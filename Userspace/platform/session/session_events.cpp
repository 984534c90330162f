#include "platform/session/session_events.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "platform/sync/wait.h"

extern char** environ;

namespace platform::session {

namespace {

constexpr std::string_view kManagerPath = "/org/freedesktop/login1";
constexpr std::string_view kSessionPathPrefix = "/org/freedesktop/login1/session/";
constexpr std::string_view kPrepareForSleep = "org.freedesktop.login1.Manager.PrepareForSleep";
constexpr std::string_view kLock = "org.freedesktop.login1.Session.Lock";
constexpr std::string_view kUnlock = "org.freedesktop.login1.Session.Unlock";
// A line longer than this is no notification of ours; it is skipped whole.
constexpr size_t kMaxLine = 1024;
constexpr uint32_t kStopBoundMs = 2000;

int64_t real_now_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void read_lines(int fd, const SessionEventSink& sink, const std::string& own_path)
{
    const WaitItem items[] = {WaitItem::readable(fd), stop_request_item()};
    std::string line;
    bool skipping = false;
    char buf[512];
    for (;;) {
        if (wait_any(items, kInfinite) != kWaitObject0)
            return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (!skipping && line.size() < kMaxLine)
                    line.push_back(buf[i]);
                else
                    skipping = true;
                continue;
            }
            if (!skipping)
                if (const auto ev = parse_monitor_line(line, own_path))
                    sink(*ev);
            line.clear();
            skipping = false;
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "Power and session notifications are not available (no system bus): going on without them");
}

}  // namespace

std::string session_object_path(std::string_view session_id)
{
    if (session_id.empty())
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path(kSessionPathPrefix);
    for (size_t i = 0; i < session_id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(session_id[i]);
        if (is_alnum(static_cast<char>(c)) && !(i == 0 && c >= '0' && c <= '9')) {
            path.push_back(static_cast<char>(c));
        } else {
            path.push_back('_');
            path.push_back(kHex[c >> 4]);
            path.push_back(kHex[c & 0xF]);
        }
    }
    return path;
}

std::optional<SessionEvent> parse_monitor_line(std::string_view line, std::string_view own_session_path)
{
    // "<object path>: <interface>.<member> <arguments>"
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view path = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 2);
    const size_t blank = rest.find(' ');
    const std::string_view member = rest.substr(0, blank);
    const std::string_view args = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    if (member == kPrepareForSleep && path == kManagerPath) {
        if (args.starts_with("(true"))
            return SessionEvent::kSuspend;
        if (args.starts_with("(false"))
            return SessionEvent::kResume;
        return std::nullopt;
    }
    if (own_session_path.empty() || path != own_session_path)
        return std::nullopt;
    if (member == kLock)
        return SessionEvent::kLock;
    if (member == kUnlock)
        return SessionEvent::kUnlock;
    return std::nullopt;
}

std::vector<std::string> default_monitor_command()
{
    return {"gdbus", "monitor", "--system", "--dest", "org.freedesktop.login1"};
}

std::string own_session_id()
{
    const char* id = std::getenv("XDG_SESSION_ID");
    return id != nullptr ? std::string(id) : std::string();
}

bool SessionWatch::start(SessionEventSink sink, std::vector<std::string> command, std::string own_session_path)
{
    stop();
    if (command.empty())
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        DUVO_ERR("Power and session notifications: no pipe (%d)", errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child must not inherit the program's blocked exit signals: it is ended with SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (std::string& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        DUVO_LOG(DUVO_DBG_WRN, "Power and session notifications are not available (%s not started: %d): going on without them",
                 command[0].c_str(), err);
        errno = err;
        return false;
    }
    child_ = pid;
    const int fd = fds[0];
    thread_ = start_thread(
        [fd, sink = std::move(sink), path = std::move(own_session_path)] {
            read_lines(fd, sink, path);
            ::close(fd);
        },
        "session-events");
    if (!thread_) {
        ::close(fd);
        stop();
        return false;
    }
    return true;
}

void SessionWatch::stop()
{
    if (child_ > 0)
        ::kill(child_, SIGTERM);  // our own child, by its id
    if (thread_)
        stop_and_reap(thread_, kStopBoundMs);
    if (child_ > 0) {
        // Reaped within the bound; a child that ignores SIGTERM is killed.
        int status = 0;
        const int64_t until = real_now_ms() + kStopBoundMs;
        for (;;) {
            const pid_t r = ::waitpid(child_, &status, WNOHANG);
            if (r != 0 && !(r < 0 && errno == EINTR))
                break;
            if (real_now_ms() >= until) {
                ::kill(child_, SIGKILL);
                while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            ::usleep(10000);
        }
        child_ = -1;
    }
}

bool SessionWatch::ended() const { return !thread_ || thread_.ended(); }

}  // namespace platform::session
