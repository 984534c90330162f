#include "link/tls_tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

std::atomic<uint32_t> g_tls_connect_abort{0};

namespace {

bool abort_requested() { return g_tls_connect_abort.load() == 1 || platform::stop_requested(); }

// The first IPv4 address of host (a dotted address needs no name service).
std::optional<in_addr> resolve(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::optional<in_addr> addr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr && found->ai_addr != nullptr)
        addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found != nullptr)
        freeaddrinfo(found);
    return addr;
}

void set_receive_timeout(SOCKET fd, uint32_t ms)
{
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

enum class WaitOutcome { ready, timed_out, stopped, failed };

// Waits for a pending connect's outcome (the socket turns writable or fails) or a stop request.
// The readiness comes through an epoll set, which is readable once the socket is writable, so
// that the wait runs on the platform clock together with the stop request.
WaitOutcome wait_connected(SOCKET fd)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return WaitOutcome::failed;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    WaitOutcome outcome = WaitOutcome::failed;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
        const uint32_t r = platform::wait_any({platform::stop_request_item(), platform::WaitItem::readable(ep)},
                                              kPendingConnectMs);
        if (r == platform::kWaitObject0)
            outcome = WaitOutcome::stopped;
        else if (r == platform::kWaitObject0 + 1)
            outcome = WaitOutcome::ready;
        else if (r == platform::kWaitTimeout)
            outcome = WaitOutcome::timed_out;
    }
    ::close(ep);
    return outcome;
}

int socket_error(SOCKET fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

enum class Attempt { connected, failed, retry };

}  // namespace

void sockBlockingNonBlocking(int mode, SOCKET socket)
{
    const int flags = fcntl(socket, F_GETFL);
    const int wanted = flags < 0 ? flags : (mode != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    if (flags < 0 || fcntl(socket, F_SETFL, wanted) != 0)
        DUVO_LOG(DUVO_DBG_INFO, "TLS:sockBlockingNonBlocking failed with error: %ld", static_cast<long>(errno));
}

int OpenConnection(tls_connect_args& args)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(args.port));
    if (const std::optional<in_addr> addr = resolve(args.host)) {
        to.sin_addr = *addr;
    } else {
        DUVO_ERR("TLS: failed to resolve the host(%s)", args.host);
        to.sin_addr.s_addr = inet_addr(args.host);
    }

    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        DUVO_ERR("TLS:failed to create socket, err(%d)", errno);
        return -1;
    }
    {
        // Stored at once, so that every path that ends the link also ends this attempt.
        std::lock_guard record(args.lock);
        if (args.abandoned || !adopt_link_socket(fd)) {
            ::close(fd);
            return -1;
        }
    }

    bool prepared = false;
    for (int n = 1;; ++n) {
        Attempt attempt = Attempt::retry;
        int err = 0;
        {
            // Pinned while in use: a concurrent close_control_link waits for us to let go, and a
            // socket it has already closed is never touched again.
            std::optional<LinkSocketUse> use;
            {
                std::lock_guard record(args.lock);
                if (!args.abandoned)
                    use.emplace(fd);
            }
            if (!use || use->fd() != fd)
                return -1;
            if (!prepared) {
                sockBlockingNonBlocking(1, fd);
                set_receive_timeout(fd, 1000);
                prepared = true;
            }

            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                attempt = Attempt::connected;
            } else {
                err = errno;
                switch (err) {
                case EINPROGRESS:
                case EINTR:  // the connect goes on in the background
                    if (g_server_socket.load() != fd) {
                        // Closed as this connect started: the closer's shutdowns may all have
                        // come before it, and nothing would end the wait.
                        attempt = Attempt::failed;
                        break;
                    }
                    switch (wait_connected(fd)) {
                    case WaitOutcome::ready:
                        DUVO_LOG(DUVO_DBG_DBG, "TLS: check if TCP connection succeed or not");
                        err = socket_error(fd);
                        if (err == 0) {
                            DUVO_LOG(DUVO_DBG_INFO, "TLS: TCP connection succeed");
                            attempt = Attempt::connected;
                        } else {
                            DUVO_LOG(DUVO_DBG_INFO, "TLS: TCP connection failed, WSAEWOULDBLOCK ==> (%d)", err);
                            attempt = Attempt::failed;
                        }
                        break;
                    case WaitOutcome::timed_out:
                        err = ETIMEDOUT;
                        DUVO_LOG(DUVO_DBG_INFO, "TLS: TCP connection failed, WSAEWOULDBLOCK ==> WSAETIMEDOUT");
                        attempt = Attempt::failed;
                        break;
                    case WaitOutcome::stopped:
                        attempt = Attempt::failed;
                        break;
                    case WaitOutcome::failed:
                        err = errno;
                        DUVO_LOG(DUVO_DBG_INFO, "TLS: TCP connection failed, Resource temporarily unavailable");
                        break;
                    }
                    break;
                case EALREADY:
                    DUVO_ERR("TLS: TCP connection failed, Operation now in progress.");
                    break;
                case ENETUNREACH:
                case EHOSTUNREACH:
                    DUVO_ERR("TLS: TCP connection failed, No route to host");
                    break;
                case EISCONN:
                    DUVO_ERR("TLS: TCP connection failed, Socket is already connected.");
                    attempt = Attempt::failed;
                    break;
                case ETIMEDOUT:
                    DUVO_ERR("TLS: TCP connection failed, Connection timed out");
                    break;
                case ECONNREFUSED:
                    DUVO_ERR("TLS: TCP connection failed, Connection refused");
                    break;
                default:
                    DUVO_ERR("TLS: TCP connection failed, error(%d)", err);
                    break;
                }
            }
            if (attempt == Attempt::connected) {
                sockBlockingNonBlocking(0, fd);
                set_receive_timeout(fd, 0);
                std::lock_guard record(args.lock);
                args.connected = fd;
                return 0;
            }
        }
        if (attempt == Attempt::failed)
            break;
        DUVO_ERR("TLS: TCP connection with MRQ, err(%u), waiting for TLS server %d sec", static_cast<unsigned>(err), n);
        // The pause ends early on a stop request, so an abandoned attempt ends promptly.
        platform::wait_one(platform::stop_request_item(), kConnectRetryMs);
        if (n >= kMaxConnectCalls || abort_requested())
            break;
    }

    std::lock_guard record(args.lock);
    if (!args.abandoned)
        close_link_socket(fd);
    return -1;
}

void OpenConnectionThread(tls_connect_args& args)
{
    platform::Event done = platform::create_event(platform::EventReset::kManual, false, KALVEX_VUSB_CONN_START_STOP_EVENT);
    if (!done)
        DUVO_ERR("TLS: Failed to create connectio start stop event");
    // The result is not used: the set-up judges by g_server_socket.
    OpenConnection(args);
    std::lock_guard record(args.lock);
    // An abandoned attempt stays silent: the event may already serve the next set-up.
    if (done && !args.abandoned)
        done.set();
}
