#include "link/control_link.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>

#include "link/log_redact.h"
#include "link/tls_sigpipe.h"
#include "platform/log/log.h"

std::atomic<uint32_t> g_conn_mode{CONN_MODE_NONE};
std::atomic<SOCKET> g_server_socket{INVALID_SOCKET};
SSL_CTX* g_ssl_ctx = nullptr;
SSL* g_ssl = nullptr;
namespace {
std::mutex s_phone_address_lock;
std::string s_phone_address;
}  // namespace

void set_phone_address(std::string_view text)
{
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::lock_guard lock(s_phone_address_lock);
    s_phone_address.assign(text.substr(0, kPhoneAddressMax));
}

std::string phone_address()
{
    std::lock_guard lock(s_phone_address_lock);
    return s_phone_address;
}
std::mutex g_control_link_lock;

namespace {

constexpr size_t kMaxRead = 1023;
constexpr uint32_t kWantReadPauseMs = 100;

// True once this side has shut the present link socket down (the exit, an unpair, a watch): what
// fails on the link afterwards is its expected end. A new link socket starts it false.
std::atomic<bool> s_shut_here{false};

// Shuts fd down as this side's own end of the link.
bool shut_down_here(SOCKET fd);

// Threads inside a call on each socket number; an entry exists while its count is above zero.
std::mutex s_use_lock;
std::condition_variable s_use_cv;
std::map<SOCKET, int> s_users;

// Keeps errno across the mutex and bookkeeping work of a destructor.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// A datagram socket (or a TCP socket that is no longer connected) answers ENOTCONN, yet the
// kernel has still marked it shut and woken its blocked readers.
bool shut_down(SOCKET fd)
{
    return ::shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN;
}

bool shut_down_here(SOCKET fd)
{
    // Marked first: a reader the shutdown wakes must find its end expected.
    const bool before = s_shut_here.exchange(true);
    if (shut_down(fd))
        return true;
    s_shut_here = before;
    return false;
}

// True when g_ssl exists and still runs on the pinned socket: a TLS object whose socket was
// closed under it must not write to a number that may belong to someone else by now.
bool tls_on(SOCKET fd)
{
    return g_ssl != nullptr && fd != INVALID_SOCKET && SSL_get_fd(g_ssl) == fd;
}

// Waits until the socket is readable, shut down or in error.
bool wait_readable(SOCKET fd)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Waits up to ms for the socket to be ready for `events` (or shut down, or in error): 1 when it
// is, 0 when the time ran out (or a signal came), -1 when poll itself failed.
int poll_ready(SOCKET fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// In TLS mode the socket stays non-blocking, so that no TLS call ever waits for the phone while
// it holds g_control_link_lock: a record that arrives only in part gives SSL_ERROR_WANT_READ
// instead of a read that blocks every writer. Called with g_control_link_lock held.
void make_nonblocking(SOCKET fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string_view error_text(unsigned long code, std::span<char, 256> text)
{
    ERR_error_string_n(code, text.data(), text.size());
    text[text.size() - 1] = '\0';
    return text.data();
}

int read_plain(SOCKET fd, std::span<char> buffer, size_t cap)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), cap, 0);
        if (n >= 0 || errno != EINTR)
            return static_cast<int>(n);
    }
}

void log_received(std::span<const char> data)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_DBG)
        return;
    char shown[kMaxRead + 1];
    const size_t n = std::min(data.size(), kMaxRead);
    std::memcpy(shown, data.data(), n);
    shown[n] = '\0';
    mask_link_secrets(std::span<char>(shown, n));
    DUVO_LOG(DUVO_DBG_DBG, "TLS: readTLSPacket was successful ret (%d)\n(%s) ..... ", static_cast<int>(n), shown);
}

