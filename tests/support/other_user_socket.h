// A UDP socket of another local user, for the tests that need one beside the program's own: a child
// process takes the uid and gid 65533 and binds the socket. Only root can make one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace test_support {

inline constexpr uid_t kOtherUser = 65533;

class OtherUsersSocket {
public:
    struct Options {
        bool reuse_addr = false;
        bool reuse_port = false;
    };

    // Binds ip:port (network order address, host order port) as the other user with the options
    // given; bind_error() tells how that went.
    OtherUsersSocket(uint32_t ip, uint16_t port, Options options)
    {
        int report[2];
        int stop[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        if (pipe2(stop, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(stop[1]);
            serve(report[1], stop[0], ip, port, options);
        }
        close(report[1]);
        close(stop[0]);
        report_ = report[0];
        stop_ = stop[1];
        int answer[2] = {-1, 0};
        if (pid_ > 0 && read_all(report_, answer, sizeof answer)) {
            bind_error_ = answer[0];
            port_ = static_cast<uint16_t>(answer[1]);
        }
    }
    OtherUsersSocket(const OtherUsersSocket&) = delete;
    OtherUsersSocket& operator=(const OtherUsersSocket&) = delete;
    ~OtherUsersSocket() { received(); }

    // 0 when the socket is bound; the bind's errno otherwise (-1: the child did not report).
    int bind_error() const { return bind_error_; }
    uint16_t port() const { return port_; }

    // Ends the child; the datagrams its socket received (-1 when it did not say).
    int received()
    {
        if (pid_ <= 0)
            return received_;
        close(stop_);
        int count = -1;
        if (read_all(report_, &count, sizeof count))
            received_ = count;
        close(report_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return received_;
    }

private:
    static bool read_all(int fd, void* to, size_t n)
    {
        auto* p = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t r = read(fd, p, n);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The child: system calls only, as after a fork of a threaded process.
    [[noreturn]] static void serve(int report, int stop, uint32_t ip, uint16_t port, Options options)
    {
        int answer[2] = {0, 0};
        int fd = -1;
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
            answer[0] = EPERM;
        } else if ((fd = socket(AF_INET, SOCK_DGRAM, 0)) < 0) {
            answer[0] = errno;
        } else {
            const int on = 1;
            if (options.reuse_addr)
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (options.reuse_port)
                setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = ip;
            socklen_t len = sizeof a;
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                answer[0] = errno;
            else if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                answer[1] = ntohs(a.sin_port);
        }
        if (write(report, answer, sizeof answer) != sizeof answer)
            _exit(1);
        int count = 0;
        char buf[2048];
        for (;;) {
            pollfd p[2] = {{stop, POLLIN, 0}, {answer[0] == 0 ? fd : -1, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (p[0].revents != 0)
                break;
            if ((p[1].revents & POLLIN) != 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
                ++count;
        }
        // What came before the stop is counted too.
        while (answer[0] == 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
            ++count;
        _exit(write(report, &count, sizeof count) == sizeof count ? 0 : 1);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int stop_ = -1;
    int bind_error_ = -1;
    uint16_t port_ = 0;
    int received_ = -1;
};

}  // namespace test_support
