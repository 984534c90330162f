// The simulated phone against the PC's own request builders, link primitives and announcement
// parser, on loopback, in plain TCP and TLS; and its media against the PC's RTP, SRTP and receive
// path.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/media_flags.h"
#include "link/association.h"
#include "link/control_link.h"
#include "link/discovery.h"
#include "link/incoming_messages.h"
#include "link/xml_builders.h"
#include "media/media_link.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "media/srtp_session.h"
#include "mic_source.h"
#include "pc_stream.h"
#include "phone_sim.h"
#include "speaker_stats.h"
#include "srtp_keys.h"
#include "summary.h"
#include "test_pki.h"
#include "tone.h"
#include "usbdev/rings.h"
#include "support/machine_config.h"

namespace {

using namespace std::chrono_literals;
using phone_sim::Options;
using phone_sim::Simulator;
using phone_sim::Summary;
using phone_sim::Transport;

constexpr auto kWait = 3000ms;
// For what follows a start on the other side: generous, as it only bounds a hang.
constexpr auto kStartWait = 30000ms;

std::string temp_dir() {
    char tmpl[] = "/tmp/phone_sim_test.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The phone's output lines, kept for inspection.
struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(l);
        };
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

Options quick_options(Transport t, const std::string& cert_dir, Lines& lines) {
    Options o;
    o.transport = t;
    o.cert_dir = cert_dir;
    o.control_port = 0;
    o.announce_port = 9;  // discard; tests that look at announcements give their own port
    o.announce_interval = 20ms;
    o.keepalive_interval = std::chrono::hours(1);
    o.print = lines.sink();
    return o;
}

// Polls cond until it holds or the time is up.
template <typename F>
bool eventually(F cond) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

int tcp_connect(uint16_t port, uint32_t addr_net = htonl(INADDR_LOOPBACK)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr_net;
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The PC's end of the control link, held in the PC's own link globals so that the real builders
// and primitives run on it.
class PcLink {
public:
    ~PcLink() { close(); }

    // TLS: a TLS 1.2 client that trusts ca_file alone and checks the phone's address 127.0.0.1.
    bool open(Transport t, uint16_t port, const std::string& ca_file = {}, std::string* why = nullptr,
              uint32_t addr_net = htonl(INADDR_LOOPBACK)) {
        const int fd = tcp_connect(port, addr_net);
        if (fd < 0) return false;
        if (t == Transport::tcp) {
            g_conn_mode = CONN_MODE_PLAIN_TCP;
            g_server_socket = fd;
            return true;
        }
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            if (why) {
                char buf[256] = {};
                ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
                *why = std::string(buf) + " / " + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
            }
            ERR_clear_error();
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(g_control_link_lock);
            g_ssl_ctx = ctx;
            g_ssl = ssl;
        }
        g_conn_mode = CONN_MODE_TLS;
        g_server_socket = fd;
        return true;
    }

    void close() {
        close_control_link();
        cleanupTLS();
        g_conn_mode = CONN_MODE_NONE;
        stream_.clear();
    }

    // The phone's next message (a keepalive as its zero byte), received as the PC's session
    // receives and cut at the message's bounds: a loaded machine may bring several messages in one
    // receive, or one in two. Empty when nothing came in time.
    std::string read(std::chrono::milliseconds timeout = kWait) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (std::optional<phone_sim::PcMessage> m = stream_.next())
                return m->kind == phone_sim::PcMessage::Kind::keepalive ? std::string(1, '\0') : m->text;
            const SOCKET fd = g_server_socket.load();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (fd == INVALID_SOCKET || (!tls_buffered() && !readable(fd, std::max(left, 0ms)))) return {};
            char buf[1024] = {};
            const int n = readTLSPacket(buf);
            if (n <= 0) return {};
            stream_.feed(std::span<const char>(buf, static_cast<size_t>(n)));
        }
    }

private:
    static bool tls_buffered() {
        std::lock_guard<std::mutex> lock(g_control_link_lock);
        return g_ssl != nullptr && SSL_pending(g_ssl) > 0;
    }

    phone_sim::PcStream stream_;
};

// What the PC's reader relies on to cut a message: the declaration and its line end, then the
// envelope, and the envelope's end tag with its line end as the last bytes.
void expect_envelope(const std::string& msg, const std::string& kind) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + kind + " ";
    EXPECT_EQ(msg.rfind(decl, 0), 0u) << msg;
    const std::string end = "</" + kind + ">\n";
    ASSERT_GE(msg.size(), end.size());
    EXPECT_EQ(msg.substr(msg.size() - end.size()), end) << msg;
}

class PhoneSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_dir();
        ASSERT_FALSE(dir_.empty());
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    Lines lines_;
};

// ---------------------------------------------------------------------------------------------
// Announcements

