// The media path's socket and both of its ends. The association makes the socket, learns the
// addresses and binds the socket before it tells the phone the port; the session writes the
// phone's media address before it starts the media threads and closes the socket at its link
// close. The render thread sends to the phone's media address; the receive thread accepts
// datagrams from that address only.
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
    // The port the socket is bound to on the PC's address (host order); 0 before the bind.
    std::atomic<uint16_t> local_port{0};
    // The phone's media address.
    sockaddr_in phone_addr{};
    // The local address of the control socket (zeroed at each association); its address field is
    // also kept in pc_ip.
    sockaddr_in pc_sockaddr{};
    // The PC's IPv4 address on the control link, network byte order; 0 when unknown.
    uint32_t pc_ip = 0;
    // The socket is bound to local_port. Nothing is sent or received before: a send on an unbound
    // socket would bind it to a port of the system's choosing that the phone was never told.
    std::atomic<bool> bound{false};
};
extern media_link_record g_media_link;

// Binds the media socket to the PC's address and the phone's media port (port), the port a phone
// sends to when it is told nothing else. Where that port cannot be had (another socket holds it, of
// any user, or it is privileged) the system chooses a free one, with one line naming the port that
// was refused. The socket never asks to share its port (no SO_REUSEADDR, no SO_REUSEPORT): it binds
// only a port no other socket holds, and no socket bound later can take its datagrams. A port of
// 0 (the phone gave none) is the system's choice at once. The port bound (host order), also kept
// in local_port with bound set; 0 when no port could be bound, with errno set.
uint16_t bind_media_socket();

// Gives the media socket its earlier marking back, then shuts it down and closes it; nothing when
// there is none.
void close_media_socket();

// Back to no socket, no port and no addresses. The socket itself is not closed: that is
// close_media_socket's, or the owner's that stored it.
void media_link_reset();
