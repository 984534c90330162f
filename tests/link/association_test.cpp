#include "link/association.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/device_volumes.h"
#include "common/link_state.h"
#include "link/network_watch.h"
#include "link/tls_tcp_table.h"
#include "link_test_support.h"
#include "media/media_qos.h"
#include "platform/net/fake_network.h"
#include "platform/sync/clock.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "usbdev/descriptors.h"
#include "support/machine_config.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;

std::string answer(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n" +
           body + "</response>\n";
}

const std::string kNormal = answer("<ModeResp micMute=0 micVol=80 speakerMute=0 speakerVol=70 serial=SN42 >Normal</ModeResp>\n");
const std::string kKiosk = answer("<ModeResp>Kiosk</ModeResp>\n");
const std::string kGruu = answer("<Gruu>\nsip:room@example.org;gruu\n</Gruu>\n");
const std::string kNoGruu = answer("<Gruu>\n</Gruu>\n");
const std::string kPort = answer("<MediaPort>\n5004\n</MediaPort>\n");
const std::string kEmptyPort = answer("<MediaPort></MediaPort>\n");
const std::string kKeepalive = "\x01";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The element name of each request in a stream of whole requests.
void take_requests(std::string& stream, std::vector<std::string>& names)
{
    static const std::string kStart = "requestId=\"2\">\n<";
    static const std::string kEnd = "</request>\n";
    for (size_t end; (end = stream.find(kEnd)) != std::string::npos; stream.erase(0, end + kEnd.size())) {
        const size_t at = stream.find(kStart);
        if (at == std::string::npos || at > end) {
            names.push_back("?");
            continue;
        }
        const size_t from = at + kStart.size();
        names.push_back(stream.substr(from, stream.find_first_of(" >", from) - from));
    }
}

// A phone on loopback that accepts the PC's plain-TCP link and answers per a script: each step
// waits for one request by name (or for nothing), then writes its texts, each as a read of its
// own (the next one is written only once the PC has taken the previous one).
class ScriptedPhone {
public:
    struct Step {
        std::string on;  // request awaited first; empty: none
        std::vector<std::string> writes;
        bool hang_up = false;  // close the link after the writes
    };

    explicit ScriptedPhone(std::vector<Step> script, const char* address = "127.0.0.1") : script_(std::move(script))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof addr;
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "phone listener: " << std::strerror(errno);
        ip_ = addr.sin_addr.s_addr;
        port_ = addr.sin_port;
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPhone() { join(); }

    uint32_t ip() const { return ip_; }
    uint16_t port() const { return port_; }

    // Ends the phone once the PC has closed its end; the requests it received, in order.
    std::vector<std::string> requests()
    {
        join();
        return names_;
    }
    // The same, as the bytes received.
    std::string received()
    {
        join();
        return received_;
    }

private:
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

    // False when the PC closed the link or went silent.
    bool await(const std::string& name)
    {
        for (;;) {
            take_requests(stream_, names_);
            for (; seen_ < names_.size(); ++seen_)
                if (names_[seen_] == name) {
                    ++seen_;
                    return true;
                }
            char buf[2048];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            stream_.append(buf, static_cast<size_t>(n));
            received_.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits until the PC has read everything written so far, so that the next write is a read of
    // its own.
    static void wait_taken()
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const SOCKET pc = g_server_socket.load();
            int queued = 0;
            if (pc == INVALID_SOCKET || ioctl(pc, FIONREAD, &queued) != 0 || queued == 0 ||
                std::chrono::steady_clock::now() > give_up)
                return;
            std::this_thread::yield();
        }
    }

    void run()
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return;
        fd_ = accept(listener_, nullptr, nullptr);
        link_test::set_receive_timeout(fd_, 10);
        for (const Step& step : script_) {
            if (!step.on.empty() && !await(step.on))
                break;
            for (const std::string& w : step.writes) {
                wait_taken();
                link_test::send_all(fd_, w);
            }
            if (step.hang_up) {
                shutdown(fd_, SHUT_RDWR);
                break;
            }
        }
        // Everything else the PC sends, until it closes the link.
        await("\n");
        take_requests(stream_, names_);
        close(fd_);
    }

    std::vector<Step> script_;
    int listener_ = -1;
    int fd_ = -1;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
    std::string stream_;
    std::string received_;
    std::vector<std::string> names_;
    size_t seen_ = 0;
    std::thread thread_;
};

