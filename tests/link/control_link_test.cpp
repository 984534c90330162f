#include "link/control_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "link_test_support.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using link_test::PlainPhone;
using link_test::TlsPhone;
using link_test::wait_until_sleeping;

pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool nothing_waiting(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class ControlLink : public ::testing::Test {
protected:
    LinkStateGuard guard_;
};

TEST_F(ControlLink, PlainReadsAreCappedAndWritesWhole)
{
    PlainPhone phone;
    const std::string big(1500, 'a');
    phone.write(big);
    char buffer[2048];
    EXPECT_EQ(readTLSPacket(buffer), 1023);
    EXPECT_EQ(readTLSPacket(buffer), 477);
    phone.write("0123456789");
    char small[5];
    EXPECT_EQ(readTLSPacket(small), 4);  // room left for the caller's zero byte

    const std::string message(3000, 'm');
    EXPECT_EQ(sendTLSData(message), 3000);
    EXPECT_EQ(phone.read_exactly(3000), message);
}

TEST_F(ControlLink, TlsReadsEndWithAZeroByte)
{
    TlsPhone phone;
    char buffer[1100];
    std::memset(buffer, 'x', sizeof buffer);
    phone.write(std::string(1023, 'a'));
    EXPECT_EQ(readTLSPacket(buffer), 1023);
    EXPECT_EQ(buffer[1022], 'a');
    EXPECT_EQ(buffer[1023], '\0');

    phone.write(std::string(1500, 'b'));
    EXPECT_EQ(readTLSPacket(buffer), 1023);
    EXPECT_EQ(readTLSPacket(buffer), 477);
    EXPECT_EQ(buffer[477], '\0');

    EXPECT_EQ(sendTLSData(std::string_view("<x/>\n")), 5);
    EXPECT_EQ(phone.read_exactly(5), "<x/>\n");
}

TEST_F(ControlLink, NoTransportMeansNoIo)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"mode 0", [] { g_conn_mode = CONN_MODE_NONE; }},
        {"mode 3", [] { g_conn_mode = 3; }},
        {"plain, no socket", [] { g_conn_mode = CONN_MODE_PLAIN_TCP; g_server_socket = INVALID_SOCKET; }},
        {"tls, no tls object", [] { g_conn_mode = CONN_MODE_TLS; }},
    };
    for (const Case& c : cases) {
        PlainPhone phone;  // a live socket that must stay untouched
        const SOCKET ours = g_server_socket.load();
        c.arrange();
        char buffer[64];
        EXPECT_EQ(readTLSPacket(buffer), -1) << c.what;
        EXPECT_EQ(sendTLSData(std::string_view("data")), -1) << c.what;
        EXPECT_TRUE(nothing_waiting(phone.fd())) << c.what;
        g_server_socket = ours;
        close_control_link();
    }

    TlsPhone phone;
    cleanupTLS();
    cleanupTLS();  // harmless when repeated
    char buffer[64];
    EXPECT_EQ(sendTLSData(std::string_view("data")), -1);
    EXPECT_EQ(readTLSPacket(buffer), -1);
    EXPECT_TRUE(nothing_waiting(phone.fd()));
}

TEST_F(ControlLink, CloseTwiceClosesOnce)
{
    PlainPhone phone;
    const SOCKET s = g_server_socket.load();
    EXPECT_EQ(close_control_link(), 0);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(is_open(s));
    char c;
    EXPECT_EQ(recv(phone.fd(), &c, 1, 0), 0);
    EXPECT_EQ(close_control_link(), 0);
}

TEST_F(ControlLink, CloseWakesABlockedReader)
{
    for (bool tls : {false, true}) {
        std::unique_ptr<PlainPhone> plain;
        std::unique_ptr<TlsPhone> secure;
        if (tls)
            secure = std::make_unique<TlsPhone>();
        else
            plain = std::make_unique<PlainPhone>();
        std::atomic<pid_t> tid{0};
        int result = 1;
        std::thread reader([&] {
            tid = this_tid();
            char buffer[1024];
            result = readTLSPacket(buffer);
        });
        while (tid.load() == 0)
            std::this_thread::yield();
        wait_until_sleeping(tid.load());
        EXPECT_EQ(close_control_link(), 0);
        reader.join();
        EXPECT_LE(result, 0) << (tls ? "tls" : "plain");
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
        cleanupTLS();
    }
}