TEST_F(PhoneSimTest, AnnouncesWhereTheLinkIsUntilLinkedAndAgainAfterwards) {
    struct Case {
        Transport transport;
        bool expect_tls;
    };
    for (const Case c : {Case{Transport::tls, true}, Case{Transport::tcp, false}}) {
        SCOPED_TRACE(c.expect_tls ? "tls" : "tcp");
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);

        Options o = quick_options(c.transport, dir_, lines_);
        o.announce_port = ntohs(a.sin_port);
        Simulator sim(o);
        ASSERT_TRUE(sim.start());

        ASSERT_TRUE(readable(udp, kWait));
        uint8_t d[ANNOUNCEMENT_BUFFER_SIZE] = {};
        const ssize_t n = ::recv(udp, d, sizeof d, 0);
        ASSERT_EQ(n, 16);
        const auto ann = parse_announcement(std::span<const uint8_t>(d, static_cast<size_t>(n)));
        ASSERT_TRUE(ann.has_value());
        EXPECT_EQ(ann->target.addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(ann->target.port), sim.control_port());
        EXPECT_EQ(ann->target.proto == PHONE_PROTO_TLS, c.expect_tls);
        EXPECT_EQ(ann->firmware, phone_firmware::newer);
        EXPECT_EQ(ann->version, (std::array<uint8_t, 3>{6, 0, 0}));

        PcLink pc;
        ASSERT_TRUE(pc.open(c.transport, ntohs(ann->target.port), dir_ + "/ca.pem"));
        ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.linked; }, kWait));
        while (readable(udp, 0ms)) ::recv(udp, d, sizeof d, 0);
        // Ten announcement periods without one while the link is up.
        EXPECT_FALSE(readable(udp, 200ms));

        pc.close();
        EXPECT_TRUE(readable(udp, kWait)) << "no announcement after the link ended";
        sim.stop();
        EXPECT_EQ(sim.wait().links, 1);
        ::close(udp);
    }
}

// ---------------------------------------------------------------------------------------------
// The exchange, message by message, through the PC's builders and reads

struct ExchangeCase {
    Transport transport;
    const char* mode;
};

class PhoneSimExchange : public PhoneSimTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(PhoneSimExchange, AnswersEachRequestInAMessageOfItsOwnAsThePcExpects) {
    const ExchangeCase c = GetParam();
    Options o = quick_options(c.transport, dir_, lines_);
    o.mode = c.mode;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_TRUE(pc.open(c.transport, sim.control_port(), dir_ + "/ca.pem"));

    // The association sends both requests back to back; each is answered in a message of its own.
    ASSERT_GT(prepare_and_send_request(REQ_MODE_REQUEST), 0);
    ASSERT_GT(prepare_and_send_request(REQ_GRUU_REQUEST), 0);
    const std::string mode = pc.read();
    expect_envelope(mode, "response");
    EXPECT_NE(mode.find("<ModeResp micMute=0 micVol=90 speakerMute=0 speakerVol=70 serial=PHSIM0001 >" +
                        std::string(c.mode) + "</ModeResp>\n"),
              std::string::npos)
        << mode;
    EXPECT_EQ(mode.find("<Gruu>"), std::string::npos);
    const std::string gruu = pc.read();
    expect_envelope(gruu, "response");
    EXPECT_NE(gruu.find("<Gruu>\nsip:phone-sim@127.0.0.1;gr="), std::string::npos) << gruu;

    ASSERT_GT(prepare_and_send_request(REQ_MEDIA_PORT), 0);
    const std::string port = pc.read();
    expect_envelope(port, "response");
    EXPECT_NE(port.find("<MediaPort>\n" + std::to_string(sim.media_port()) + "\n</MediaPort>\n"), std::string::npos);
    EXPECT_NE(sim.media_port(), 0);

    g_media_link.pc_ip = htonl(INADDR_LOOPBACK);
    ASSERT_GT(prepare_and_send_request(REQ_LMB_VERSION), 0);
    ASSERT_GT(prepare_and_send_request(REQ_CLIENT_IP_ADDRESS), 0);
    ASSERT_GT(prepare_and_send_request(REQ_PC_LOCK_STATUS), 0);

    struct Step {
        int32_t code;
        const char* kind;
        const char* answer;
    };
    const Step steps[] = {
        {REQ_NOTIFY_ENUMERATING_COMPLETED, "request", "<Status>Paired</Status>\n"},
        {REQ_PB_START, "response", "<PBstart>PBDone</PBstart>\n"},
        {REQ_MIC_START, "response", "<MICstart>MICDone</MICstart>\n"},
        {REQ_WEB_SERVER_CONFIG, "response", "<httpd.cfg.secured>1</httpd.cfg.secured>\n"},
        {REQ_QOS_DSCP_VALUE, "response", "<QoSDSCPValue>46</QoSDSCPValue>\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.answer);
        ASSERT_GT(prepare_and_send_request(s.code), 0);
        const std::string answer = pc.read();
        expect_envelope(answer, s.kind);
        EXPECT_NE(answer.find(s.answer), std::string::npos) << answer;
    }

    // The volumes the host sets reach the phone's figures in order; a value that is no number does not.
    ASSERT_GT(prepare_and_send_request(REQ_SPEAKER_VOLUME_SET, std::string_view("37")), 0);
    ASSERT_GT(prepare_and_send_request(REQ_MIC_VOLUME_SET, std::string_view("12")), 0);
    ASSERT_GT(prepare_and_send_request(REQ_SPEAKER_VOLUME_SET, std::string_view("4x")), 0);
    ASSERT_GT(prepare_and_send_request(REQ_SPEAKER_VOLUME_SET, std::string_view("0")), 0);

    // The PC's keepalive byte is counted, not taken for a message.
    const char zero = 0;
    ASSERT_EQ(sendTLSData(std::span<const char>(&zero, 1)), 1);
    ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.keepalives_received == 1; }, kWait));
    pc.close();
    sim.stop();
    const Summary s = sim.wait();

    const std::vector<std::string> expected = {"ModeRequest", "GruuRequest", "MediaPort",    "LMBVersion",
                                               "ClientIPAddress", "PCLockStatus", "Notify", "PBstart",
                                               "MICstart",    "WebServerConfig", "QoSDSCPValue",
                                               "SpeakerVolumeSetReq", "MicVolumeSetReq", "SpeakerVolumeSetReq",
                                               "SpeakerVolumeSetReq"};
    EXPECT_EQ(s.requests, expected);
    EXPECT_EQ(s.speaker_volumes, (std::vector<int>{37, 0}));
    EXPECT_EQ(s.mic_volumes, std::vector<int>{12});
    EXPECT_TRUE(lines_.contains("recv SpeakerVolumeSetReq vol=37"));
    EXPECT_TRUE(s.linked);
    EXPECT_TRUE(s.enumeration_completed);
    EXPECT_TRUE(s.paired_sent);
    EXPECT_EQ(s.malformed_received, 0);
    EXPECT_EQ(s.transport, c.transport == Transport::tls ? "tls" : "tcp");
}

