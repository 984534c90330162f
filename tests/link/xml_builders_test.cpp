#include "link/xml_builders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/link_state.h"
#include "link_test_support.h"
#include "media/media_link.h"
#include "support/machine_config.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using link_test::PlainPhone;
using link_test::TlsPhone;

// The envelope, written out as the phone expects it (two blanks after "request").
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kRequestStart = "<request  protocolVersion=\"1\" requestId=\"2\">\n";
const std::string kRequestEnd = "</request>\n";
const std::string kResponseStart = "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n";
const std::string kResponseEnd = "</response>\n";

std::string request(const std::string& body) { return kDecl + kRequestStart + body + kRequestEnd; }

const std::string kKey = "WVNBrJTVa3DK2wZbGCD9qvk2EKfBMpWQ3y5QJ3Tw";  // 40 Base64 characters
const std::string kCode = "10C20G0A";

struct Golden {
    int32_t code;
    request_arg arg;
    std::string body;
};

// Session values for the golden table: locked = 0, PC address 192.168.1.77, media port 41234,
// Paircode kCode.
const std::vector<Golden>& golden()
{
    static const std::vector<Golden> table = {
        {REQ_GRUU_REQUEST, {}, "<GruuRequest></GruuRequest>\n"},
        {REQ_DESKPHONE_SIGNOUT, {}, "<DeskphoneSignout>\n</DeskphoneSignout>\n"},
        {REQ_VERSION, {}, "<Version></Version>\n"},
        {REQ_MEDIA_PORT, {}, "<MediaPort></MediaPort>\n"},
        {REQ_NOTIFY_ENUMERATING_COMPLETED, {}, "<Notify>Enumerating Completed</Notify>\n"},
        {REQ_NOTIFY_PAIRED, {}, "<Notify>Paired</Notify>\n"},
        {REQ_PB_START, {}, "<PBstart></PBstart>\n"},
        {REQ_PB_STOP, {}, "<PBstop></PBstop>\n"},
        {REQ_MIC_START, {}, "<MICstart></MICstart>\n"},
        {REQ_MIC_STOP, {}, "<MICstop></MICstop>\n"},
        {REQ_LC_INCOMING_CALL, {}, "<LCIncomingCall></LCIncomingCall>\n"},
        {REQ_LC_OUTGOING_CALL, {}, "<LCOutgoingCall></LCOutgoingCall>\n"},
        {REQ_LC_IN_CALL, {}, "<LCInCall></LCInCall>\n"},
        {REQ_LC_MUTE, {}, "<LCMute></LCMute>\n"},
        {REQ_LC_UNMUTE, {}, "<LCUnmute></LCUnmute>\n"},
        {REQ_LC_HOLD_CALL, {}, "<LCHoldCall></LCHoldCall>\n"},
        {REQ_LC_RESUME_CALL, {}, "<LCResumeCall></LCResumeCall>\n"},
        {REQ_LC_END_CALL, {}, "<LCEndCall></LCEndCall>\n"},
        {REQ_LOCAL_USER_NAME, "Jo", "<LocalUserName>Jo</LocalUserName>\n"},
        {REQ_CALL_STATUS, "1", "<CallStatus>1</CallStatus>\n"},
        {REQ_OTHER_PARTY_NAME, "Ann", "<OtherPartyName>Ann</OtherPartyName>\n"},
        {REQ_OTHER_PARTY_NUMBER, "5551234", "<OtherPartyNumber>5551234</OtherPartyNumber>\n"},
        {REQ_LMB_VERSION, {}, "<LMBVersion>1.0.1.0003</LMBVersion>\n"},
        {REQ_CLIENT_IP_ADDRESS, {}, "<ClientIPAddress>192.168.1.77</ClientIPAddress>\n"},
        {REQ_PC_APP_SRTP_KEY, std::string_view(kKey), "<PcAppSrtpKey>" + kKey + "</PcAppSrtpKey>\n"},
        {REQ_WEB_SERVER_CONFIG, {}, "<WebServerConfig></WebServerConfig>\n"},
        {REQ_MRQ_DISPLAY_NAME, {}, "<MRQDisplayName></MRQDisplayName>\n"},
        {REQ_PC_LOCK_STATUS, {}, "<PCLockStatus>false</PCLockStatus>\n"},
        {REQ_PASSCODE, {}, "<Passcode version=\"1.0\" value=\"" + kCode + "\">\n</Passcode>\n"},
        {REQ_PASSCODE_ACK, {}, "<PasscodeAck></PasscodeAck>\n"},
        {REQ_QOS_DSCP_VALUE, {}, "<QoSDSCPValue></QoSDSCPValue>\n"},
        {REQ_MODE_REQUEST, {}, "<ModeRequest></ModeRequest>\n"},
        {REQ_HID_SET_REPORT, hid_set_report_arg{3, 1}, "<HidSetReport id=\"3\" value=\"1\">\n</HidSetReport>\n"},
        {REQ_SPEAKER_VOLUME_SET, "50", "<SpeakerVolumeSetReq vol=\"50\">\n</SpeakerVolumeSetReq>\n"},
        {REQ_SPEAKER_MUTE_SET, "1", "<SpeakerMuteSetReq mute=\"1\">\n</SpeakerMuteSetReq>\n"},
        {REQ_MIC_VOLUME_SET, "99", "<MicVolumeSetReq vol=\"99\">\n</MicVolumeSetReq>\n"},
        {REQ_MIC_MUTE_SET, "0", "<MicMuteSetReq mute=\"0\">\n</MicMuteSetReq>\n"},
        {REQ_MIC_SRTP_RESET, mic_srtp_reset_arg{"0x3", "7"}, "<MicSrtpResetReq errCode=\"0x3\" count=\"7\">\n</MicSrtpResetReq>\n"},
        {REQ_CLIENT_MEDIA_PORT, {}, "<ClientMediaPort>41234</ClientMediaPort>\n"},
    };
    return table;
}