// A writer stuck on a full socket holds the link lock; closing must not wait behind it.
TEST_F(ControlLink, CloseEndsABlockedWriter)
{
    PlainPhone phone;  // never reads
    const int small = 4096;
    setsockopt(g_server_socket.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<pid_t> tid{0};
    int result = 0;
    std::thread writer([&] {
        tid = this_tid();
        const std::string chunk(65536, 'w');
        while ((result = sendTLSData(chunk)) > 0) {
        }
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    wait_until_sleeping(tid.load());
    EXPECT_EQ(close_control_link(), 0);
    writer.join();
    EXPECT_EQ(result, -1);
}

// A discovery socket (datagram) answers the shutdown with ENOTCONN, which still ends the wait.
TEST_F(ControlLink, CloseEndsADatagramWait)
{
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    g_server_socket = udp;
    std::atomic<pid_t> tid{0};
    ssize_t result = 1;
    std::thread waiter([&] {
        tid = this_tid();
        LinkSocketUse use;
        char buffer[64];
        result = recvfrom(use.fd(), buffer, sizeof buffer, 0, nullptr, nullptr);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    wait_until_sleeping(tid.load());
    EXPECT_EQ(close_control_link(), 0);
    waiter.join();
    EXPECT_LE(result, 0);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(is_open(udp));
}

TEST_F(ControlLink, FailedShutdownLeavesTheSocketOpen)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    g_server_socket = p[0];
    EXPECT_EQ(close_control_link(), SOCKET_ERROR);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(shutdown_control_link(), SOCKET_ERROR);
    EXPECT_EQ(g_server_socket.load(), p[0]);
    EXPECT_TRUE(is_open(p[0]));
    g_server_socket = INVALID_SOCKET;
    close(p[0]);
    close(p[1]);
}

TEST_F(ControlLink, ShutdownWithoutCloseEndsTheReadButKeepsTheSocket)
{
    PlainPhone phone;
    const SOCKET s = g_server_socket.load();
    EXPECT_EQ(shutdown_control_link(), 0);
    char buffer[64];
    EXPECT_EQ(readTLSPacket(buffer), 0);
    EXPECT_EQ(g_server_socket.load(), s);
    EXPECT_TRUE(is_open(s));
}

// The TLS objects outlive a closed socket until cleanupTLS; they must not reach a new socket
// that got the same number.
TEST_F(ControlLink, TlsObjectNeverUsesAReusedSocketNumber)
{
    TlsPhone old_phone;
    const SOCKET old_fd = g_server_socket.load();
    ASSERT_EQ(close_control_link(), 0);
    ASSERT_NE(g_ssl, nullptr);

    // A new link whose socket has exactly the number just closed.
    PlainPhone new_phone;
    const SOCKET fresh = g_server_socket.load();
    if (fresh != old_fd) {
        ASSERT_EQ(dup2(fresh, old_fd), old_fd);
        close(fresh);
    }
    g_server_socket = old_fd;
    g_conn_mode = CONN_MODE_TLS;
    char buffer[64];
    EXPECT_EQ(sendTLSData(std::string_view("secret")), -1);
    EXPECT_EQ(readTLSPacket(buffer), -1);
    EXPECT_TRUE(nothing_waiting(new_phone.fd()));
}

// A phone that vanishes makes the write fail; it must not kill the process with SIGPIPE.
TEST_F(ControlLink, TlsWriteToAVanishedPhoneFailsQuietly)
{
    TlsPhone phone;
    phone.hang_up();
    int result = 0;
    for (int i = 0; i < 100 && result != -1; ++i)
        result = sendTLSData(std::string(1000, 'z'));
    EXPECT_EQ(result, -1);
}

// A read that fails is an error when the phone ended the link, and the link's expected end (an
// information line) once this side has shut it down (an exit, an unpair).
TEST_F(ControlLink, TlsReadErrorsAreLogged)
{
    struct Case {
        const char* what;
        bool phone_ends;
        const char* line;
    };
    const Case cases[] = {
        {"the phone hangs up", true, "ERR: (     read_tls:"},
        {"this side shuts the link down", false, "Kalvex Virtual USB: TLS: read failed, nLen "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(DUVO_DBG_FULL);
        TlsPhone phone;
        if (c.phone_ends)
            phone.hang_up();
        else
            ASSERT_EQ(shutdown_control_link(), 0);
        char buffer[1024];
        EXPECT_LE(readTLSPacket(buffer), 0);
        EXPECT_NE(log.text().find("TLS: read failed, nLen "), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("ERR: ") != std::string::npos, c.phone_ends) << log.text();
        close_control_link();
        cleanupTLS();
        EXPECT_NE(log.text().find("TLS: cleanupTLS "), std::string::npos);
    }
}

}  // namespace