INSTANTIATE_TEST_SUITE_P(Transports, PhoneSimExchange,
                         ::testing::Values(ExchangeCase{Transport::tls, "Normal"},
                                           ExchangeCase{Transport::tcp, "Kiosk"}));

TEST_F(PhoneSimTest, ChecksThePairCodeWithoutEverPrintingIt) {
    for (const bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "rejected" : "accepted");
        Options o = quick_options(Transport::tcp, dir_, lines_);
        o.reject_code = reject;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        PcLink pc;
        ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port()));
        std::snprintf(pairing_choices().code, sizeof pairing_choices().code, "%s", "K7Q2M9XA");
        ASSERT_GT(prepare_and_send_request(REQ_PASSCODE), 0);
        const std::string answer = pc.read();
        expect_envelope(answer, "response");
        EXPECT_NE(answer.find(reject ? "<Passcode>\nFailed</Passcode>" : "<Passcode>\nSuccess</Passcode>"),
                  std::string::npos)
            << answer;
        ASSERT_GT(prepare_and_send_request(REQ_PASSCODE_ACK), 0);
        ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.requests.size() == 2; }, kWait));
        pc.close();
        sim.stop();
        const Summary s = sim.wait();
        EXPECT_EQ(s.pair_code_rejected, reject);
        EXPECT_EQ(s.requests, (std::vector<std::string>{"Passcode", "PasscodeAck"}));
        EXPECT_FALSE(lines_.contains("K7Q2M9XA"));
        EXPECT_EQ(phone_sim::summary_json(s).find("K7Q2M9XA"), std::string::npos);
        pairing_choices().code[0] = '\0';
    }
}

TEST_F(PhoneSimTest, SendsItsKeepaliveByteAloneUnlessSilent) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "keepalive");
        Options o = quick_options(Transport::tcp, dir_, lines_);
        o.keepalive_interval = 30ms;
        o.silent = silent;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        PcLink pc;
        ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port()));
        if (silent) {
            EXPECT_EQ(pc.read(300ms), "");
            EXPECT_EQ(sim.snapshot().keepalives_sent, 0);
        } else {
            // Zero bytes and nothing else between them.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(pc.read(), std::string(1, '\0'));
            EXPECT_TRUE(sim.wait_for([](const Summary& s) { return s.keepalives_sent >= 3; }, kWait));
        }
        pc.close();
        sim.stop();
        sim.wait();
    }
}

// ---------------------------------------------------------------------------------------------
// Messages the phone sends on its own

TEST_F(PhoneSimTest, SendsScheduledMessagesInTimeOrderEachAMessageOfItsOwn) {
    Options o = quick_options(Transport::tcp, dir_, lines_);
    std::string error;
    for (const char* spec : {"0.08:unpaired", "0:dtmf:5", "0.04:hid:300,1"}) {
        auto inj = phone_sim::parse_injection(spec, error);
        ASSERT_TRUE(inj) << spec << ": " << error;
        o.injections.push_back(*inj);
    }
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port()));
    // The PC finds a Dtmf key and a HID command only when the end tag is followed by a line feed,
    // and reads the HID bytes with "byte1=%u;byte2=%u;".
    for (const char* body : {"<Dtmf>5</Dtmf>\n", "<HidCommand>byte1=300;byte2=1;</HidCommand>\n",
                             "<Status>UnPaired</Status>\n"}) {
        const std::string msg = pc.read();
        expect_envelope(msg, "request");
        EXPECT_NE(msg.find(body), std::string::npos) << msg;
    }
    ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.injected.size() == 3; }, kWait));
    EXPECT_EQ(sim.snapshot().injected, (std::vector<std::string>{"dtmf:5", "hid:300,1", "unpaired"}));
    pc.close();
}