class XmlBuilders : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_media_link.pc_ip = inet_addr("192.168.1.77");
        g_media_link.local_port = 41234;
        std::memcpy(pairing_choices().code, kCode.c_str(), kCode.size() + 1);
    }
    // Proves that nothing was written since the last read: the next bytes are a fresh request.
    static void expect_nothing_sent_before_next(PlainPhone& phone)
    {
        const std::string next = request("<ModeRequest></ModeRequest>\n");
        ASSERT_EQ(prepare_and_send_request(REQ_MODE_REQUEST), static_cast<int32_t>(next.size()));
        EXPECT_EQ(phone.read_exactly(next.size()), next);
    }
    LinkStateGuard guard_;
};

TEST_F(XmlBuilders, EnvelopesAre112And124Bytes)
{
    EXPECT_EQ(kDecl.size() + kRequestStart.size() + kRequestEnd.size(), 112u);
    EXPECT_EQ(kDecl.size() + kResponseStart.size() + kResponseEnd.size(), 124u);
}

TEST_F(XmlBuilders, GoldenBytesOfEveryRequestAndTheResponse)
{
    LogCapture log(DUVO_DBG_INFO);
    PlainPhone phone;
    ASSERT_EQ(golden().size(), 39u);
    for (const Golden& g : golden()) {
        const std::string expected = request(g.body);
        EXPECT_EQ(prepare_and_send_request(g.code, g.arg), static_cast<int32_t>(expected.size())) << g.code;
        EXPECT_EQ(phone.read_exactly(expected.size()), expected) << g.code;
    }
    const std::string response = kDecl + kResponseStart + "<SignIn>Enumerating</SignIn>\n" + kResponseEnd;
    EXPECT_EQ(prepare_and_send_response(RSP_SIGNIN_ENUMERATING), static_cast<int32_t>(response.size()));
    EXPECT_EQ(phone.read_exactly(response.size()), response);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
}

TEST_F(XmlBuilders, ValuesTakenAtEachCall)
{
    PlainPhone phone;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int32_t code;
        request_arg arg;
        std::string body;
    };
    const Case cases[] = {
        {"locked", [] { g_session_locked = 1; }, REQ_PC_LOCK_STATUS, {}, "<PCLockStatus>true</PCLockStatus>\n"},
        {"unlocked", [] { g_session_locked = 0; }, REQ_PC_LOCK_STATUS, {}, "<PCLockStatus>false</PCLockStatus>\n"},
        {"no code", [] { pairing_choices().code[0] = '\0'; }, REQ_PASSCODE, {}, "<Passcode version=\"1.0\" value=\"\">\n</Passcode>\n"},
        {"signed bytes", [] {}, REQ_HID_SET_REPORT, hid_set_report_arg{0x05, 0xFF}, "<HidSetReport id=\"5\" value=\"-1\">\n</HidSetReport>\n"},
        {"byte limits", [] {}, REQ_HID_SET_REPORT, hid_set_report_arg{0x80, 0x7F}, "<HidSetReport id=\"-128\" value=\"127\">\n</HidSetReport>\n"},
        {"escaped text", [] {}, REQ_LOCAL_USER_NAME, "<a&b\"'>", "<LocalUserName>&lt;a&amp;b&quot;&apos;&gt;</LocalUserName>\n"},
        {"empty text", [] {}, REQ_CALL_STATUS, "", "<CallStatus></CallStatus>\n"},
    };
    for (const Case& c : cases) {
        c.prepare();
        const std::string expected = request(c.body);
        EXPECT_EQ(prepare_and_send_request(c.code, c.arg), static_cast<int32_t>(expected.size())) << c.what;
        EXPECT_EQ(phone.read_exactly(expected.size()), expected) << c.what;
    }
}

