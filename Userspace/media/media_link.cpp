#include "media/media_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "media/media_qos.h"
#include "platform/log/log.h"

media_link_record g_media_link;

void close_media_socket()
{
    // The marking goes first, while the number is still this socket's: later it may be another's.
    media_qos_release();
    g_media_link.bound = false;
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
    g_media_link.phone_addr = sockaddr_in{};
    g_media_link.pc_sockaddr = sockaddr_in{};
    g_media_link.pc_ip = 0;
}
