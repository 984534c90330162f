// The control link to the phone: one TCP connection, plain or inside TLS 1.2, shared by every
// thread that talks to the phone.
//
// The TLS set-up that opens it is in link/tls_connect.h.
//
// Lock order: a connect request's own lock (link/tls_tcp_connect.h), then g_control_link_lock,
// then the socket-use lock inside control_link.cpp; nothing else is taken while either of the
// last two is held.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/net/socket_handle.h"

enum : uint32_t {
    CONN_MODE_NONE = 0,
    CONN_MODE_PLAIN_TCP = 1,  // send and recv on the socket
    CONN_MODE_TLS = 2,        // SSL_write and SSL_read on g_ssl
};

// Chosen by the session before each link is opened; any other value means no transport.
extern std::atomic<uint32_t> g_conn_mode;
// The link socket (before a link exists, the session's discovery socket), INVALID_SOCKET when
// there is none. Store a new socket with store_link_socket; end it only with close_control_link
// or shutdown_control_link, never with a bare close(), so that no thread is left holding a
// number the system may hand out again.
extern std::atomic<SOCKET> g_server_socket;
// The TLS client context and connection object; NULL when none. Change them only while
// holding g_control_link_lock.
extern SSL_CTX* g_ssl_ctx;
extern SSL* g_ssl;
// The phone's dotted address text, at most kPhoneAddressMax characters (a longer text is cut): set
// by discovery, the session and the TLS connect, read by the menu and the keepalive on other threads,
// so it is copied whole under a lock of its own.
inline constexpr size_t kPhoneAddressMax = 15;
void set_phone_address(std::string_view text);
std::string phone_address();
// Held around every call into the TLS library on g_ssl/g_ssl_ctx, each whole write, and every
// change of g_server_socket, g_ssl and g_ssl_ctx.
extern std::mutex g_control_link_lock;

// Reads what one receive delivers, at most 1023 bytes (and never more than buffer.size() - 1).
// The wait for data is spent outside g_control_link_lock, so other threads can write meanwhile.
// Bytes read (1 to 1023); 0 when the phone closed the link or the link was shut down; negative
// on an error (errno tells why in plain mode); -1 with no transport, no socket, or no TLS object.
// In TLS mode a zero byte follows the data; in plain mode that is the caller's.
int readTLSPacket(std::span<char> buffer);

// Writes the whole buffer in one piece: no other thread's write comes in between.
// The length on success, -1 on any failure (a short write included); errno tells why in plain mode.
int sendTLSData(std::span<const char> data);

// Frees the TLS objects without a close alert; the socket stays open. Harmless when repeated.
// It waits for a thread inside the TLS library, so a teardown that may find a write stuck on
// a stalled phone calls close_control_link first (either order is safe otherwise).
void cleanupTLS();

// Shuts the link socket down (which ends every blocked read or write on it), then closes it once
// no thread is inside a call on it, and leaves INVALID_SOCKET behind. 0 when closed or when there
// was nothing to close; SOCKET_ERROR when the shutdown failed (the socket then stays open and
// errno holds the cause for the caller's own error line).
int close_control_link();

// Pins the link socket's number while a thread is inside a call on it: close_control_link closes
// the socket only once every holder is gone, so the number cannot be handed out again under a
// blocked recv. Code that blocks on g_server_socket outside this file (the discovery wait)
// reads it through one of these: `LinkSocketUse use; recvfrom(use.fd(), ...)`. A thread that
// holds one must not call close_control_link itself (it would wait for its own release).
class LinkSocketUse {
public:
    LinkSocketUse();
    // Pins g_server_socket only while it still holds `expected` (fd() is INVALID_SOCKET otherwise):
    // for a thread that must never touch a number that was closed and handed out again.
    explicit LinkSocketUse(SOCKET expected);
    ~LinkSocketUse();
    LinkSocketUse(const LinkSocketUse&) = delete;
    LinkSocketUse& operator=(const LinkSocketUse&) = delete;
    // INVALID_SOCKET when there was no socket.
    SOCKET fd() const { return fd_; }

private:
    SOCKET fd_;
};

// Shuts the link socket down without closing it (the connection timer's way to end a stalled
// handshake). 0 when done or when there is no socket; SOCKET_ERROR with errno on failure.
int shutdown_control_link();

// close_control_link for one socket: does nothing (result 0) when g_server_socket no longer holds
// fd, so that a thread can end its own socket without ever reaching a successor's.
int close_link_socket(SOCKET fd);

// Makes fd the link socket when there is none; false (nothing changed) when another is there.
bool adopt_link_socket(SOCKET fd);

// Makes fd the link socket (what was there is the caller's to have ended).
void store_link_socket(SOCKET fd);

// True once this side has shut the present link socket down (close_control_link,
// shutdown_control_link): a read or write that fails afterwards is the link's expected end, logged
// as information rather than as an error. A new link socket starts it false.
bool link_shut_here();

// A line on a read or write that failed on the link: an error line, or, once this side has ended the
// link, an information line at level 2.
#define LINK_END_LINE(...)                              \
    do {                                                \
        if (link_shut_here())                           \
            DUVO_LOG(DUVO_DBG_WRN, __VA_ARGS__);        \
        else                                            \
            DUVO_ERR(__VA_ARGS__);                      \
    } while (0)