// Restores every value the association reads or writes.
class AssociationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_pair_error = PAIR_ERR_NONE;
        g_pair_retry = 0;
        g_app_running = 1;
        g_media_link.port = 1234;
        link_state_reset();
        std::memcpy(saved_serial_, g_phone_serial, sizeof saved_serial_);
        std::strcpy(g_phone_serial, "Before");
        m_bMuteMic = 1;
        m_wVolMic = 1;
        m_bMuteSpeaker = 1;
        m_wVolSpeaker = 1;
        net_.set_adapters({{1, "lo", true, true, {htonl(INADDR_LOOPBACK)}, {}}});
    }
    void TearDown() override
    {
        close_media_socket();
        setConnectedInterface(nullptr);
        std::memcpy(g_phone_serial, saved_serial_, sizeof saved_serial_);
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_pair_error = PAIR_ERR_NONE;
        g_pair_retry = 0;
        g_app_running = 1;
        m_wVolSpeaker = 75;
        m_wVolMic = 99;
        m_bMuteSpeaker = 0;
        m_bMuteMic = 0;
    }

    // Runs the association against the phone over plain TCP; the link is closed afterwards.
    int32_t associate(ScriptedPhone& phone)
    {
        g_conn_mode = CONN_MODE_PLAIN_TCP;
        const int32_t r = start_assoc_client(phone.ip(), phone.port(), INVALID_SOCKET);
        close_control_link();
        return r;
    }

    LinkStateGuard link_;
    LogCapture log_{DUVO_DBG_DBG};
    platform::net::FakeNetwork net_;
    char saved_serial_[sizeof g_phone_serial] = {};
};

using Strings = std::vector<std::string>;
const Strings kNotifications = {"LMBVersion", "ClientIPAddress", "ClientMediaPort", "PCLockStatus"};