TEST_F(XmlBuilders, AudioRerouteModeKnowsOnlyItsCodes)
{
    PlainPhone phone;
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    const std::set<int32_t> known = {1, 2, 5, 6, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
    for (const Golden& g : golden()) {
        LogCapture log(DUVO_DBG_INFO);
        if (known.count(g.code)) {
            const std::string expected = request(g.body);
            EXPECT_EQ(prepare_and_send_request(g.code, g.arg), static_cast<int32_t>(expected.size())) << g.code;
            EXPECT_EQ(phone.read_exactly(expected.size()), expected) << g.code;
            EXPECT_EQ(log.text(), "");
        } else {
            // Left out on purpose in this mode: an information line, no error.
            EXPECT_EQ(prepare_and_send_request(g.code, g.arg), -1) << g.code;
            EXPECT_EQ(log.text().find("ERR: "), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("Kalvex Virtual USB: unKnown request"), std::string::npos) << g.code;
            expect_nothing_sent_before_next(phone);
        }
    }
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
}

TEST_F(XmlBuilders, RefusedCallsWriteNothingAndKeepTheLink)
{
    PlainPhone phone;
    struct Case {
        const char* what;
        uint32_t playback_mode;
        std::function<int32_t()> call;
        const char* logged;
    };
    const std::string longest(1023 - request("<LocalUserName></LocalUserName>\n").size(), 'x');
    const Case cases[] = {
        {"code 0", 1, [] { return prepare_and_send_request(0); }, "unKnown request"},
        {"code 39", 1, [] { return prepare_and_send_request(39); }, "unKnown request"},
        {"code 0 rerouted", 0, [] { return prepare_and_send_request(0); }, "unKnown request"},
        {"code 39 rerouted", 0, [] { return prepare_and_send_request(39); }, "unKnown request"},
        {"negative code", 1, [] { return prepare_and_send_request(-1); }, "unKnown request"},
        {"response 0", 1, [] { return prepare_and_send_response(0); }, "Unknown response code"},
        {"response 4", 1, [] { return prepare_and_send_response(4); }, "Unknown response code"},
        {"key missing", 1, [] { return prepare_and_send_request(REQ_PC_APP_SRTP_KEY); }, "needs an argument"},
        {"text for hid", 1, [] { return prepare_and_send_request(REQ_HID_SET_REPORT, "3"); }, "needs an argument"},
        {"hid for text", 1, [] { return prepare_and_send_request(REQ_MIC_VOLUME_SET, hid_set_report_arg{1, 2}); }, "needs an argument"},
        {"text for record", 1, [] { return prepare_and_send_request(REQ_MIC_SRTP_RESET, "0x1"); }, "needs an argument"},
        {"line feed in text", 1, [] { return prepare_and_send_request(REQ_CALL_STATUS, "1\n</request>"); }, "needs an argument"},
        {"one past the buffer", 1, [&] { return prepare_and_send_request(REQ_LOCAL_USER_NAME, longest + "x"); }, "does not fit"},
        {"escaping past the buffer", 1, [&] { return prepare_and_send_request(REQ_LOCAL_USER_NAME, std::string(300, '&')); }, "does not fit"},
    };
    for (const Case& c : cases) {
        LogCapture log(DUVO_DBG_INFO);
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback_mode; });
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << ": " << log.text();
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        expect_nothing_sent_before_next(phone);
    }
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);

    // The longest text that fits makes a message of exactly 1023 characters.
    EXPECT_EQ(prepare_and_send_request(REQ_LOCAL_USER_NAME, longest), 1023);
    EXPECT_EQ(phone.read_exactly(1023), request("<LocalUserName>" + longest + "</LocalUserName>\n"));
}

TEST_F(XmlBuilders, GruuIsZeroedEvenWhenTheWriteFails)
{
    std::memset(g_link_state.gruu, 'g', sizeof g_link_state.gruu);
    g_conn_mode = CONN_MODE_PLAIN_TCP;  // but no socket
    EXPECT_EQ(prepare_and_send_request(REQ_GRUU_REQUEST), -1);
    EXPECT_EQ(std::count(g_link_state.gruu, g_link_state.gruu + sizeof g_link_state.gruu, '\0'), static_cast<long>(sizeof g_link_state.gruu));
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
}

TEST_F(XmlBuilders, FailedPlainWriteClosesTheLink)
{
    LogCapture log(DUVO_DBG_INFO);
    PlainPhone phone;
    ASSERT_EQ(shutdown(g_server_socket.load(), SHUT_WR), 0);  // our sends now fail with EPIPE
    EXPECT_EQ(prepare_and_send_request(REQ_PB_START), -1);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_NE(log.text().find("Socket send failed"), std::string::npos);
    // The phone sees the connection end, and nothing of the message.
    char c;
    EXPECT_EQ(recv(phone.fd(), &c, 1, 0), 0);
}

