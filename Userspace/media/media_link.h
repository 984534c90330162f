// The media path's socket and both of its ends. The association makes the socket and learns the
// addresses; the session writes the phone's media address before it starts the media threads and
// closes the socket at its link close. The render thread sends to the phone's media address; the
// receive thread accepts datagrams from that address only.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "platform/net/socket_handle.h"

struct media_link_record {
    // Default audio mode: the UDP socket of the RTP streams, INVALID_SOCKET when there is none.
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    // The phone's RTP port (host order) from its media-port answer.
    std::atomic<uint16_t> port{0};
    // The phone's media address.
    sockaddr_in phone_addr{};
    // The local address of the control socket (zeroed at each association); its address field is
    // also kept in pc_ip.
    sockaddr_in pc_sockaddr{};
    // The PC's IPv4 address on the control link, network byte order; 0 when unknown.
    uint32_t pc_ip = 0;
    // The receive thread has bound the socket to the PC's media port. Nothing is sent before: a
    // send on an unbound socket would bind it to a port of the system's choosing, the phone would
    // see the PC's audio from the wrong port and the receive thread's bind would fail.
    std::atomic<bool> bound{false};
};
extern media_link_record g_media_link;

// Gives the media socket its earlier marking back, then shuts it down and closes it; nothing when
// there is none.
void close_media_socket();

// Back to no socket, no port and no addresses. The socket itself is not closed: that is
// close_media_socket's, or the owner's that stored it.
void media_link_reset();