Strings operator+(Strings a, const Strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct OrderCase {
    const char* name;
    uint32_t pair_mode;
    uint32_t playback;
    std::vector<ScriptedPhone::Step> script;
    int32_t result;
    Strings requests;
    uint16_t media_port;
    uint32_t pair_error;
};

// The exchange's orders, as the phone sees them, and how each ends.
TEST_F(AssociationTest, AnswerOrders)
{
    const std::string pass_ok = answer("<Passcode>\nSuccess</Passcode>\n");
    const std::string pass_bad = answer("<Passcode>Failed</Passcode>\n");
    const Strings exchange = {"ModeRequest", "GruuRequest", "MediaPort"};
    const std::vector<OrderCase> cases = {
        {"automatic mode: no pair code, mode request first",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"manual mode, code accepted (the line feed after the tag skipped)",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {pass_ok}}, {"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kPort}}},
         1, Strings{"Passcode", "PasscodeAck"} + exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"manual mode, code rejected: still acknowledged",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {pass_bad}}},
         -2, {"Passcode", "PasscodeAck"}, 1234, PAIR_ERR_INVALID_CODE},
        {"manual mode, \"success\" is not \"Success\"",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {answer("<Passcode>success</Passcode>\n")}}},
         -2, {"Passcode", "PasscodeAck"}, 1234, PAIR_ERR_INVALID_CODE},
        {"manual mode, answer without a verdict confirms nothing",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {kNormal}}},
         -2, {"Passcode"}, 1234, PAIR_ERR_NONE},
        {"manual mode, verdict without its end tag confirms nothing",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {answer("<Passcode>Success\n")}}},
         -2, {"Passcode"}, 1234, PAIR_ERR_NONE},
        {"manual mode, a keepalive byte before the verdict",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {kKeepalive, pass_ok}}, {"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kPort}}},
         1, Strings{"Passcode", "PasscodeAck"} + exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"mode other than Normal: the media port is asked for at once",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kKiosk}}, {"MediaPort", {kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"keepalive bytes between the answers are ignored",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kKeepalive, kNormal, kKeepalive, kGruu}}, {"MediaPort", {kKeepalive, kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"no GRUU yet in the default mode: the loop waits for one",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal, kNoGruu, kGruu}}, {"MediaPort", {kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"re-route mode: an empty GRUU ends the loop, no media port",
         PAIR_MODE_AUTO, 0,
         {{"GruuRequest", {kNormal, kNoGruu}}},
         1, {"ModeRequest", "GruuRequest", "PCLockStatus"}, 1234, PAIR_ERR_NONE},
        {"re-route mode: a mode other than Normal is enough",
         PAIR_MODE_AUTO, 0,
         {{"GruuRequest", {kKiosk}}},
         1, {"ModeRequest", "GruuRequest", "PCLockStatus"}, 1234, PAIR_ERR_NONE},
        {"empty media-port answer: associated at once, no notifications",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kEmptyPort}}},
         1, exchange, 1234, PAIR_ERR_NONE},
        {"mode response and GRUU in one read: both are taken",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal + kGruu}}, {"MediaPort", {kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"mode response without \">\" is skipped, the loop waits",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {answer("<ModeResp Normal</ModeResp>\n"), kNormal, kGruu}}, {"MediaPort", {kPort}}},
         1, exchange + kNotifications, 5004, PAIR_ERR_NONE},
        {"port text without its end line is no port: asked again",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {answer("<MediaPort>5004</MediaPort>")}}, {"MediaPort", {kPort}}},
         1, exchange + Strings{"MediaPort"} + kNotifications, 5004, PAIR_ERR_NONE},
        {"a phone that never gives a usable port: four requests, then failure",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal, kGruu}},
          {"MediaPort", {answer("<MediaPort>\n0\n</MediaPort>\n")}},
          {"MediaPort", {answer("<MediaPort>\n70000\n</MediaPort>\n")}},
          {"MediaPort", {answer("<MediaPort>\nport\n</MediaPort>\n")}},
          {"MediaPort", {answer("<MediaPort>\n123456789012345678901\n</MediaPort>\n")}}},
         -2, exchange + Strings{"MediaPort", "MediaPort", "MediaPort"}, 1234, PAIR_ERR_NONE},
        {"none of the three answers: failure",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {answer("<Status>Paired</Status>\n")}}},
         -2, {"ModeRequest", "GruuRequest"}, 1234, PAIR_ERR_NONE},
        {"the phone closes the link during the loop",
         PAIR_MODE_AUTO, 1,
         {{"GruuRequest", {kNormal}, true}},
         -2, {"ModeRequest", "GruuRequest"}, 1234, PAIR_ERR_NONE},
        {"the phone closes the link instead of a verdict",
         PAIR_MODE_MANUAL, 1,
         {{"Passcode", {}, true}},
         -2, {"Passcode"}, 1234, PAIR_ERR_NONE},
    };
    std::strcpy(pairing_choices().code, "10C20G0A");
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        pairing_choices().mode = c.pair_mode;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback; });
        g_media_link.port = 1234;
        g_pair_error = PAIR_ERR_NONE;
        ScriptedPhone phone(c.script);
        EXPECT_EQ(associate(phone), c.result);
        EXPECT_EQ(phone.requests(), c.requests);
        EXPECT_EQ(g_media_link.port.load(), c.media_port);
        EXPECT_EQ(g_pair_error.load(), c.pair_error);
        EXPECT_EQ(g_media_link.socket.load() != INVALID_SOCKET, c.playback == 1);
        // Bound whenever associated in the default mode, the phone's port where it gave one.
        EXPECT_EQ(g_media_link.bound.load(), c.playback == 1 && c.result == 1);
        close_media_socket();
    }
    // The pair code went to the phone, never to the log.
    EXPECT_EQ(log_.text().find("10C20G0A"), std::string::npos);
}