int read_tls(SOCKET fd, std::span<char> buffer, size_t cap)
{
    bool more_wanted = false;
    for (;;) {
        bool buffered = false;
        {
            std::lock_guard link(g_control_link_lock);
            if (!tls_on(fd))
                return -1;
            buffered = SSL_pending(g_ssl) > 0;
        }
        if (more_wanted) {
            // Part of a record is in: look every 100 ms, outside the lock, until the rest comes
            // or the link is shut down (the loop's top checks the link is still there).
            const int ready = poll_ready(fd, POLLIN, static_cast<int>(kWantReadPauseMs));
            if (ready < 0)
                return -1;
            if (ready == 0)
                continue;
            more_wanted = false;
        } else if (!buffered && !wait_readable(fd)) {
            return -1;
        }

        int n = 0;
        int e = SSL_ERROR_NONE;
        unsigned long code = 0;
        char text[256] = {};
        {
            std::lock_guard link(g_control_link_lock);
            if (!tls_on(fd))
                return -1;
            make_nonblocking(fd);
            SigpipeBlock no_sigpipe;
            ERR_clear_error();
            n = SSL_read(g_ssl, buffer.data(), static_cast<int>(cap));
            if (n < 1) {
                e = SSL_get_error(g_ssl, n);
                if (e == SSL_ERROR_SYSCALL && errno == EINTR)
                    continue;
                if (e != SSL_ERROR_WANT_READ) {
                    code = ERR_get_error();
                    error_text(code, text);
                }
            }
        }
        if (n >= 1) {
            buffer[static_cast<size_t>(n)] = '\0';
            log_received(buffer.first(static_cast<size_t>(n)));
            return n;
        }
        if (e != SSL_ERROR_WANT_READ) {
            LINK_END_LINE("TLS: read failed, nLen %d nError %d  = (%lx)%s", n, e, code, text);
            return n;
        }
        DUVO_ERR_LIMITED("TLS: read failed with error SSL_ERROR_WANT_READ");
        more_wanted = true;
    }
}

int write_plain(SOCKET fd, std::span<const char> data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(data.size());
}

// Called with g_control_link_lock held. The write is whole: on a full send buffer it waits, in
// steps of 100 ms, until the socket takes more or is shut down (which is how a teardown ends it).
int write_tls(SOCKET fd, std::span<const char> data)
{
    if (!tls_on(fd))
        return -1;
    if (data.empty())
        return 0;
    make_nonblocking(fd);
    const int length = static_cast<int>(data.size());
    SigpipeBlock no_sigpipe;
    int n = 0;
    int e = SSL_ERROR_NONE;
    for (;;) {
        ERR_clear_error();
        n = SSL_write(g_ssl, data.data(), length);
        if (n == length)
            return n;
        e = SSL_get_error(g_ssl, n);
        if (e == SSL_ERROR_SYSCALL && errno == EINTR)
            continue;
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
            break;
        const short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        if (poll_ready(fd, events, static_cast<int>(kWantReadPauseMs)) < 0)
            break;
    }
    if (e == SSL_ERROR_WANT_READ)
        LINK_END_LINE("TLS: failed to send data to MRQ, SSL_ERROR_WANT_READ");
    else if (e == SSL_ERROR_WANT_WRITE)
        LINK_END_LINE("TLS: failed to send data to MRQ, SSL_ERROR_WANT_WRITE");
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    error_text(code, text);
    LINK_END_LINE("TLS: failed to send data(%d) to MRQ, detail(%d) err detail(%lu) (%s)", length, e, code, text);
    return -1;
}

}  // namespace

namespace {

// Pins the socket in g_server_socket; with `expected` given, only when it is that one.
SOCKET pin_link_socket(SOCKET expected = INVALID_SOCKET)
{
    std::lock_guard lock(s_use_lock);
    const SOCKET fd = g_server_socket.load();
    if (fd == INVALID_SOCKET || (expected != INVALID_SOCKET && fd != expected))
        return INVALID_SOCKET;
    ++s_users[fd];
    return fd;
}

void unpin_link_socket(SOCKET fd)
{
    if (fd == INVALID_SOCKET)
        return;
    ErrnoKeeper keep;
    std::lock_guard lock(s_use_lock);
    const auto it = s_users.find(fd);
    if (it != s_users.end() && --it->second == 0)
        s_users.erase(it);
    s_use_cv.notify_all();
}

}  // namespace

LinkSocketUse::LinkSocketUse() : fd_(pin_link_socket()) {}

LinkSocketUse::LinkSocketUse(SOCKET expected) : fd_(expected == INVALID_SOCKET ? INVALID_SOCKET : pin_link_socket(expected)) {}

LinkSocketUse::~LinkSocketUse() { unpin_link_socket(fd_); }

