#include "media/media_qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "link/association.h"
#include "media_test_support.h"
#include "support/log_capture.h"

namespace {

int tos_of(int fd)
{
    int tos = -1;
    socklen_t len = sizeof tos;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    return tos;
}

class MediaQos : public testing::Test {
protected:
    void SetUp() override { g_media_link.socket = socket_.fd(); }
    void TearDown() override
    {
        media_qos_release();
        g_media_link.socket = INVALID_SOCKET;
    }
    media_test::UdpSocket socket_{"127.0.0.1"};
};

TEST_F(MediaQos, VoiceMarkingIsReplacedAndReleased)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    EXPECT_EQ(setPlaybackQoS(4), 1);  // a DSCP answer of 46 maps to voice
    EXPECT_EQ(tos_of(socket_.fd()), 56 << 2);
    EXPECT_EQ(log.count("Set to traffic type 4"), 1u);

    EXPECT_EQ(setPlaybackQoS(1), 1);  // the debug shell marks again: the new marking replaces the old
    EXPECT_EQ(tos_of(socket_.fd()), 8 << 2);

    media_qos_release();  // before the session closes the socket
    EXPECT_EQ(tos_of(socket_.fd()), 0);
}

TEST_F(MediaQos, FailuresReturnMinusOneAndLeaveTheSocketUnmarked)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_EQ(setPlaybackQoS(3), 1);
    EXPECT_EQ(setPlaybackQoS(9), -1);
    EXPECT_EQ(tos_of(socket_.fd()), 0);
    EXPECT_EQ(log.count("QOSAddSocketToFlow failed. Error: 87"), 1u);

    g_media_link.socket = INVALID_SOCKET;
    EXPECT_EQ(setPlaybackQoS(4), -1);
    EXPECT_EQ(log.count("QOSCreateHandle failed. Error: 6"), 1u);
}

}  // namespace
