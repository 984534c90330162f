// The association: turns a chosen phone into a usable session. It makes the plain-TCP link when
// the session has not brought one up over TLS, learns the PC's own address and adapter on the
// link, prepares the media socket, and runs the initial exchange with the phone (pair-code check,
// mode, GRUU, media port, then the version, address, media-port and lock-status notifications). The
// media socket is bound once the phone's media port is known, before the phone is told the port
// bound; no port to be had fails the association.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "link/control_link.h"
#include "media/media_link.h"  // g_media_link, bind_media_socket, close_media_socket

// Results of start_assoc_client.
enum : int32_t {
    ASSOC_OK = 1,
    ASSOC_FAILED = -2,
};

// Runs once per session on the session thread while the state is CONNECTING. `phone_ip` and
// `port` are in network byte order. In plain-TCP mode (g_conn_mode 1) it connects g_server_socket
// itself; in TLS mode the link is already up. `link_socket` is not used: the association works on
// g_server_socket. ASSOC_OK when the phone is associated, ASSOC_FAILED otherwise; whatever was made
// so far (sockets, the adapter id) is left for the session's teardown. A phone that rejects the
// pair code sets g_pair_error to PAIR_ERR_INVALID_CODE.
int32_t start_assoc_client(uint32_t phone_ip, uint16_t port, SOCKET link_socket);
