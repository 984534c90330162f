/*
 * Moves whole packets over non-blocking Unix-domain sockets and turns errno values into last-error
 * codes. Connecting, accepting and pairing hand out owned descriptors whose buffers have been
 * enlarged by tune. packet_send and packet_receive try the system call first, wait in wait_for
 * only after EAGAIN, then try again until a deadline fixed on entry has passed. packet_send_now
 * and packet_receive_queued make the same attempt but report a full or empty socket instead of
 * waiting. No state is kept between calls.
 */
#include "platform/bus/packet_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

namespace platform::bus {

namespace {

// Large enough for the biggest control reply (48 + 65535 bytes); the kernel may cap it lower.
constexpr int kSocketBuffer = 1 << 20;

// Deadlines use the monotonic clock so that setting the system time neither stretches nor cuts a
// wait. 12 s and 345678901 ns give 12345.
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Callers handle EAGAIN and EINTR themselves before coming here; either would otherwise fall into
// the default and read as invalid data. A missing socket file and one nobody listens on both mean
// that no driver is there.
uint32_t error_of(int err)
{
    switch (err) {
    case ENOENT:
    case ECONNREFUSED:
        return kErrFileNotFound;
    case EACCES:
    case EPERM:
        return kErrAccessDenied;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EBADF:
        return kErrInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
        return kErrNotEnoughMemory;
    case ENAMETOOLONG:
        return kErrInvalidParameter;
    default:
        return kErrInvalidData;
    }
}

// A packet must fit the send buffer whole, or the kernel refuses it. The results are ignored
// because a socket left with smaller buffers still carries smaller packets.
void tune(int fd)
{
    const int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool make_address(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the memset supplies: with Linux's
    // 108-byte sun_path, 107 characters pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

UniqueFd new_socket()
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        set_last_error(error_of(errno));
    return fd;
}

// Polls fd (and cancel_fd) until events or the deadline. 1 ready, 0 time-out, -1 failed, 2 cancelled.
int wait_for(int fd, short events, int64_t deadline_ms, int cancel_fd)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
        // Measured anew on each turn, so interrupted polls do not extend the wait. Once the
        // deadline has passed, poll still takes one look with a time-out of 0.
        const int64_t left = deadline_ms - monotonic_ms();
        const int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_last_error(error_of(errno));
            return -1;
        }
        // Checked before fd, so a cancel wins when both are ready.
        if (cancel_fd >= 0 && (p[1].revents & POLLIN) != 0)
            return 2;
        if (p[0].revents & POLLNVAL) {
            set_last_error(kErrInvalidHandle);
            return -1;
        }
        // Hang-up and error events count as ready too: the caller's next send or receive then gets
        // the actual error.
        if (p[0].revents != 0)
            return 1;
        // left dates from before the poll, so a wait that ran out goes round once more and ends
        // here after a last look.
        if (left <= 0)
            return 0;
    }
}

// What a receive of size bytes (recvmsg's flags) into capacity bytes got: an empty packet is the
// peer's end, as the protocol never sends one.
PacketResult received(size_t size, int flags, size_t capacity)
{
    if (size == 0)
        return {PacketStatus::kClosed, 0};
    // With MSG_TRUNC the kernel returns the packet's real length: 5000 bytes into a 4096-byte
    // buffer give kTruncated with 5000.
    if ((flags & MSG_TRUNC) != 0 || size > capacity)
        return {PacketStatus::kTruncated, size};
    return {PacketStatus::kPacket, size};
}

}  // namespace

UniqueFd packet_connect(const std::string& path)
{
    sockaddr_un addr;
    if (!make_address(path, addr))
        return UniqueFd();
    UniqueFd fd = new_socket();
    if (!fd.valid())
        return fd;
    tune(fd.get());
    int rc;
    // A Unix-domain connect succeeds or fails at once even on a non-blocking socket, so no wait
    // for completion follows.
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EAGAIN) {
        // A full backlog: the listener is there but busy.
        set_last_error(kErrTimeout);
        return UniqueFd();
    }
    if (rc < 0) {
        set_last_error(error_of(errno));
        return UniqueFd();
    }
    return fd;
}

UniqueFd packet_listen(const std::string& path)
{
    sockaddr_un addr;
    if (!make_address(path, addr))
        return UniqueFd();
    UniqueFd fd = new_socket();
    if (!fd.valid())
        return fd;
    ::unlink(path.c_str());
    // bind refuses a path that already exists, even one left by a process that has ended, hence
    // the unlink before it. A failed unlink shows up here as a bind error.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd.get(), 8) < 0) {
        set_last_error(error_of(errno));
        return UniqueFd();
    }
    return fd;
}