TEST(PhoneSimInjection, ParsesTheScheduleSpecs) {
    struct Case {
        const char* spec;
        bool ok;
        long at_ms;
        const char* body;  // expected in the message when ok
    };
    const Case cases[] = {
        {"2:hid:3,1", true, 2000, "<HidCommand>byte1=3;byte2=1;</HidCommand>\n"},
        {"0.5:dtmf:-1", true, 500, "<Dtmf>-1</Dtmf>\n"},
        {"1.25:duvo", true, 1250, "<Status>Duvo</Status>\n"},
        {"0:answercall", true, 0, "<AnswerCall></AnswerCall>\n"},
        {"0:deskphonesignout", true, 0, "<SeekForDeskphoneSignout></SeekForDeskphoneSignout>\n"},
        {"0:srtp:on", true, 0, "<SRTPEncryption>TRUE</SRTPEncryption>\n"},
        {"3:xml:<Gruu>\nsip:x", true, 3000, "<Gruu>\nsip:x\n</request>"},
        {"1:hid:3", false, 0, nullptr},
        {"1:hid:a,b", false, 0, nullptr},
        {"1:dtmf:", false, 0, nullptr},
        {"x:unpaired", false, 0, nullptr},
        {"-1:unpaired", false, 0, nullptr},
        {"1.2345:mute", false, 0, nullptr},
        {"1:mute:extra", false, 0, nullptr},
        {"1:reboot", false, 0, nullptr},
        {"unpaired", false, 0, nullptr},
        {"1:srtp:maybe", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        const auto inj = phone_sim::parse_injection(c.spec, error);
        ASSERT_EQ(inj.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(inj->at.count(), c.at_ms);
        EXPECT_NE(inj->message.find(c.body), std::string::npos) << inj->message;
        expect_envelope(inj->message, "request");
    }
}

// ---------------------------------------------------------------------------------------------
// TLS: the identity the PC trusts, and the links it must refuse

TEST_F(PhoneSimTest, KeepsItsIdentityAcrossStartsAndReplacesAnExpiredOne) {
    std::string ca_first;
    for (int run = 0; run < 2; ++run) {
        Simulator sim(quick_options(Transport::tls, dir_, lines_));
        ASSERT_TRUE(sim.start());
        const std::string ca = read_file(dir_ + "/ca.pem");
        ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
        if (run == 0) ca_first = ca;
        else EXPECT_EQ(ca, ca_first) << "the identity was not reused";
    }
    struct stat st{};
    ASSERT_EQ(::stat((dir_ + "/phone-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A phone certificate, properly signed, that is expired or names another address than the
    // phone's (the PC checks the address) must not be served.
    const test_pki::Cert ca = test_pki::make_ca("old CA");
    const test_pki::Cert unusable[] = {
        test_pki::issue_cert(ca, "phone", "127.0.0.1", -2 * test_pki::k_one_day_s, test_pki::k_one_day_s),
        test_pki::issue_cert(ca, "phone", "127.0.0.9"),
    };
    for (const test_pki::Cert& old : unusable) {
        ASSERT_TRUE(test_pki::write_pem_file(dir_ + "/ca.pem", ca.cert_pem, 0644));
        ASSERT_TRUE(test_pki::write_pem_file(dir_ + "/phone-cert.pem", old.cert_pem, 0644));
        ASSERT_TRUE(test_pki::write_pem_file(dir_ + "/phone-key.pem", old.key_pem, 0600));

        Simulator sim(quick_options(Transport::tls, dir_, lines_));
        ASSERT_TRUE(sim.start());
        EXPECT_NE(read_file(dir_ + "/ca.pem"), ca.cert_pem);
        PcLink pc;
        std::string why;
        EXPECT_TRUE(pc.open(Transport::tls, sim.control_port(), dir_ + "/ca.pem", &why)) << why;
    }
}

TEST_F(PhoneSimTest, ThePcRefusesAPhoneOutsideItsTrustOrOfferingOnlyTls13) {
    // A CA file of another CA: the chain does not verify.
    {
        Simulator sim(quick_options(Transport::tls, dir_, lines_));
        ASSERT_TRUE(sim.start());
        const std::string other = dir_ + "/other-ca.pem";
        ASSERT_TRUE(test_pki::write_pem_file(other, test_pki::make_ca("other CA").cert_pem, 0644));
        PcLink pc;
        std::string why;
        EXPECT_FALSE(pc.open(Transport::tls, sim.control_port(), other, &why));
        EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
        ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.tls_handshake_failures == 1; }, kWait));
        EXPECT_FALSE(sim.snapshot().linked);
    }
    // A phone that offers TLS 1.3 alone: the PC's TLS 1.2 client cannot agree on a version.
    {
        Options o = quick_options(Transport::tls, dir_, lines_);
        o.tls13_only = true;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        PcLink pc;
        std::string why;
        EXPECT_FALSE(pc.open(Transport::tls, sim.control_port(), dir_ + "/ca.pem", &why));
        ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.tls_handshake_failures == 1; }, kWait));
        EXPECT_FALSE(sim.snapshot().linked);
    }
}

// ---------------------------------------------------------------------------------------------
// Ending

TEST_F(PhoneSimTest, EndsOnItsDurationAfterItsOnlyLinkAndWhenStoppedMidHandshake) {
    {
        Options o = quick_options(Transport::tcp, dir_, lines_);
        o.duration = 50ms;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        EXPECT_TRUE(eventually([&] { return sim.finished(); }));
        EXPECT_FALSE(sim.wait().linked);
    }
    {
        Options o = quick_options(Transport::tcp, dir_, lines_);
        o.once = true;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        PcLink pc;
        ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port()));
        ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.linked; }, kWait));
        pc.close();
        EXPECT_TRUE(eventually([&] { return sim.finished(); }));
        EXPECT_EQ(sim.wait().links, 1);
    }
    {
        // A PC that connects and never starts the handshake must not hold the phone up.
        Options o = quick_options(Transport::tls, dir_, lines_);
        o.handshake_timeout = std::chrono::hours(1);
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        const int fd = tcp_connect(sim.control_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return lines_.contains("TLS handshake"); }));
        sim.stop();
        EXPECT_TRUE(eventually([&] { return sim.finished(); }));
        EXPECT_FALSE(sim.wait().linked);
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// Cutting the PC's byte stream