TEST_F(AssociationTest, LearnsPcAddressAdapterGruuAndLogsTheExchange)
{
    net_.set_adapters({
        {2, "eth0", true, true, {inet_addr("10.0.0.5")}, {}},
        {3, "eth1", true, true, {inet_addr("10.0.0.6"), htonl(INADDR_LOOPBACK)}, {}},  // second address only
        {1, "lo", true, true, {htonl(INADDR_LOOPBACK)}, {}},
        {4, "lo-too", true, true, {htonl(INADDR_LOOPBACK)}, {}},  // after the first match: not looked at
    });
    pairing_choices().mode = PAIR_MODE_KIOSK;
    ScriptedPhone phone({{"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kPort}}});
    EXPECT_EQ(associate(phone), 1);
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_AUTO);  // kiosk at entry, "Normal" from the phone
    EXPECT_EQ(g_media_link.pc_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(g_media_link.pc_sockaddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(connected_interface(), "lo");
    EXPECT_STREQ(g_link_state.gruu, "sip:room@example.org;gruu");
    EXPECT_EQ(g_link_state.gruu_valid.load(), 1u);

    const std::string log = log_.text();
    for (const char* line : {"Started the TCP Connection....", "setsockopt is success", "Connected socket's local IP : 127.0.0.1",
                             "Adapter ID : lo", "Seeking Mode from IPP", "Seeking gruu from IPP", "Pair mode is \"Normal\"",
                             "Received Gruu::sip:room@example.org;gruu", "start_assoc_client: ", "GRUU_SEND_STATUS NOT_SENT",
                             "Seeking Media Port from IPP", "Received Media Port from IPP is 5004", "Notifying LMB Version 1.0.1.0003",
                             "Notifying PC IP Address 127.0.0.1", "Notifying PC Lock status 0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The media socket is bound before the phone hears of a port, and the phone hears the port bound:
// its own where that is free, another where a socket holds it.
TEST_F(AssociationTest, TellsThePhoneThePortBound)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the phone's port held" : "the phone's port free");
        const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof local;
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&local), &len), 0);
        const uint16_t wanted = ntohs(local.sin_port);
        if (!held)
            close(holder);
        const size_t lines_before = count(log_.text(), "Media port " + std::to_string(wanted) + " on 127.0.0.1 cannot be bound");

        ScriptedPhone phone({{"GruuRequest", {kNormal, kGruu}},
                             {"MediaPort", {answer("<MediaPort>\n" + std::to_string(wanted) + "\n</MediaPort>\n")}}});
        EXPECT_EQ(associate(phone), 1);
        const uint16_t bound = g_media_link.local_port.load();
        ASSERT_EQ(getsockname(g_media_link.socket.load(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(ntohs(local.sin_port), bound);
        EXPECT_EQ(bound == wanted, !held);
        EXPECT_EQ(g_media_link.port.load(), wanted);  // the phone's own, where the speaker goes
        EXPECT_EQ(phone.requests(), (Strings{"ModeRequest", "GruuRequest", "MediaPort"} + kNotifications));
        EXPECT_NE(phone.received().find("<ClientMediaPort>" + std::to_string(bound) + "</ClientMediaPort>\n"),
                  std::string::npos);
        EXPECT_EQ(count(log_.text(), "Media port " + std::to_string(wanted) + " on 127.0.0.1 cannot be bound") - lines_before,
                  held ? 1u : 0u);
        close_media_socket();
        if (held)
            close(holder);
    }
}

// The association's GRUU: the rest of the received text's line after the tag (one line feed after
// the tag skipped), whatever it holds.
TEST_F(AssociationTest, GruuIsTheRestOfItsLine)
{
    struct Case {
        std::string answer, gruu;
        uint32_t valid;
    };
    const Case cases[] = {
        {"<Gruu>sip:a@b;gr=1</Gruu>\n", "sip:a@b;gr=1</Gruu>", 1},
        {"<Gruu>\nsip:c@d;gr=2\r\n</Gruu>\n", "sip:c@d;gr=2\r", 1},
        {"<Gruu>\n\n</Gruu>\n", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        ScriptedPhone phone({{"GruuRequest", {kNormal, answer(c.answer)}}, {"MediaPort", {kPort}}});
        associate(phone);
        EXPECT_EQ(std::string(g_link_state.gruu), c.gruu);
        EXPECT_EQ(g_link_state.gruu_valid.load(), c.valid);
    }
}

TEST_F(AssociationTest, AdapterTableUnreadableOrWithoutTheAddress)
{
    struct Case {
        const char* name;
        std::vector<platform::net::Adapter> adapters;
        uint32_t list_error;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no adapter holds the address", {{2, "eth0", true, true, {inet_addr("10.0.0.5")}, {}}}, 0, nullptr},
        {"the table cannot be read", {}, 5, "GetAdaptersInfo failed with error: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_.set_adapters(c.adapters);
        net_.fail_listing(c.list_error);
        ScriptedPhone phone({{"GruuRequest", {kNormal, kGruu}}, {"MediaPort", {kPort}}});
        EXPECT_EQ(associate(phone), 1);
        EXPECT_EQ(connected_interface(), "");
        if (c.line != nullptr) {
            EXPECT_NE(log_.text().find(c.line), std::string::npos);
        }
    }
}

TEST_F(AssociationTest, ModeResponseAttributes)
{
    struct Case {
        std::string start_tag;  // what follows "<ModeResp" up to and including ">"
        uint8_t mic_mute;
        uint16_t mic_vol;
        uint8_t speaker_mute;
        uint16_t speaker_vol;
        const char* serial;
    };
    const std::string long_serial(60, 'S');
    const std::vector<Case> cases = {
        {" micVol=40 speakerVol=60>", 0, 40, 0, 60, "Serial"},
        {">", 0, 99, 0, 75, "Serial"},
        {" serial=ABC123 micMute=1 speakerMute=7>", 1, 99, 1, 75, "ABC123"},
        {" micMute=1 serial=ABC123>", 1, 99, 0, 75, "Serial"},  // no blank before ">"
        {" micVol=  -5 speakerVol=+300 micMute=x>", 0, 65531, 0, 300, "Serial"},
        {" speakerVol=70000 serial=" + long_serial + " >", 0, 99, 0, 4464, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"},
    };
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start_tag);
        m_bMuteMic = 9;
        m_wVolMic = 9;
        m_bMuteSpeaker = 9;
        m_wVolSpeaker = 9;
        ScriptedPhone phone({{"GruuRequest", {answer("<ModeResp" + c.start_tag + "Normal</ModeResp>\n"), kNoGruu}}});
        EXPECT_EQ(associate(phone), 1);
        EXPECT_EQ(m_bMuteMic.load(), c.mic_mute);
        EXPECT_EQ(m_wVolMic.load(), c.mic_vol);
        EXPECT_EQ(m_bMuteSpeaker.load(), c.speaker_mute);
        EXPECT_EQ(m_wVolSpeaker.load(), c.speaker_vol);
        EXPECT_STREQ(g_phone_serial, c.serial);
        EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_AUTO);
    }
}

// A refused connection: the retry rule counted on a virtual clock.
class ConnectRetryTest : public AssociationTest {
protected:
    // A loopback address and port where nothing listens.
    void SetUp() override
    {
        AssociationTest::SetUp();
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(kPhone);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = addr.sin_port;
        close(s);
        g_conn_mode = CONN_MODE_PLAIN_TCP;
    }

    int32_t associate_refused() { return start_assoc_client(inet_addr(kPhone), port_, INVALID_SOCKET); }
    size_t attempts() { return count(log_.text(), "TCP connect failed with error 111"); }

    static constexpr const char* kPhone = "127.0.0.7";
    uint16_t port_ = 0;
};

TEST_F(ConnectRetryTest, FiveAttemptsWithoutSshConnection)
{
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    const int64_t start = platform::now_ms();
    EXPECT_EQ(associate_refused(), -2);
    EXPECT_EQ(attempts(), 5u);
    EXPECT_EQ(platform::now_ms() - start, 4000);  // four pauses: the fifth failure ends it at once
    const std::string log = log_.text();
    EXPECT_EQ(count(log, "(start_assoc_client:"), 5u);  // each failure's error line names the operation
    EXPECT_EQ(count(log, "Waiting for SSH Server to up on MRQ, "), 4u);
    EXPECT_NE(log.find("Waiting for SSH Server to up on MRQ, 4sec.."), std::string::npos);
    EXPECT_EQ(log.find("MRQ is not accepting"), std::string::npos);
}

TEST_F(ConnectRetryTest, SixtyAttemptsWhileThePcHasAnSshConnectionToThePhone)
{
    // The system's TCP table as it reads with a connection from this PC to the phone's port 22
    // (127.0.0.7:22, in TIME_WAIT: any state counts).
    char path[] = "/tmp/assoc_tcp_table_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
        "   1: 0100007F:D431 0700007F:0016 06 00000000:00000000 03:00000F9D 00000000     0        0 0 3 0\n";
    ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    close(fd);
    const char* saved_path = g_tcp_table_path;
    g_tcp_table_path = path;

    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    const int64_t start = platform::now_ms();
    EXPECT_EQ(associate_refused(), -2);
    EXPECT_EQ(attempts(), 60u);
    EXPECT_EQ(platform::now_ms() - start, 60000);  // a pause after each attempt, the last included
    EXPECT_NE(log_.text().find("MRQ is not accepting the SSH connection. Please check the SSH Server settings on MRQ & try again"),
              std::string::npos);
    g_tcp_table_path = saved_path;
    unlink(path);
}

// A new pair code or the application's end during the pause stops the retries after the attempt.
TEST_F(ConnectRetryTest, StopsOnNewPairCodeOrApplicationEnd)
{
    struct Case {
        const char* name;
        uint32_t playback;
        bool pair_retry;
        const char* retry_line;
        const char* final_line;
    };
    const std::vector<Case> cases = {
        {"new pair code, default mode", 1, true, "Waiting for SSH Server to up on MRQ, 1sec..",
         "MRQ is not accepting the SSH connection. Please check the SSH Server settings on MRQ & try again"},
        {"application ends, re-route mode", 0, false, "TCP Connect failed with error 111 retry 1", "MRQ is not accepting the TCP connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DUVO_DBG_DBG);
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback; });
        platform::VirtualClock clock;
        int32_t result = 0;
        std::thread session([&] { result = associate_refused(); });
        ASSERT_TRUE(clock.wait_blocked(1));  // in the pause after the first attempt
        if (c.pair_retry)
            g_pair_retry = 1;
        else
            g_app_running = 0;
        clock.advance(1000);
        session.join();
        EXPECT_EQ(result, -2);
        const std::string text = log.text();
        EXPECT_EQ(count(text, "TCP connect failed with error 111"), 1u);
        EXPECT_NE(text.find(c.retry_line), std::string::npos);
        EXPECT_NE(text.find(c.final_line), std::string::npos);
        g_pair_retry = 0;
        g_app_running = 1;
    }
}

// A code submitted while a connect is pending: the dialog's close of the link socket ends the
// attempt at once (no waiting for the system's own connect time-out), and the retries stop.
TEST_F(ConnectRetryTest, NewPairCodeEndsAPendingConnect)
{
    // A phone whose accept queue is full drops further connection requests: the connect hangs.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(kPhone);
    addr.sin_port = port_;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }

    std::atomic<pid_t> tid{0};
    int32_t result = 0;
    std::thread session([&] {
        tid = gettid();
        result = associate_refused();
    });
    while (tid.load() == 0 || g_server_socket.load() == INVALID_SOCKET)
        std::this_thread::yield();
    link_test::wait_until_sleeping(tid.load());
    // What the pair-code dialog does when a code is submitted while connecting.
    g_pair_retry = 1;
    EXPECT_EQ(close_control_link(), 0);
    session.join();

    EXPECT_EQ(result, -2);
    const std::string log = log_.text();
    EXPECT_EQ(count(log, "TCP connect failed with error "), 1u);
    EXPECT_EQ(log.find("Waiting for SSH Server"), std::string::npos);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

// The phone's server comes up during the retries: the same socket connects on a later attempt.
TEST_F(ConnectRetryTest, ConnectsOnceThePhoneListens)
{
    platform::VirtualClock clock;
    int32_t result = 0;
    std::thread session([&] {
        result = start_assoc_client(inet_addr(kPhone), port_, INVALID_SOCKET);
        close_control_link();
    });
    ASSERT_TRUE(clock.wait_blocked(1));
    clock.advance(1000);
    ASSERT_TRUE(clock.wait_blocked(1));  // the second attempt refused too: the next pause
    {
        // The phone's server is up now, on the port the PC keeps trying.
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(kPhone);
        addr.sin_port = port_;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        clock.advance(1000);
        const int phone = accept(listener, nullptr, nullptr);
        close(listener);
        link_test::set_receive_timeout(phone, 10);
        std::string stream;
        std::vector<std::string> names;
        char buf[1024];
        while (names.size() < 2) {
            const ssize_t n = recv(phone, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            stream.append(buf, static_cast<size_t>(n));
            take_requests(stream, names);
        }
        link_test::send_all(phone, kKiosk);
        while (names.size() < 3) {
            const ssize_t n = recv(phone, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            stream.append(buf, static_cast<size_t>(n));
            take_requests(stream, names);
        }
        link_test::send_all(phone, kPort);
        session.join();
        close(phone);
        EXPECT_EQ(names, (Strings{"ModeRequest", "GruuRequest", "MediaPort"}));
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(g_media_link.port.load(), 5004);
}

// In TLS mode the link is up already: the exchange runs inside it and nothing is connected.
TEST_F(AssociationTest, RunsOverAnEstablishedTlsLink)
{
    link_test::TlsPhone phone;
    const SOCKET link = g_server_socket.load();
    std::thread answers([&] {
        const std::string requests = phone.read_exactly(2 * 112 + std::string("<ModeRequest></ModeRequest>\n<GruuRequest></GruuRequest>\n").size());
        EXPECT_NE(requests.find("<GruuRequest>"), std::string::npos);
        phone.write(kKiosk);
        EXPECT_NE(phone.read_exactly(112 + std::string("<MediaPort></MediaPort>\n").size()).find("<MediaPort>"), std::string::npos);
        phone.write(kPort);
    });
    EXPECT_EQ(start_assoc_client(htonl(INADDR_LOOPBACK), htons(24804), link), 1);
    answers.join();
    EXPECT_EQ(g_server_socket.load(), link);
    EXPECT_EQ(g_media_link.port.load(), 5004);
    EXPECT_EQ(count(log_.text(), "Started the TCP Connection"), 0u);
}

// Each session's media socket loses its marking before it is closed, so the next session's marking
// never reaches a closed number or a socket that got the number since.
TEST(MediaSocket, ClosingReleasesTheMarkingFirst)
{
    LogCapture log(DUVO_DBG_INFO);
    const auto tos_of = [](int fd) {
        int tos = -1;
        socklen_t len = sizeof tos;
        EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
        return tos;
    };
    const int first = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(first, 0);
    g_media_link.socket = first;
    ASSERT_EQ(setPlaybackQoS(4), 1);
    close_media_socket();
    EXPECT_EQ(g_media_link.socket.load(), INVALID_SOCKET);

    // Someone else's socket, most likely under the number just freed, with a marking of its own.
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(other, 0);
    const int own_tos = 0x28;
    ASSERT_EQ(setsockopt(other, IPPROTO_IP, IP_TOS, &own_tos, sizeof own_tos), 0);

    const int second = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(second, 0);
    g_media_link.socket = second;
    ASSERT_EQ(setPlaybackQoS(4), 1);
    EXPECT_EQ(tos_of(second), 56 << 2);
    close_media_socket();

    EXPECT_EQ(tos_of(other), own_tos);
    EXPECT_EQ(log.count("earlier marking could not be restored"), 0u);
    close(other);
}

}  // namespace
