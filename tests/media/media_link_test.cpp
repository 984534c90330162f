#include "media/media_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "support/log_capture.h"
#include "support/other_user_socket.h"

namespace {

using test_support::OtherUsersSocket;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class BindMediaSocket : public testing::Test {
protected:
    void SetUp() override
    {
        media_link_reset();
        g_media_link.pc_ip = kLoopback;
    }
    void TearDown() override
    {
        close_media_socket();
        media_link_reset();
    }
    // A fresh media socket that wants `port`.
    static void want(uint16_t port)
    {
        close_media_socket();
        g_media_link.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        g_media_link.port = port;
    }
};

// Another user's socket on the media port, in each way it could ask to have it.
struct Holder {
    const char* name;
    uint32_t ip;  // network order
    OtherUsersSocket::Options options;
};
const Holder kHolders[] = {
    {"on the PC's address", kLoopback, {}},
    {"on every address", htonl(INADDR_ANY), {}},
    {"asking to share the address", kLoopback, {.reuse_addr = true}},
    {"asking to share the port", kLoopback, {.reuse_port = true}},
    {"asking for both", htonl(INADDR_ANY), {.reuse_addr = true, .reuse_port = true}},
};

// However another user holds the phone's port, the media never shares it: it takes a port of its
// own, says which port it could not have, and the holder hears nothing of what comes to the media.
TEST_F(BindMediaSocket, AnotherUsersPortIsNeverShared)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's socket needs root";
    for (const Holder& h : kHolders) {
        SCOPED_TRACE(h.name);
        test_support::LogCapture log(DUVO_DBG_INFO);
        const uint16_t wanted = media_test::free_udp_port();
        OtherUsersSocket holder(h.ip, wanted, h.options);
        ASSERT_EQ(holder.bind_error(), 0);
        want(wanted);
        const uint16_t port = bind_media_socket();
        ASSERT_NE(port, 0);
        EXPECT_NE(port, wanted);
        EXPECT_EQ(g_media_link.local_port.load(), port);
        EXPECT_TRUE(g_media_link.bound.load());
        EXPECT_EQ(log.count("Media port " + std::to_string(wanted) + " on 127.0.0.1 cannot be bound (Address already in use)"
                            ": the media takes port " + std::to_string(port) + " instead"),
                  1u)
            << log.text();

        // The phone, told the port bound, sends there; nothing reaches the other user.
        media_test::UdpSocket phone("127.0.0.2");
        const std::vector<uint8_t> datagram(172, 0x55);
        ASSERT_TRUE(phone.send_to(datagram, media_test::UdpSocket::address("127.0.0.1", port)));
        std::vector<uint8_t> got(2048);
        EXPECT_EQ(recv(g_media_link.socket.load(), got.data(), got.size(), 0), static_cast<ssize_t>(datagram.size()));
        EXPECT_EQ(holder.received(), 0);
    }
}

// Once the media has its port, no other user's socket can bind it, whatever it asks for.
TEST_F(BindMediaSocket, TheBoundPortCannotBeTakenLater)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's socket needs root";
    test_support::LogCapture log(DUVO_DBG_INFO);
    const uint16_t wanted = media_test::free_udp_port();
    want(wanted);
    const uint16_t port = bind_media_socket();
    EXPECT_EQ(port, wanted);  // the phone's port where it is free
    EXPECT_EQ(log.count("cannot be bound"), 0u);
    for (const Holder& h : kHolders) {
        SCOPED_TRACE(h.name);
        OtherUsersSocket latecomer(h.ip, port, h.options);
        EXPECT_EQ(latecomer.bind_error(), EADDRINUSE);
    }
}

TEST_F(BindMediaSocket, NoPortAtAllIsAFailure)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    g_media_link.pc_ip = inet_addr("192.0.2.1");  // not this machine's
    want(media_test::free_udp_port());
    errno = 0;
    EXPECT_EQ(bind_media_socket(), 0);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_FALSE(g_media_link.bound.load());
    EXPECT_EQ(g_media_link.local_port.load(), 0);
}

}  // namespace
