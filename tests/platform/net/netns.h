// Running a test body inside a network namespace of its own: the fixed ports and the interfaces
// it touches are then the test's alone.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nettest {

// Sets or clears IFF_UP of an interface of the calling thread's namespace.
inline bool set_link_up(const char* name, bool up)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        if (up)
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        else
            req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs the ip tool with the given arguments (no shell); its exit status, -1 when it cannot run.
inline int run_ip(std::vector<std::string> args)
{
    std::vector<char*> argv;
    std::string tool = "ip";
    argv.push_back(tool.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int r = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body on a thread of its own inside a fresh network namespace with its loopback up;
// threads the body starts live in that namespace too. False, with the reason, when the system
// refuses a namespace (the body then does not run).
inline bool run_in_netns(const std::function<void()>& body, std::string& refused)
{
    bool ran = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (!set_link_up("lo", true)) {
            refused = std::string("loopback up: ") + std::strerror(errno);
            return;
        }
        ran = true;
        body();
    });
    t.join();
    return ran;
}

}  // namespace nettest

// Runs the body in a namespace of its own, or skips the test with the reason.
#define RUN_IN_NETNS(body)                                                             \
    do {                                                                               \
        std::string refused_;                                                          \
        if (!nettest::run_in_netns(body, refused_))                                    \
            GTEST_SKIP() << "no network namespace for this test (" << refused_ << ")"; \
    } while (0)