UniqueFd packet_accept(int listen_fd)
{
    int fd;
    do {
        // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so the flags
        // are given again.
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return UniqueFd();
    tune(fd);
    return UniqueFd(fd);
}

bool packet_pair(UniqueFd& a, UniqueFd& b)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
        set_last_error(error_of(errno));
        return false;
    }
    a = UniqueFd(fds[0]);
    b = UniqueFd(fds[1]);
    tune(fds[0]);
    tune(fds[1]);
    return true;
}

bool packet_send(int fd, std::span<const uint8_t> data, uint32_t timeout_ms, int pass_fd)
{
    const int64_t deadline = monotonic_ms() + timeout_ms;
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pass_fd >= 0) {
        msg.msg_control = control;
        // The buffer's size includes trailing padding while cmsg_len below does not: for one
        // descriptor on 64-bit Linux, 24 and 20 bytes.
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    for (;;) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and by default end the process;
        // with it the call fails with EPIPE, reported as kErrInvalidHandle.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return true;  // a packet goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            set_last_error(error_of(errno));
            return false;
        }
        // Room seen here can be taken by another sender before the retry; the loop then waits
        // again against the same deadline.
        const int w = wait_for(fd, POLLOUT, deadline, -1);
        if (w == 0) {
            set_last_error(kErrTimeout);
            return false;
        }
        if (w < 0)
            return false;
    }
}

SendNow packet_send_now(int fd, std::span<const uint8_t> data)
{
    for (;;) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return SendNow::kSent;  // a packet goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return SendNow::kFull;
        set_last_error(error_of(errno));
        return SendNow::kFailed;
    }
}

PacketResult packet_receive(int fd, std::span<uint8_t> buffer, uint32_t timeout_ms, int cancel_fd,
                            UniqueFd* received_fd)
{
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // Rebuilt on each turn because recvmsg writes to the message header. Receiving comes
        // before waiting, so a queued packet is returned even with a time-out of 0 or a cancel
        // already pending.
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            // Take every descriptor that came along so none leaks.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                // The header's share is taken off first: on 64-bit Linux a cmsg_len of 24 less 16
                // leaves 8 bytes, two descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int got;
                    std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    UniqueFd owned(got);
                    // Only the first descriptor is handed over, and only if *received_fd was
                    // invalid on entry.
                    if (received_fd != nullptr && !received_fd->valid())
                        *received_fd = std::move(owned);
                }
            }
            return received(static_cast<size_t>(n), msg.msg_flags, buffer.size());
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            // A reset is the peer's end, not a failure, so last_error() is left alone.
            if (errno == ECONNRESET)
                return {PacketStatus::kClosed, 0};
            set_last_error(error_of(errno));
            return {PacketStatus::kFailed, 0};
        }
        const int w = wait_for(fd, POLLIN, deadline, cancel_fd);
        if (w == 0)
            return {PacketStatus::kTimeout, 0};
        if (w == 2)
            return {PacketStatus::kCancelled, 0};
        if (w < 0)
            return {PacketStatus::kFailed, 0};
    }
}

size_t packet_receive_queued(int fd, std::span<const std::span<uint8_t>> buffers, std::span<PacketResult> results)
{
    const size_t count = std::min({buffers.size(), results.size(), kMostQueuedPackets});
    if (count == 0)
        return 0;
    // No control buffer is set in these headers, which is why descriptors sent along are dropped.
    std::array<iovec, kMostQueuedPackets> iov{};
    std::array<mmsghdr, kMostQueuedPackets> msgs{};
    for (size_t i = 0; i < count; ++i) {
        iov[i] = iovec{buffers[i].data(), buffers[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    // Reached only when not even the first packet could be read; the one result then tells why.
    if (n < 0) {
        if (errno == EAGAIN)
            results[0] = {PacketStatus::kTimeout, 0};
        else if (errno == ECONNRESET)
            results[0] = {PacketStatus::kClosed, 0};
        else {
            set_last_error(error_of(errno));
            results[0] = {PacketStatus::kFailed, 0};
        }
        return 1;
    }
    // Results past n stay untouched. A closed peer's empty reads count as messages, so packets can
    // be followed by kClosed in one batch.
    for (int i = 0; i < n; ++i)
        results[i] = received(msgs[i].msg_len, msgs[i].msg_hdr.msg_flags, buffers[i].size());
    return static_cast<size_t>(n);
}

}  // namespace platform::bus