int readTLSPacket(std::span<char> buffer)
{
    if (buffer.size() < 2)
        return -1;
    const size_t cap = std::min(kMaxRead, buffer.size() - 1);
    const uint32_t mode = g_conn_mode.load();
    if (mode != CONN_MODE_PLAIN_TCP && mode != CONN_MODE_TLS)
        return -1;
    LinkSocketUse use;
    if (use.fd() == INVALID_SOCKET) {
        errno = ENOTCONN;
        return -1;
    }
    return mode == CONN_MODE_PLAIN_TCP ? read_plain(use.fd(), buffer, cap) : read_tls(use.fd(), buffer, cap);
}

int sendTLSData(std::span<const char> data)
{
    const uint32_t mode = g_conn_mode.load();
    if ((mode != CONN_MODE_PLAIN_TCP && mode != CONN_MODE_TLS) || data.size() > INT_MAX)
        return -1;
    // One whole message at a time: writes of different threads never interleave on the link.
    std::lock_guard link(g_control_link_lock);
    LinkSocketUse use;
    if (use.fd() == INVALID_SOCKET) {
        errno = ENOTCONN;
        return -1;
    }
    return mode == CONN_MODE_PLAIN_TCP ? write_plain(use.fd(), data) : write_tls(use.fd(), data);
}

void cleanupTLS()
{
    {
        std::lock_guard link(g_control_link_lock);
        if (g_ssl != nullptr)
            SSL_free(g_ssl);
        g_ssl = nullptr;
        if (g_ssl_ctx != nullptr)
            SSL_CTX_free(g_ssl_ctx);
        g_ssl_ctx = nullptr;
    }
    DUVO_LOG(DUVO_DBG_DBG, "TLS: cleanupTLS ");
}

int shutdown_control_link()
{
    LinkSocketUse use;
    if (use.fd() == INVALID_SOCKET)
        return 0;
    return shut_down_here(use.fd()) ? 0 : SOCKET_ERROR;
}

bool link_shut_here() { return s_shut_here.load(); }

void store_link_socket(SOCKET fd)
{
    s_shut_here = false;
    g_server_socket = fd;
}

namespace {

// Ends the socket pinned as fd (our own pin included); see close_control_link.
int close_pinned(SOCKET fd)
{
    // First the shutdown: it ends every blocked recv, send and SSL call on the socket, so that
    // a writer holding g_control_link_lock lets go of it.
    if (!shut_down_here(fd)) {
        unpin_link_socket(fd);
        return SOCKET_ERROR;
    }
    bool ours = false;
    {
        std::lock_guard link(g_control_link_lock);
        SOCKET expected = fd;
        ours = g_server_socket.compare_exchange_strong(expected, INVALID_SOCKET);
        // The TLS objects live on until cleanupTLS; detach them from the number being closed
        // so that they can never read or write a socket that later gets the same number.
        if (ours && g_ssl != nullptr && SSL_get_fd(g_ssl) == fd)
            SSL_set_fd(g_ssl, -1);
    }
    if (!ours) {
        // Another thread is closing it, or a new socket has already replaced it.
        unpin_link_socket(fd);
        return 0;
    }
    // Once more now that no one can take the socket up any longer: a connect started after the
    // first shutdown (while its thread still held the socket) is ended too.
    shut_down(fd);
    std::unique_lock lock(s_use_lock);
    s_use_cv.wait(lock, [fd] { return s_users[fd] == 1; });
    s_users.erase(fd);
    ::close(fd);
    return 0;
}

}  // namespace

int close_control_link()
{
    // Our own pin keeps a concurrent closer from closing the number under us.
    const SOCKET fd = pin_link_socket();
    if (fd == INVALID_SOCKET)
        return 0;
    return close_pinned(fd);
}

int close_link_socket(SOCKET fd)
{
    const SOCKET pinned = pin_link_socket(fd);
    if (pinned == INVALID_SOCKET)
        return 0;
    return close_pinned(pinned);
}

bool adopt_link_socket(SOCKET fd)
{
    if (fd == INVALID_SOCKET)
        return false;
    std::lock_guard link(g_control_link_lock);
    SOCKET expected = INVALID_SOCKET;
    if (!g_server_socket.compare_exchange_strong(expected, fd))
        return false;
    s_shut_here = false;
    return true;
}
