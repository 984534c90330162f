#include "media/media_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/media_qos.h"
#include "platform/log/log.h"

media_link_record g_media_link;

namespace {

// 0 or the bind's errno.
int bind_to(SOCKET fd, uint32_t ip, uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = ip;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

}  // namespace

uint16_t bind_media_socket()
{
    const SOCKET fd = g_media_link.socket.load();
    const uint32_t ip = g_media_link.pc_ip;
    const uint16_t wanted = g_media_link.port.load();
    int err = bind_to(fd, ip, wanted);
    // Taken by another socket, or below the ports an ordinary user may bind: any free port serves,
    // since the phone is told the one bound.
    const int refused = wanted != 0 && (err == EADDRINUSE || err == EACCES) ? err : 0;
    if (refused != 0)
        err = bind_to(fd, ip, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (err != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        errno = err != 0 ? err : errno;
        return 0;
    }
    const uint16_t port = ntohs(local.sin_port);
    if (refused != 0) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &ip, text, sizeof text);
        DUVO_ERR("Media port %u on %s cannot be bound (%s): the media takes port %u instead",
                 static_cast<unsigned>(wanted), text, std::strerror(refused), static_cast<unsigned>(port));
    }
    g_media_link.local_port = port;
    g_media_link.bound = true;
    return port;
}

void close_media_socket()
{
    // The marking goes first, while the number is still this socket's: later it may be another's.
    media_qos_release();
    g_media_link.bound = false;
    g_media_link.local_port = 0;
    SOCKET fd = g_media_link.socket.load();
    if (fd == INVALID_SOCKET)
        return;
    // An unbound or unconnected UDP socket reports ENOTCONN, yet is shut down all the same.
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        DUVO_ERR("%s:%d Error %d", "link_close", __LINE__, errno);
        return;
    }
    if (g_media_link.socket.compare_exchange_strong(fd, INVALID_SOCKET))
        ::close(fd);
}

void media_link_reset()
{
    g_media_link.socket = INVALID_SOCKET;
    g_media_link.bound = false;
    g_media_link.port = 0;
    g_media_link.local_port = 0;
    g_media_link.phone_addr = sockaddr_in{};
    g_media_link.pc_sockaddr = sockaddr_in{};
    g_media_link.pc_ip = 0;
}