TEST_F(XmlBuilders, FailedPlainWriteWhoseShutdownFailsLeavesTheSocket)
{
    LogCapture log(DUVO_DBG_INFO);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    g_conn_mode = CONN_MODE_PLAIN_TCP;
    g_server_socket = p[1];  // not a socket: send and shutdown both fail
    EXPECT_EQ(prepare_and_send_response(RSP_SIGNIN_ENUMERATING), -1);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(g_server_socket.load(), p[1]);
    EXPECT_NE(fcntl(p[1], F_GETFD), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Socket send failed"), std::string::npos) << text;
    EXPECT_NE(text.find("prepare_and_send_response:"), std::string::npos) << text;
    EXPECT_NE(text.find(" Error " + std::to_string(ENOTSOCK)), std::string::npos) << text;
    g_server_socket = INVALID_SOCKET;
    close(p[0]);
    close(p[1]);
}

TEST_F(XmlBuilders, TlsWriteAndFailedTlsWrite)
{
    LogCapture log(DUVO_DBG_INFO);
    TlsPhone phone;
    const std::string expected = request("<MICstart></MICstart>\n");
    EXPECT_EQ(prepare_and_send_request(REQ_MIC_START), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(phone.read_exactly(expected.size()), expected);

    const SOCKET s = g_server_socket.load();
    ASSERT_EQ(shutdown(s, SHUT_WR), 0);
    EXPECT_EQ(prepare_and_send_request(REQ_MIC_STOP), -1);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(g_ssl, nullptr);
    EXPECT_EQ(g_ssl_ctx, nullptr);
    EXPECT_EQ(g_server_socket.load(), s);  // closed later by the session's teardown
    EXPECT_NE(fcntl(s, F_GETFD), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("TLS: failed to send data(" + std::to_string(request("<MICstop></MICstop>\n").size()) + ") to MRQ"), std::string::npos) << text;
    EXPECT_NE(text.find("Socket send failed"), std::string::npos) << text;
}

// The session's read must not wait for the phone's next message once a write has failed.
TEST_F(XmlBuilders, FailedTlsWriteWakesTheSessionRead)
{
    TlsPhone phone;
    std::atomic<pid_t> tid{0};
    int result = 1;
    std::thread session([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        char buffer[1024];
        result = readTLSPacket(buffer);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    link_test::wait_until_sleeping(tid.load());
    ASSERT_EQ(shutdown(g_server_socket.load(), SHUT_WR), 0);
    EXPECT_EQ(prepare_and_send_request(REQ_PB_STOP), -1);
    session.join();
    EXPECT_LE(result, 0);
}

// Four threads share the link; every message must arrive whole, never interleaved with another.
TEST_F(XmlBuilders, MessagesOfConcurrentSendersNeverInterleave)
{
    constexpr int kPerThread = 150;
    const Golden* picks[] = {&golden()[6], &golden()[24], &golden()[32], &golden()[37]};  // PBstart, key, HID, reset
    std::set<std::string> allowed;
    size_t total = 0;
    for (const Golden* g : picks) {
        allowed.insert(request(g->body));
        total += request(g->body).size() * kPerThread;
    }
    for (bool tls : {false, true}) {
        std::unique_ptr<PlainPhone> plain;
        std::unique_ptr<TlsPhone> secure;
        if (tls)
            secure = std::make_unique<TlsPhone>();
        else
            plain = std::make_unique<PlainPhone>();
        std::string received;
        std::thread reader([&] { received = tls ? secure->read_exactly(total) : plain->read_exactly(total); });
        std::vector<std::thread> senders;
        for (const Golden* g : picks)
            senders.emplace_back([g] {
                for (int i = 0; i < kPerThread; ++i)
                    EXPECT_GT(prepare_and_send_request(g->code, g->arg), 0);
            });
        for (auto& t : senders)
            t.join();
        reader.join();
        ASSERT_EQ(received.size(), total) << (tls ? "tls" : "plain");
        size_t start = 0;
        int messages = 0;
        while (start < received.size()) {
            const size_t end = received.find(kRequestEnd, start);
            ASSERT_NE(end, std::string::npos);
            const std::string one = received.substr(start, end + kRequestEnd.size() - start);
            ASSERT_TRUE(allowed.count(one)) << one;
            start = end + kRequestEnd.size();
            ++messages;
        }
        EXPECT_EQ(messages, 4 * kPerThread);
        cleanupTLS();
        close_control_link();
    }
}

}  // namespace
