// A controller the test plays the kernel behind: attach hands the test its end of the stream socket.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/unique_fd.h"
#include "vbusd/vhci.h"

namespace vbtest {

class FakeVhci final : public vbusd::VhciController {
public:
    FakeVhci()
    {
        // Eight ports on the USB 2 hub, eight on the super-speed hub, as one controller has them.
        for (uint32_t p = 0; p < 16; ++p)
            ports_.push_back({p, p >= 8, true});
    }

    bool present() override { return true; }

    std::optional<std::vector<vbusd::vhci_port>> ports() override
    {
        std::lock_guard lock(lock_);
        return ports_;
    }

    bool attach(uint32_t port, int fd, uint32_t devid, uint32_t speed) override
    {
        std::lock_guard lock(lock_);
        attaches.push_back(std::to_string(port) + " " + std::to_string(devid) + " " + std::to_string(speed));
        int type = 0;
        socklen_t len = sizeof type;
        stream_socket = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
        kernel = platform::detail::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        set_free(port, false);
        return true;
    }

    bool detach(uint32_t port) override
    {
        std::lock_guard lock(lock_);
        detaches.push_back(port);
        set_free(port, true);
        return true;
    }

    void set_free(uint32_t port, bool free)
    {
        for (auto& p : ports_)
            if (p.port == port)
                p.free = free;
    }

    std::mutex lock_;
    std::vector<vbusd::vhci_port> ports_;
    std::vector<std::string> attaches;  // "port devid speed"
    std::vector<uint32_t> detaches;
    bool stream_socket = false;
    platform::detail::UniqueFd kernel;  // the kernel's end of the last attach
};

// The kernel's side of the stream: whole messages out, bytes in, every wait bounded.
inline bool kernel_send(int fd, const std::vector<uint8_t>& m)
{
    size_t at = 0;
    while (at < m.size()) {
        const ssize_t n = ::send(fd, m.data() + at, m.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes; fewer when the stream ends or nothing comes for timeout_ms.
inline std::vector<uint8_t> kernel_read(int fd, size_t n, int timeout_ms = 10000)
{
    std::vector<uint8_t> got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[4096];
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

}  // namespace vbtest
