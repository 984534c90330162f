// Helpers of the media tests: loopback UDP sockets, tones and their measurement.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace media_test {

// A UDP socket, optionally bound to an address of the loopback network (port 0: any free port).
class UdpSocket {
public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    explicit UdpSocket(const char* ip, uint16_t port = 0) : UdpSocket() { bind_to(ip, port); }
    UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

    bool bind_to(const char* ip, uint16_t port)
    {
        sockaddr_in a = address(ip, port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in local() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return a;
    }
    void set_receive_timeout_ms(int ms) const
    {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool send_to(std::span<const uint8_t> data, const sockaddr_in& to) const
    {
        return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(data.size());
    }
    // One datagram (empty on time-out); dontwait: only one already queued.
    std::vector<uint8_t> receive(bool dontwait = false) const
    {
        std::vector<uint8_t> buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), dontwait ? MSG_DONTWAIT : 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    static sockaddr_in address(const char* ip, uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }

private:
    int fd_;
};

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t free_udp_port()
{
    UdpSocket s("127.0.0.1");
    return ntohs(s.local().sin_port);
}

inline std::vector<int16_t> tone(double freq, uint32_t rate, size_t count, double amplitude = 12000.0)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / rate)));
    return out;
}

// Amplitude of the component at freq (a whole number of periods in the samples gives no leakage).
inline double amplitude_at(std::span<const int16_t> x, double freq, uint32_t rate)
{
    double re = 0.0;
    double im = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * freq * i / rate;
        re += x[i] * std::cos(w);
        im -= x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

inline uint32_t be32(std::span<const uint8_t> p, size_t at)
{
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}
inline uint16_t be16(std::span<const uint8_t> p, size_t at)
{
    return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

}  // namespace media_test