TEST(PhoneSimPcStream, CutsSplitCoalescedAndBrokenInput) {
    using Kind = phone_sim::PcMessage::Kind;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string mode = decl + "<request  protocolVersion=\"1\" requestId=\"2\">\n<ModeRequest></ModeRequest>\n</request>\n";
    const std::string signin = decl + "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n<SignIn>Enumerating</SignIn>\n</response>\n";

    struct Expect {
        Kind kind;
        const char* name;
    };
    struct Case {
        const char* what;
        std::vector<std::string> feeds;
        std::vector<Expect> out;
    };
    std::vector<std::string> bytewise;
    for (const char ch : mode) bytewise.emplace_back(1, ch);
    const Case cases[] = {
        {"coalesced with keepalives", {std::string(1, '\0') + mode + std::string(1, '\0') + signin},
         {{Kind::keepalive, ""}, {Kind::request, "ModeRequest"}, {Kind::keepalive, ""}, {Kind::response, "SignIn"}}},
        {"one byte per read", bytewise, {{Kind::request, "ModeRequest"}}},
        {"garbage before a message", {"junk" + mode}, {{Kind::malformed, ""}, {Kind::request, "ModeRequest"}}},
        {"never ending", {"<" + std::string(phone_sim::PcStream::kMaxMessage, 'x'), mode},
         {{Kind::malformed, ""}, {Kind::request, "ModeRequest"}}},
        {"empty envelope", {decl + "<request  protocolVersion=\"1\" requestId=\"2\">\n</request>\n"}, {{Kind::request, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone_sim::PcStream stream;
        std::vector<phone_sim::PcMessage> got;
        for (const std::string& f : c.feeds) {
            stream.feed(f);
            while (auto m = stream.next()) got.push_back(*m);
        }
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.out[i].kind) << i;
            EXPECT_EQ(got[i].name, c.out[i].name) << i;
        }
    }
}

TEST(PhoneSimSummary, JsonEscapesTextAndCarriesTheRequiredFields) {
    Summary s;
    s.linked = true;
    s.transport = "tls";
    s.requests = {"Mode\"Request", "a\\b", std::string("c\x01\n", 3)};
    s.keepalives_received = 3;
    s.rtp_lost = 2;
    s.speaker_tone_hz = 1000;
    s.speaker_interval_p99_ms = 10.1;
    s.speaker_volumes = {37, 0};
    s.speaker_spurt_packets = {503, 51};
    const std::string j = phone_sim::summary_json(s);
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.back(), '}');
    EXPECT_EQ(j.find('\n'), std::string::npos);
    for (const char* part : {"\"linked\":true", "\"transport\":\"tls\"",
                             "\"requests\":[\"Mode\\\"Request\",\"a\\\\b\",\"c\\u0001\\n\"]",
                             "\"keepalives_received\":3", "\"enumeration_completed\":false",
                             "\"rtp_lost\":2", "\"speaker_tone_hz\":1000", "\"speaker_interval_p99_ms\":10.1",
                             "\"speaker_volumes\":[37,0]", "\"mic_volumes\":[]",
                             "\"speaker_spurt_packets\":[503,51]", "\"speaker_spurt_audible\":[]"})
        EXPECT_NE(j.find(part), std::string::npos) << part << " in " << j;
}

// ---------------------------------------------------------------------------------------------
// Media: the phone's microphone through the PC's receive path, the PC's speaker RTP into the
// phone's figures. The PC binds the phone's media port number on its own address where it is free,
// so the phone takes an address of its own.

constexpr const char* kPhoneIp = "127.0.0.2";
const uint32_t kPhoneNet = htonl(0x7F000002);
const uint32_t kPcNet = htonl(INADDR_LOOPBACK);

// The PC's media socket, bound on the PC's address (port 0: any free port).
struct PcMedia {
    int fd = -1;
    explicit PcMedia(uint16_t port, uint32_t addr_net = kPcNet) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr_net;
        a.sin_port = htons(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~PcMedia() {
        if (fd >= 0) ::close(fd);
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send(std::span<const uint8_t> d, uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kPhoneNet;
        to.sin_port = htons(port);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

std::string base64_of(std::span<const uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                                   static_cast<int>(bytes.size()))));
    return out;
}

struct MediaCase {
    phone_sim::MicCodec codec;
    bool srtp;
};

std::string media_case_name(const ::testing::TestParamInfo<MediaCase>& i) {
    return std::string(i.param.codec == phone_sim::MicCodec::l16 ? "L16" : "G722") + (i.param.srtp ? "Srtp" : "Plain");
}

class PhoneSimMedia : public PhoneSimTest, public ::testing::WithParamInterface<MediaCase> {
protected:
    void SetUp() override {
        PhoneSimTest::SetUp();
        reset_media_flags();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(lines_.mu);
            for (const auto& l : lines_.lines) std::printf("  phone: %s\n", l.c_str());
        }
        reset_media_flags();
        PhoneSimTest::TearDown();
    }

    // Links the PC to the phone as the session does and lets the PC's own dispatcher take the
    // phone's SRTP messages, which follow the pairing status.
    void link_up(Simulator& sim, PcLink& pc, bool srtp) {
        ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port(), {}, nullptr, kPhoneNet));
        g_media_link.pc_ip = kPcNet;
        g_media_link.port = sim.media_port();
        g_media_link.phone_addr = sockaddr_in{};
        g_media_link.phone_addr.sin_family = AF_INET;
        g_media_link.phone_addr.sin_addr.s_addr = kPhoneNet;
        g_media_link.phone_addr.sin_port = htons(sim.media_port());
        ASSERT_GT(prepare_and_send_request(REQ_NOTIFY_ENUMERATING_COMPLETED), 0);
        EXPECT_NE(pc.read().find("<Status>Paired</Status>"), std::string::npos);
        if (!srtp) return;
        const std::string on = pc.read();
        expect_envelope(on, "request");
        EXPECT_NE(on.find("<SRTPEncryption>TRUE</SRTPEncryption>\n"), std::string::npos) << on;
        const std::string key = pc.read();
        expect_envelope(key, "request");
        EXPECT_NE(key.find("<IppSrtpKey>inline:"), std::string::npos);
        dispatch_phone_message(on);
        dispatch_phone_message(key);
        ASSERT_EQ(g_media_flags.srtp_enabled.load(), 1u);
        ASSERT_EQ(g_media_flags.srtp_key_present.load(), 1u);
        ASSERT_EQ(g_media_flags.rx_key_changed.load(), 1u);
    }

    // A phone on an address of its own with the case's microphone.
    Options microphone_options(const MediaCase& c) {
        Options o = quick_options(Transport::tcp, dir_, lines_);
        o.phone_ip = kPhoneIp;
        o.mic_codec = c.codec;
        o.srtp = c.srtp;
        return o;
    }

    // The phone's key as it arrived at the PC: it must appear nowhere in the phone's output.
    void expect_key_never_printed(const Summary& s) {
        const std::string text = base64_of(std::span<const uint8_t>(g_media_flags.srtp_rx_key, SRTP_MASTER_LEN));
        ASSERT_EQ(text.size(), 40u);
        EXPECT_FALSE(lines_.contains(text));
        EXPECT_FALSE(lines_.contains(text.substr(0, 16)));
        EXPECT_EQ(phone_sim::summary_json(s).find(text.substr(0, 16)), std::string::npos);
    }
};

