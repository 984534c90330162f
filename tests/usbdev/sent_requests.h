// What the PC wrote to the phone over a plain link, request by request, for tests of code that
// reports to the phone through the request builders.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace usbtest {

// Every byte written to the phone's end so far. The builders write before they return, so once the
// code under test has returned, everything it sent is here.
inline std::string drain_socket(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The body of each request on the wire (what stands between its opening and closing lines), in
// order. Anything that is not a whole request shows as an entry starting with "?".
inline std::vector<std::string> request_bodies(std::string_view wire)
{
    constexpr std::string_view head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<request  protocolVersion=\"1\" requestId=\"2\">\n";
    constexpr std::string_view tail = "</request>\n";
    std::vector<std::string> bodies;
    while (!wire.empty()) {
        const size_t end = wire.find(tail);
        if (!wire.starts_with(head) || end == std::string_view::npos) {
            bodies.push_back(std::string("?").append(wire));
            break;
        }
        bodies.emplace_back(wire.substr(head.size(), end - head.size()));
        wire.remove_prefix(end + tail.size());
    }
    return bodies;
}

}  // namespace usbtest
