#include "platform/net/qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace {

int tos_of(int fd)
{
    int tos = -1;
    socklen_t len = sizeof tos;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    return tos;
}

class Udp {
public:
    Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Udp() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(QosFlow, MarksEachTrafficTypeAndRestoresTheOldMarking)
{
    struct Case {
        uint32_t type;
        int dscp;
    };
    for (const Case c : {Case{0, 0}, Case{1, 8}, Case{2, 40}, Case{3, 40}, Case{4, 56}, Case{5, 56}}) {
        SCOPED_TRACE(c.type);
        Udp s;
        const int old_tos = 0x10 | 0x01;  // a marking of the socket's own, with an ECN bit
        ASSERT_EQ(::setsockopt(s.fd(), IPPROTO_IP, IP_TOS, &old_tos, sizeof old_tos), 0);
        {
            platform::net::QosFlow flow = platform::net::open_qos_flow(s.fd(), c.type);
            ASSERT_TRUE(flow);
            EXPECT_EQ(tos_of(s.fd()), (c.dscp << 2) | 0x01);  // the ECN bits are not the flow's
        }
        EXPECT_EQ(tos_of(s.fd()), old_tos);
    }
}

TEST(QosFlow, MovedFlowRestoresOnce)
{
    Udp s;
    platform::net::QosFlow a = platform::net::open_qos_flow(s.fd(), 4);
    ASSERT_TRUE(a);
    platform::net::QosFlow b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(tos_of(s.fd()), 56 << 2);
    EXPECT_TRUE(b.close());
    EXPECT_EQ(tos_of(s.fd()), 0);
    EXPECT_TRUE(b.close());  // nothing left to restore
}

TEST(QosFlow, RefusesUnknownTypesAndNonSockets)
{
    Udp s;
    EXPECT_FALSE(platform::net::open_qos_flow(s.fd(), 6));
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidParameter);
    EXPECT_EQ(tos_of(s.fd()), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_FALSE(platform::net::open_qos_flow(pipe_fds[0], 4));
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_FALSE(platform::net::open_qos_flow(-1, 4));
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidHandle);
}

}  // namespace