TEST_P(PhoneSimMedia, MicrophoneToneSurvivesThePcsReceivePath) {
    const MediaCase c = GetParam();
    Simulator sim(microphone_options(c));
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_NO_FATAL_FAILURE(link_up(sim, pc, c.srtp));
    const PcMedia media(sim.media_port());
    ASSERT_GE(media.fd, 0);

    // Nothing comes before the microphone request is answered.
    EXPECT_FALSE(readable(media.fd, 100ms));
    g_media_flags.mic_active = 1;
    ASSERT_GT(prepare_and_send_request(REQ_MIC_START), 0);
    const std::string answer = pc.read();
    EXPECT_NE(answer.find("<MICstart>MICDone</MICstart>"), std::string::npos) << answer;
    dispatch_phone_message(answer);
    ASSERT_EQ(g_media_flags.mic_ready.load(), 1u);

    auto ctx = std::make_unique<rtp_rx_context>();
    ASSERT_TRUE(rtp_rx_init(*ctx, 48000));
    duvo_srtp_fill_rx_policy();
    {
        // Start from an empty CP ring.
        std::array<uint8_t, CP_SLOT_BYTES> sink{};
        for (size_t i = 0; i < RING_SLOTS; ++i) g_cp_ring.take(sink);
    }
    const size_t payload = c.codec == phone_sim::MicCodec::l16 ? 960 : 80;
    const size_t expected_length = 12 + payload + (c.srtp ? SRTP_AUTH_TAG_LEN : 0);
    const uint32_t unprotect_failures = g_srtp_unprotect_failures.load();

    std::vector<int16_t> pcm;
    for (int packets = 0; packets < 30; ++packets) {
        // The phone starts its microphone after its answer, late on a loaded machine.
        ASSERT_TRUE(readable(media.fd, packets == 0 ? kStartWait : kWait)) << "after " << packets << " packets";
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(media.fd, ctx->buffer.data(), ctx->buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(static_cast<size_t>(n), expected_length);
        EXPECT_EQ(ntohs(from.sin_port), sim.media_port());
        // The payload type is readable even under SRTP, which leaves the header in the clear.
        EXPECT_EQ(ctx->buffer[1] & 0x7F, c.codec == phone_sim::MicCodec::l16 ? RTP_PT_L16_48K : RTP_PT_G722);
        EXPECT_EQ((ctx->buffer[1] & 0x80) != 0, packets == 0) << "the marker starts the stream";
        rtp_rx_datagram(*ctx, static_cast<size_t>(n), from);
        ASSERT_EQ(g_media_flags.srtp_key_error.load(), 0u);
        std::array<uint8_t, 960> entry{};
        ASSERT_EQ(g_cp_ring.take(entry), entry.size());
        if (packets < 10) continue;  // the decoder and the rate converter settle first
        for (size_t i = 0; i < entry.size(); i += 2)
            pcm.push_back(static_cast<int16_t>(entry[i] | (entry[i + 1] << 8)));
    }
    EXPECT_EQ(g_srtp_unprotect_failures.load(), unprotect_failures);
    EXPECT_EQ(usbsim::dominant_frequency(pcm, 48000), 1000u);

    ASSERT_GT(prepare_and_send_request(REQ_MIC_STOP), 0);
    ASSERT_TRUE(sim.wait_for([](const Summary& s) { return !s.requests.empty() && s.requests.back() == "MICstop"; }, kWait));
    while (readable(media.fd, 50ms)) ::recv(media.fd, ctx->buffer.data(), ctx->buffer.size(), 0);
    EXPECT_FALSE(readable(media.fd, 100ms)) << "the microphone goes on after MICstop";
    pc.close();
    sim.stop();
    const Summary s = sim.wait();
    EXPECT_GE(s.rtp_sent, 30);
    if (c.srtp) {
        expect_key_never_printed(s);
    }
}

// A PC whose media port is not the phone's own tells it: the microphone then goes there only.
TEST_P(PhoneSimMedia, MicrophoneGoesToThePortThePcTold) {
    const MediaCase c = GetParam();
    Simulator sim(microphone_options(c));
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_NO_FATAL_FAILURE(link_up(sim, pc, c.srtp));
    const PcMedia untold(sim.media_port());
    const PcMedia told(0);
    ASSERT_GE(untold.fd, 0);
    ASSERT_GE(told.fd, 0);
    g_media_link.local_port = told.port();
    ASSERT_GT(prepare_and_send_request(REQ_CLIENT_MEDIA_PORT), 0);
    ASSERT_TRUE(sim.wait_for([&](const Summary& s) { return s.pc_media_port == told.port(); }, kWait));

    g_media_flags.mic_active = 1;
    ASSERT_GT(prepare_and_send_request(REQ_MIC_START), 0);
    EXPECT_NE(pc.read().find("<MICstart>MICDone</MICstart>"), std::string::npos);
    std::array<uint8_t, 1500> buf{};
    for (int packets = 0; packets < 5; ++packets) {
        ASSERT_TRUE(readable(told.fd, kWait)) << "after " << packets << " packets";
        ASSERT_GT(::recv(told.fd, buf.data(), buf.size(), 0), 12);
    }
    // Loopback delivers at once: whatever went to the phone's own port number would be there.
    EXPECT_FALSE(readable(untold.fd, 0ms));
    pc.close();
    sim.stop();
    EXPECT_EQ(sim.wait().pc_media_port, told.port());
}

TEST_P(PhoneSimMedia, SpeakerRtpIsCountedCheckedAndMeasured) {
    const MediaCase c = GetParam();
    if (c.srtp) {
        // The PC's render thread starts the library afresh; the phone then finds it up.
        srtp_shutdown();
        ASSERT_EQ(duvo_srtp_tx_init(), srtp_err_status_ok);
    }
    Options o = quick_options(Transport::tcp, dir_, lines_);
    o.phone_ip = kPhoneIp;
    o.srtp = c.srtp;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_NO_FATAL_FAILURE(link_up(sim, pc, c.srtp));
    const PcMedia media(sim.media_port());
    ASSERT_GE(media.fd, 0);

    // One talk spurt as the PC's render thread makes it: a fresh PC key sent first when SRTP is on.
    int keys_sent = 0;
    auto spurt = [&](int packets, std::vector<int> skipped) {
        if (c.srtp) {
            ASSERT_EQ(RAND_bytes(g_media_flags.srtp_tx_key, SRTP_MASTER_LEN), 1);
            const std::string text = base64_of(std::span<const uint8_t>(g_media_flags.srtp_tx_key, SRTP_MASTER_LEN));
            ASSERT_GT(prepare_and_send_request(REQ_PC_APP_SRTP_KEY, std::string_view(text)), 0);
            ++keys_sent;
            ASSERT_TRUE(sim.wait_for(
                [&](const Summary& s) {
                    return std::count(s.requests.begin(), s.requests.end(), "PcAppSrtpKey") == keys_sent;
                },
                kWait));
            duvo_srtp_fill_tx_policy();
        }
        g_media_flags.new_talkspurt = 1;
        double phase = 0;
        std::array<uint8_t, 960> unit{};
        std::array<uint8_t, RTP_PACKET_BUFFER_BYTES> packet{};
        for (int i = 0; i < packets; ++i) {
            usbsim::tone_fill(unit, 1000, 48000, 6000, &phase);
            int length = static_cast<int>(rtp_build_packet(packet, unit, RTP_PT_L16_48K, c.srtp));
            if (c.srtp) length = rtp_to_srtp(packet, length);
            else g_media_flags.new_talkspurt = 0;
            ASSERT_GT(length, 0);
            if (std::find(skipped.begin(), skipped.end(), i) == skipped.end())
                media.send(std::span<const uint8_t>(packet.data(), static_cast<size_t>(length)), sim.media_port());
        }
    };
    ASSERT_NO_FATAL_FAILURE(spurt(40, {10, 11, 25}));
    ASSERT_NO_FATAL_FAILURE(spurt(20, {}));
    ASSERT_TRUE(sim.wait_for([](const Summary& s) { return s.rtp_received == 57; }, kWait))
        << sim.snapshot().rtp_received;

    // Refused: a sender that is not the PC, a datagram beyond the 1500 bytes the phone reads, and
    // with SRTP on a packet in the clear.
    const PcMedia stranger(0, htonl(0x7F000003));
    ASSERT_GE(stranger.fd, 0);
    std::array<uint8_t, 972> plain{};
    std::array<uint8_t, 960> unit{};
    g_media_flags.new_talkspurt = 0;
    const size_t plain_length = rtp_build_packet(plain, unit, RTP_PT_L16_48K, false);
    stranger.send(std::span<const uint8_t>(plain.data(), plain_length), sim.media_port());
    std::vector<uint8_t> oversized(1600, 0);
    std::copy_n(plain.begin(), 12, oversized.begin());
    media.send(oversized, sim.media_port());
    const int refused = c.srtp ? 3 : 2;
    if (c.srtp) media.send(std::span<const uint8_t>(plain.data(), plain_length), sim.media_port());
    ASSERT_TRUE(sim.wait_for([&](const Summary& s) { return s.rtp_dropped == refused; }, kWait));

    pc.close();
    sim.stop();
    const Summary s = sim.wait();
    EXPECT_EQ(s.rtp_received, 57);
    EXPECT_EQ(s.rtp_lost, 3);
    EXPECT_EQ(s.speaker_tone_hz, 1000u);
    EXPECT_GT(s.speaker_interval_p99_ms, 0.0);
    EXPECT_EQ(s.media_packets_received, 57 + refused);
    EXPECT_EQ(s.rtp_sent, 0) << "no microphone without MICstart";
    if (c.srtp) {
        const std::string json = phone_sim::summary_json(s);
        const std::string pc_key = base64_of(std::span<const uint8_t>(g_media_flags.srtp_tx_key, SRTP_MASTER_LEN));
        EXPECT_FALSE(lines_.contains(pc_key.substr(0, 16)));
        expect_key_never_printed(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PhoneSimMedia,
                         ::testing::Values(MediaCase{phone_sim::MicCodec::l16, false},
                                           MediaCase{phone_sim::MicCodec::l16, true},
                                           MediaCase{phone_sim::MicCodec::g722, false},
                                           MediaCase{phone_sim::MicCodec::g722, true}),
                         media_case_name);

TEST_F(PhoneSimTest, SendsNoMicrophoneWhenThePcSharesItsAddress) {
    Options o = quick_options(Transport::tcp, dir_, lines_);
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    PcLink pc;
    ASSERT_TRUE(pc.open(Transport::tcp, sim.control_port()));
    ASSERT_GT(prepare_and_send_request(REQ_MIC_START), 0);
    EXPECT_NE(pc.read().find("MICDone"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return lines_.contains("microphone not sent"); }));
    pc.close();
    sim.stop();
    EXPECT_EQ(sim.wait().rtp_sent, 0);
}

// A packet as the PC builds it: L16 at 48 kHz, seq, marker and payload as given.
std::vector<uint8_t> speaker_packet(uint16_t seq, bool marker, std::span<const uint8_t> le_unit) {
    std::vector<uint8_t> p(12 + le_unit.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i + 1 < le_unit.size(); i += 2) {
        p[12 + i] = le_unit[i + 1];
        p[12 + i + 1] = le_unit[i];
    }
    return p;
}

TEST(PhoneSimSpeakerStats, CountsLossesAcrossWrapsLateArrivalsAndRestarts) {
    struct Case {
        const char* what;
        std::vector<uint16_t> seqs;
        uint64_t lost;
    };
    const Case cases[] = {
        {"in order", {1, 2, 3}, 0},
        {"a gap", {1, 2, 5}, 2},
        {"wrap", {65534, 65535, 0, 1}, 0},
        {"gap over the wrap", {65535, 2}, 2},
        {"late packet fills its gap", {1, 3, 2}, 0},
        {"a new sender", {1, 2, 40000, 40001}, 0},
    };
    const std::array<uint8_t, 8> unit{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone_sim::SpeakerStats st;
        std::chrono::nanoseconds t{0};
        for (const uint16_t seq : c.seqs) {
            ASSERT_TRUE(st.add(speaker_packet(seq, false, unit), t));
            t += 10ms;
        }
        EXPECT_EQ(st.received(), c.seqs.size());
        EXPECT_EQ(st.lost(), c.lost);
    }
    phone_sim::SpeakerStats st;
    for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>(11, 0x80), std::vector<uint8_t>(20, 0x40),
                                            std::vector<uint8_t>{0x81, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})
        EXPECT_FALSE(st.add(bad, std::chrono::nanoseconds{0}));
    EXPECT_EQ(st.received(), 0u);
}

TEST(PhoneSimSpeakerStats, PacingPercentileSkipsPausesAndToneOutlastsSilence) {
    phone_sim::SpeakerStats st;
    std::array<uint8_t, 960> tone{};
    double phase = 0;
    std::chrono::nanoseconds t{0};
    uint16_t seq = 7;
    auto add = [&](std::chrono::milliseconds gap, bool marker, std::span<const uint8_t> unit) {
        t += gap;
        ASSERT_TRUE(st.add(speaker_packet(seq++, marker, unit), t));
    };
    EXPECT_EQ(st.interval_p99_ms(), 0.0);
    // 440 Hz, the host's test tone, needs 10 Hz steps to come out exact.
    for (int i = 0; i < 100; ++i) {
        usbsim::tone_fill(tone, 440, 48000, 6000, &phase);
        add(10ms, false, tone);
    }
    EXPECT_EQ(st.tone_hz(), 440u);
    EXPECT_DOUBLE_EQ(st.interval_p99_ms(), 10.1);  // 99 gaps of 10 ms
    // A talk spurt after a long pause: its first gap is no pacing fault.
    const std::array<uint8_t, 960> silence{};
    add(700ms, true, silence);
    for (int i = 0; i < 60; ++i) add(10ms, false, silence);
    EXPECT_DOUBLE_EQ(st.interval_p99_ms(), 10.1);
    EXPECT_EQ(st.tone_hz(), 440u) << "silence does not wipe the measured tone";
    add(30ms, false, silence);
    add(30ms, false, silence);
    add(30ms, false, silence);
    EXPECT_DOUBLE_EQ(st.interval_p99_ms(), 30.1);  // 3 of 162 gaps are late: above the 1 %
    // Each talk spurt counts its packets and those that carry sound; a new sender starts one too.
    seq = 40000;
    add(10ms, false, tone);
    const auto& spurts = st.spurts();
    ASSERT_EQ(spurts.size(), 3u);
    EXPECT_EQ(spurts[0].packets, 100u);
    EXPECT_EQ(spurts[0].audible, 100u);
    EXPECT_EQ(spurts[1].packets, 64u);
    EXPECT_EQ(spurts[1].audible, 0u);
    EXPECT_EQ(spurts[2].packets, 1u);
    EXPECT_EQ(spurts[2].audible, 1u);
}

TEST(PhoneSimSrtpKeys, KeysAreFreshAndTheirTextIsCheckedStrictly) {
    const auto a = phone_sim::make_srtp_master();
    const auto b = phone_sim::make_srtp_master();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::string text = phone_sim::base64_encode(*a);
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(phone_sim::ipp_srtp_key_body(*a), "<IppSrtpKey>inline:" + text + "</IppSrtpKey>\n");

    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {text, true},
        {"inline:" + text, true},
        {"\n" + text + "|2^31", true},
        {text.substr(0, 39), false},
        {text + "A", false},
        {text.substr(0, 38) + "==", false},
        {text.substr(0, 20) + "!" + text.substr(21), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = phone_sim::parse_srtp_key_text(c.text);
        ASSERT_EQ(key.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*key, *a);
        }
    }
}

}  // namespace
