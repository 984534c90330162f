// Shared pieces of the link tests: log capture, loopback TCP pairs, a TLS 1.2 peer, and a guard
// that leaves the link's process-wide state as it found it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/session_lock.h"
#include "link/control_link.h"
#include "platform/log/log.h"
#include "support/log_capture.h"
#include "support/machine_config.h"

namespace link_test {

using LogCapture = test_support::LogCapture;

// Resets every piece of link state a test may have touched.
class LinkStateGuard {
public:
    LinkStateGuard() { reset(); }
    ~LinkStateGuard() { reset(); }
    LinkStateGuard(const LinkStateGuard&) = delete;
    LinkStateGuard& operator=(const LinkStateGuard&) = delete;

private:
    static void reset()
    {
        cleanupTLS();
        close_control_link();
        g_conn_mode = CONN_MODE_NONE;
        link_state_reset();
        g_session_locked = 0;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
    }
};

// A connected TCP pair on the loopback interface; `ours` is the PC's end, `phone` the peer's.
struct TcpPair {
    int ours = -1;
    int phone = -1;
};

inline void set_receive_timeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline TcpPair make_tcp_pair()
{
    TcpPair p;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        return p;
    }
    p.ours = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(p.ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    p.phone = accept(listener, nullptr, nullptr);
    close(listener);
    // A safety net only: a test that waits for bytes that never come fails instead of hanging.
    set_receive_timeout(p.phone, 10);
    return p;
}

// Waits (without a time limit of its own) until the thread `tid` sleeps in the kernel, which
// is where a thread blocked in recv, send or poll is.
inline void wait_until_sleeping(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            return;
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        const char* state = got ? std::strrchr(line, ')') : nullptr;
        if (state != nullptr && state[1] == ' ' && state[2] == 'S')
            return;
        std::this_thread::yield();
    }
}

// Reads exactly n bytes from the phone's end (or fewer when the connection ends).
inline std::string read_exactly(int fd, size_t n)
{
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

inline void send_all(int fd, std::string_view s)
{
    while (!s.empty()) {
        const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// A plain link: the PC's end becomes g_server_socket, the phone's end stays here.
class PlainPhone {
public:
    PlainPhone()
    {
        const TcpPair p = make_tcp_pair();
        phone_fd_ = p.phone;
        g_conn_mode = CONN_MODE_PLAIN_TCP;
        store_link_socket(p.ours);
    }
    ~PlainPhone() { close(phone_fd_); }
    PlainPhone(const PlainPhone&) = delete;
    PlainPhone& operator=(const PlainPhone&) = delete;

    std::string read_exactly(size_t n) { return link_test::read_exactly(phone_fd_, n); }
    void write(std::string_view s) { send_all(phone_fd_, s); }
    int fd() const { return phone_fd_; }

private:
    int phone_fd_ = -1;
};

// A TLS 1.2 link over loopback: the PC's side in g_ssl_ctx/g_ssl/g_server_socket, the phone's
// side (a server with a throw-away self-signed certificate) kept here.
class TlsPhone {
public:
    TlsPhone()
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("phone"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());

        server_ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(server_ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(server_ctx_, TLS1_2_VERSION);
        SSL_CTX_use_certificate(server_ctx_, cert);
        SSL_CTX_use_PrivateKey(server_ctx_, key);
        X509_free(cert);
        EVP_PKEY_free(key);

        const TcpPair p = make_tcp_pair();
        phone_fd_ = p.phone;
        server_ = SSL_new(server_ctx_);
        SSL_set_fd(server_, phone_fd_);

        // The certificate check is the TLS set-up's business; these tests need only the session.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, p.ours);

        int accepted = 0;
        std::thread server([&] { accepted = SSL_accept(server_); });
        const int connected = SSL_connect(ssl);
        server.join();
        EXPECT_EQ(connected, 1);
        EXPECT_EQ(accepted, 1);

        std::lock_guard link(g_control_link_lock);
        g_ssl_ctx = ctx;
        g_ssl = ssl;
        store_link_socket(p.ours);
        g_conn_mode = CONN_MODE_TLS;
    }
    ~TlsPhone()
    {
        SSL_free(server_);
        SSL_CTX_free(server_ctx_);
        if (phone_fd_ >= 0)
            close(phone_fd_);
    }
    TlsPhone(const TlsPhone&) = delete;
    TlsPhone& operator=(const TlsPhone&) = delete;

    // Reads exactly n plaintext bytes sent by the PC.
    std::string read_exactly(size_t n)
    {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(server_, out.data() + got, static_cast<int>(n - got));
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void write(std::string_view s) { EXPECT_EQ(SSL_write(server_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size())); }
    int fd() const { return phone_fd_; }
    // The phone goes away without a word.
    void hang_up()
    {
        close(phone_fd_);
        phone_fd_ = -1;
    }

private:
    SSL_CTX* server_ctx_ = nullptr;
    SSL* server_ = nullptr;
    int phone_fd_ = -1;
};

}  // namespace link_test
