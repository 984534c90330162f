// The TCP connect under the TLS set-up: a thread that makes the connection within bounded
// time-outs and hands its socket over in g_server_socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/control_link.h"

inline constexpr char KALVEX_VUSB_CONN_START_STOP_EVENT[] = "Local\\KALVEX_VUSB_CONN_START_STOP_EVENT";

// 1 tells the connect thread to end its attempt loop; 0 before each connect thread starts.
extern std::atomic<uint32_t> g_tls_connect_abort;

inline constexpr uint32_t kPendingConnectMs = 5000;  // one connect call's wait for its outcome
inline constexpr uint32_t kConnectRetryMs = 1000;    // pause after a connect call that failed
inline constexpr int kMaxConnectCalls = 11;

// One TLS set-up's connect request, shared by the set-up and its connect thread.
struct tls_connect_args {
    char host[156] = {};  // NUL-terminated, at most 155 characters
    uint32_t port = 0;    // host order
    // The socket always goes to g_server_socket, where every path that ends the link finds it.

    // Set once the set-up has stopped waiting for the thread: from then on the thread must not
    // store, use or close a socket in g_server_socket, nor signal the event. Read and written under `lock`.
    std::mutex lock;
    bool abandoned = false;
    SOCKET connected = INVALID_SOCKET;  // the socket once its connection is made
};

// The connect thread's body: runs OpenConnection, then signals KALVEX_VUSB_CONN_START_STOP_EVENT.
// A stop request on the thread (or g_tls_connect_abort) ends its waits early.
void OpenConnectionThread(tls_connect_args& args);

// 0: connected, the socket in g_server_socket (blocking, no receive time-out); -1: failed, and
// the socket it had stored there is closed again (unless the set-up has abandoned the thread:
// its caller closes the socket then).
int OpenConnection(tls_connect_args& args);

// mode 1 non-blocking, 0 blocking.
void sockBlockingNonBlocking(int mode, SOCKET socket);
