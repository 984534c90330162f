#include "link/tls_connect.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/link_test_support.h"
#include "link/tls_tcp_connect.h"
#include "platform/registry/registry.h"
#include "platform/sync/clock.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "shell/main_window.h"
#include "shell/ui_notice_sink.h"
#include "test_pki.h"
#include "support/machine_config.h"

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using link_test::LinkStateGuard;
using link_test::LogCapture;

constexpr long kDay = test_pki::k_one_day_s;

// A loopback listener on a free port.
int listen_loopback(int backlog, uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

bool readable_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The phone's side of the link on loopback: accepts one connection and then either runs a TLS
// server (TLS 1.2, or TLS 1.3 alone) that answers one message, or stays silent.
class PhoneServer {
public:
    enum class Mode { tls12, tls13_only, silent };

    PhoneServer(Mode mode, const test_pki::Cert& cert) : mode_(mode)
    {
        listener_ = listen_loopback(1, port_);
        ctx_ = SSL_CTX_new(TLS_server_method());
        const int version = mode == Mode::tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(ctx_, version);
        SSL_CTX_set_max_proto_version(ctx_, version);
        BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
        X509* x = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
        X509_free(x);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        thread_ = std::thread([this] { serve(); });
    }
    ~PhoneServer()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
    }
    PhoneServer(const PhoneServer&) = delete;
    PhoneServer& operator=(const PhoneServer&) = delete;

    uint16_t port() const { return port_; }
    // Real-time wait until the PC has sent its first bytes (its ClientHello).
    bool wait_for_hello() const
    {
        for (int i = 0; i < 1000 && !hello_.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return hello_.load();
    }
    // Stops serving and waits for the server thread; then the results below are final.
    void finish()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        thread_ = std::thread([] {});
    }
    int accepted = 0;      // SSL_accept's result
    int version = 0;       // the protocol version agreed
    std::string received;  // the one message the PC sent

private:
    void serve()
    {
        if (!readable_within(listener_, 10000) || stop_)
            return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        if (mode_ == Mode::silent) {
            // Holds the connection without a word until the PC ends it.
            hello_ = readable_within(fd, 10000);
            char c[4096];
            while (!stop_ && readable_within(fd, 100) && recv(fd, c, sizeof c, 0) > 0) {
            }
            while (!stop_ && recv(fd, c, sizeof c, MSG_DONTWAIT) != 0)
                readable_within(fd, 100);
            close(fd);
            return;
        }
        link_test::set_receive_timeout(fd, 10);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        hello_ = true;
        accepted = SSL_accept(ssl);
        if (accepted == 1) {
            version = SSL_version(ssl);
            char buf[256];
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                received.assign(buf, static_cast<size_t>(n));
                SSL_write(ssl, "<ack/>", 6);
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hello_{false};
    std::thread thread_;
};

// The program's folder with the CA file, the hidden main window that owns the connection timer,
// the recording user interface, and the link state and log restored afterwards.
class TlsConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("tls_connect_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "caCerts");
        set_app_dir(dir_.string() + "/");
        ca_ = test_pki::make_ca("Test Phone CA");
        ASSERT_TRUE(test_pki::write_pem_file(ca_file(), ca_.cert_pem));
        main_ = ui::create_window(WndProc, "LMB");
        g_main_hwnd = main_;
        install_ui_notices();
        log_.emplace(DUVO_DBG_DBG);
    }
    void TearDown() override
    {
        ui::Message m;
        while (ui::peek_message(m)) {
        }
        ui::destroy_window(main_);
        g_main_hwnd = ui::Window{};
        g_app_running = 1;
        soft_device_state = NOT_INITIALIZED;
        test_support::change_config([&](machine_config& m) { m.tls_address_check_en = 1; });
        test_support::change_config([](machine_config& m) { std::memset(m.app_dir, 0, sizeof m.app_dir); });
        fs::remove_all(dir_);
    }

    static void set_app_dir(const std::string& dir)
    {
        test_support::change_config(
            [&](machine_config& m) { std::snprintf(m.app_dir, sizeof m.app_dir, "%s", dir.c_str()); });
    }
    std::string ca_file() const { return (dir_ / "caCerts" / "LumbrikCaCerts.pem").string(); }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    bool timer_armed() { return ui::kill_timer(main_, IDT_PROG_DLG_TIMER); }
    int attempts_logged()
    {
        const std::string text = log_->text();
        int n = 0;
        for (size_t at = 0; (at = text.find("waiting for TLS server", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    LinkStateGuard guard_;
    ui::FakeUi ui_;
    fs::path dir_;
    test_pki::Cert ca_;
    ui::Window main_;
    std::optional<LogCapture> log_;
};

TEST_F(TlsConnect, HandshakeOutcomes)
{
    const test_pki::Cert other_ca = test_pki::make_ca("Someone Else");
    struct Case {
        const char* what;
        test_pki::Cert cert;
        PhoneServer::Mode mode;
        int result;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"valid", test_pki::issue_cert(ca_, "phone", "127.0.0.1"), PhoneServer::Mode::tls12, 0,
         {"TLS: TCP connection successful (", "TLS: connected to MRQ successfully"}},
        // A certificate of the right CA for another phone, or for none: served from here, refused.
        {"another address", test_pki::issue_cert(ca_, "phone", "10.9.9.9"), PhoneServer::Mode::tls12, -1,
         {"error with certificate - error 64 at depth (0)", "(IP address mismatch)",
          "TLS: case 0x14090086: check for server cert"}},
        {"no address", test_pki::issue_cert(ca_, "phone", ""), PhoneServer::Mode::tls12, -1,
         {"error with certificate - error 64 at depth (0)", "TLS: case 0x14090086: check for server cert"}},
        {"a host name", test_pki::issue_cert(ca_, "phone", "phone.example"), PhoneServer::Mode::tls12, -1,
         {"error with certificate - error 64 at depth (0)"}},
        {"unknown CA", test_pki::issue_cert(other_ca, "phone", "127.0.0.1"), PhoneServer::Mode::tls12, -1,
         {"Subject: /CN=phone", "Issuer: /CN=Someone Else", "error with certificate - error 20 at depth (0)",
          "Untrusted Certificate,error=20", "TLS: case 0x14090086: check for server cert", "TLS: SSL_connect error 1",
          "TLS: failed due to (", "certificate verify failed"}},
        {"expired", test_pki::issue_cert(ca_, "phone", "127.0.0.1", -30 * kDay, 10 * kDay), PhoneServer::Mode::tls12, -1,
         {"TLS: Cert has expired, error 10", "TLS: case 0x14090086: check for server cert"}},
        {"not yet valid", test_pki::issue_cert(ca_, "phone", "127.0.0.1", 10 * kDay, 10 * kDay), PhoneServer::Mode::tls12,
         -1, {"TLS: Cert Not yet Valid, error 9", "TLS: case 0x14090086: check for server cert"}},
        {"TLS 1.3 only", test_pki::issue_cert(ca_, "phone", "127.0.0.1"), PhoneServer::Mode::tls13_only, -1,
         {"TLS: failed due to (", "TLS: failed to connect with MRQ"}},
    };
    for (const Case& c : cases) {
        log_.emplace(DUVO_DBG_DBG);
        PhoneServer phone(c.mode, c.cert);
        g_conn_mode = CONN_MODE_TLS;
        EXPECT_EQ(initiateTLSConn("127.0.0.1", phone.port()), c.result) << c.what;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(line)) << c.what << ": " << line << "\n" << log_->text();
        EXPECT_TRUE(timer_armed()) << c.what;
        // Success or not, the objects stay for the caller's clean-up.
        EXPECT_NE(g_ssl, nullptr) << c.what;
        EXPECT_NE(g_ssl_ctx, nullptr) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(sendTLSData(std::string_view("<hello/>")), 8);
            char buffer[1024];
            EXPECT_EQ(readTLSPacket(buffer), 6);
            EXPECT_STREQ(buffer, "<ack/>");
            phone.finish();
            EXPECT_EQ(phone.version, TLS1_2_VERSION);
            EXPECT_EQ(phone.received, "<hello/>");
        } else {
            EXPECT_FALSE(logged("TLS: connected to MRQ successfully")) << c.what;
        }
        if (c.mode == PhoneServer::Mode::tls13_only) {
            EXPECT_FALSE(logged("check for server cert"));
        }
        cleanupTLS();
        close_control_link();
    }
}

// A refused certificate is told once per phone, with the CA file it was checked against, however
// often the session retries; once the phone was accepted, a new refusal is told again.
TEST_F(TlsConnect, ARefusedPhoneCertificateIsToldOncePerPhoneNamingTheCaFile)
{
    const test_pki::Cert other_ca = test_pki::make_ca("Someone Else");
    const test_pki::Cert good = test_pki::issue_cert(ca_, "phone", "127.0.0.1");
    const test_pki::Cert refused = test_pki::issue_cert(other_ca, "phone", "127.0.0.1");
    test_support::TellCapture tell;
    for (int attempt = 0; attempt < 4; ++attempt) {
        PhoneServer phone(PhoneServer::Mode::tls12, attempt == 0 ? good : refused);
        g_conn_mode = CONN_MODE_TLS;
        EXPECT_EQ(initiateTLSConn("127.0.0.1", phone.port()), attempt == 0 ? 0 : -1);
        cleanupTLS();
        close_control_link();
    }
    const std::string told = "The phone at 127.0.0.1 was refused: its certificate does not check against the CA file " +
                             ca_file() + " (unable to get local issuer certificate)\n";
    EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": " + told);
    EXPECT_EQ(log_->count(told), 1u) << log_->text();
}

// With the address check off (sites whose phone certificates name no address) the chain alone
// decides, and every such link says so; with it on, the user is told once per phone which setting
// would let the phone in.
TEST_F(TlsConnect, TheAddressCheckIsOnUnlessTheSettingTurnsItOff)
{
    const test_pki::Cert unnamed[] = {test_pki::issue_cert(ca_, "phone", "10.9.9.9"),
                                      test_pki::issue_cert(ca_, "phone", "")};
    const std::string off_line =
        "TLS: the certificate of the phone at 127.0.0.1 is not checked for its address (TLS_ADDRESS_CHECK_EN is 0)";
    test_support::change_config([&](machine_config& m) { m.tls_address_check_en = 0; });
    for (const test_pki::Cert& cert : unnamed) {
        PhoneServer phone(PhoneServer::Mode::tls12, cert);
        g_conn_mode = CONN_MODE_TLS;
        EXPECT_EQ(initiateTLSConn("127.0.0.1", phone.port()), 0) << log_->text();
        cleanupTLS();
        close_control_link();
    }
    EXPECT_EQ(log_->count(off_line), 2u) << log_->text();
    // An unknown CA is refused all the same.
    {
        PhoneServer phone(PhoneServer::Mode::tls12, test_pki::issue_cert(test_pki::make_ca("Someone Else"), "phone", ""));
        EXPECT_EQ(initiateTLSConn("127.0.0.1", phone.port()), -1);
        cleanupTLS();
        close_control_link();
    }

    test_support::change_config([&](machine_config& m) { m.tls_address_check_en = 1; });
    log_.emplace(DUVO_DBG_DBG);
    test_support::TellCapture tell;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PhoneServer phone(PhoneServer::Mode::tls12, unnamed[0]);
        EXPECT_EQ(initiateTLSConn("127.0.0.1", phone.port()), -1);
        cleanupTLS();
        close_control_link();
    }
    EXPECT_EQ(log_->count("is not checked for its address"), 0u);
    const std::string told = std::string(program_invocation_short_name) +
                             ": The phone at 127.0.0.1 was refused: its certificate does not name that address; where the "
                             "phones' certificates name no address, set \"TLS_ADDRESS_CHECK_EN\"=dword:00000000 in " +
                             platform::registry::hive_path(platform::registry::Hive::machine) + "\n";
    EXPECT_EQ(tell.text(), told);
}

// Without the machine settings the CA file's folder is unknown: the user reads which settings file
// is missing or unreadable, then which CA file was looked for.
TEST_F(TlsConnect, AMissingSettingsFileIsToldBeforeTheCaFile)
{
    const char* old = std::getenv("KALVEX_MACHINE_REGISTRY");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const std::string file = (dir_ / "caCerts" / "LumbrikCaCerts.pem").string();
    struct Case {
        std::string settings;
        std::string told;
    };
    const Case cases[] = {
        {(dir_ / "machine.reg").string(), (dir_ / "machine.reg").string() + " does not exist"},
        {file + "/machine.reg", file + "/machine.reg cannot be read: Not a directory"},
    };
    set_app_dir("");
    for (const Case& c : cases) {
        setenv("KALVEX_MACHINE_REGISTRY", c.settings.c_str(), 1);
        test_support::TellCapture tell;
        g_app_running = 1;
        EXPECT_EQ(initiateTLSConn("127.0.0.1", 24804), -1);
        cleanupTLS();
        const std::string text = tell.text();
        const size_t settings = text.find("Machine settings file " + c.told +
                                          ": \"Path\", the folder of caCerts/LumbrikCaCerts.pem, is not set\n");
        const size_t ca = text.find("The CA file caCerts/LumbrikCaCerts.pem is missing or unreadable");
        EXPECT_NE(settings, std::string::npos) << text;
        EXPECT_NE(ca, std::string::npos) << text;
        EXPECT_LT(settings, ca);
    }
    saved ? setenv("KALVEX_MACHINE_REGISTRY", saved->c_str(), 1) : unsetenv("KALVEX_MACHINE_REGISTRY");
}

TEST_F(TlsConnect, ClosedPortGivesNoConnectionAndNoHandshake)
{
    uint16_t port = 0;
    close(listen_loopback(1, port));  // a port nobody listens on
    EXPECT_EQ(initiateTLSConn("127.0.0.1", port), -2);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_TRUE(logged("TLS: TCP connection failed, WSAEWOULDBLOCK ==> (111)"));
    EXPECT_TRUE(logged("TLS: Received conn event"));
    EXPECT_TRUE(logged("TLS: failed to connect with MRQ"));
    EXPECT_FALSE(logged("TLS: doing SSL_connect"));
    EXPECT_FALSE(timer_armed());
    // A failed set-up still leaves its context for cleanupTLS, and blocks the next one until then.
    EXPECT_EQ(initiateTLSConn("127.0.0.1", port), -1);
    cleanupTLS();
    EXPECT_EQ(initiateTLSConn("127.0.0.1", port), -2);
}

TEST_F(TlsConnect, ExistingContextRefusesASecondSetUp)
{
    link_test::PlainPhone phone;
    const SOCKET link = g_server_socket.load();
    {
        std::lock_guard lock(g_control_link_lock);
        g_ssl_ctx = SSL_CTX_new(TLS_client_method());
    }
    EXPECT_EQ(initiateTLSConn("192.168.100.200:24804", 24804), -1);
    EXPECT_TRUE(logged("TLS: SSL context already exist "));
    EXPECT_EQ(phone_address(), "192.168.100.200");  // the new host, cut to 15 characters
    EXPECT_EQ(g_server_socket.load(), link);
    EXPECT_FALSE(logged("TLS: creating the context"));
}

TEST_F(TlsConnect, UnusableCaFileStopsTheApplication)
{
    struct Case {
        const char* what;
        std::string app_dir;  // "Path"
        const char* contents;  // nullptr: no file
        const char* line;
    };
    const std::string dir = dir_.string();
    const Case cases[] = {
        {"missing", dir + "/", nullptr, "TLS: failed, check your CAfile or CApath ("},
        {"not PEM", dir + "/", "not a certificate\n", "TLS: failed, file exists, but doesn't seems to be a proper PEM format"},
        {"Path without final slash", dir, nullptr, "TLS: failed, check your CAfile or CApath ("},
    };
    for (const Case& c : cases) {
        log_.emplace(DUVO_DBG_DBG);
        set_app_dir(c.app_dir);
        fs::remove(ca_file());
        if (c.contents != nullptr) {
            ASSERT_TRUE(test_pki::write_pem_file(ca_file(), c.contents));
        }
        g_app_running = 1;
        const size_t boxes_before = ui_.boxes().size();

        EXPECT_EQ(initiateTLSConn("127.0.0.1", 24804), -1) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log_->text();
        EXPECT_EQ(g_app_running.load(), 0) << c.what;
        const auto boxes = ui_.boxes();
        ASSERT_EQ(boxes.size(), boxes_before + 1) << c.what;
        EXPECT_EQ(boxes.back().box.text, "Could not find " + ca_file() + ", please re-install") << c.what;
        EXPECT_EQ(boxes.back().box.caption, "Pellucor: Certificate Failure");
        EXPECT_EQ(boxes.back().box.icon, ui::MbIcon::information);
        EXPECT_EQ(boxes.back().box.buttons, ui::MbButtons::ok);
        EXPECT_NE(g_ssl_ctx, nullptr) << c.what;  // kept for cleanupTLS
        EXPECT_FALSE(logged("TLS: Received conn event")) << c.what;
        cleanupTLS();
    }
}

// Runs initiateTLSConn on a thread of its own, as the session does.
class SetUpThread {
public:
    SetUpThread(std::string host, uint16_t port)
        : thread_([this, host = std::move(host), port] { result = initiateTLSConn(host, port); })
    {
    }
    ~SetUpThread() { join(); }
    SetUpThread(const SetUpThread&) = delete;
    SetUpThread& operator=(const SetUpThread&) = delete;
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> result{1};

private:
    std::thread thread_;
};

// A phone that accepts TCP and never answers the handshake: the connection timer's handler on
// the main window shuts the socket down, which ends the handshake.
TEST_F(TlsConnect, SilentPhoneIsCutOffByTheConnectionTimer)
{
    platform::VirtualClock clock;
    PhoneServer phone(PhoneServer::Mode::silent, test_pki::issue_cert(ca_, "phone", "127.0.0.1"));
    soft_device_state = CONNECTING;
    g_conn_mode = CONN_MODE_TLS;
    SetUpThread setup("127.0.0.1", phone.port());
    ASSERT_TRUE(phone.wait_for_hello());

    clock.advance(kConnectionTimerMs - 10);
    ui::Message m;
    EXPECT_FALSE(ui::peek_message(m));
    EXPECT_EQ(setup.result.load(), 1) << "the handshake still waits";

    clock.advance(10);
    ASSERT_TRUE(ui::peek_message(m));
    EXPECT_EQ(m.id, ui::kMsgTimer);
    EXPECT_EQ(m.wparam, IDT_PROG_DLG_TIMER);
    ui::dispatch_message(m);
    setup.join();
    EXPECT_EQ(setup.result.load(), -1);
    EXPECT_TRUE(logged("TLS: doing SSL_connect done("));
    EXPECT_TRUE(logged("TLS: failed to connect with MRQ\n"));
    EXPECT_NE(g_server_socket.load(), INVALID_SOCKET) << "left for close_control_link";
}

// Connect calls that fail at once are repeated a second apart until the set-up stops waiting at
// 6 s; the connect thread is gone well before 9 s.
TEST_F(TlsConnect, UnreachableAddressRetriesUntilTheAbort)
{
    platform::VirtualClock clock;
    clock.set_auto_advance(2);  // the set-up and its connect thread
    const int64_t start = platform::now_ms();
    // TCP to a multicast address has no route.
    EXPECT_EQ(initiateTLSConn("224.0.0.1", 24804), -2);
    const int64_t took = platform::now_ms() - start;
    EXPECT_GE(took, kConnectEventWaitMs);
    EXPECT_LT(took, kConnectEventWaitMs + kConnectEndWaitMs);
    EXPECT_TRUE(logged("TLS: TCP connection failed, No route to host"));
    EXPECT_TRUE(logged("TLS: TCP connection with MRQ, err(101), waiting for TLS server 1 sec"));
    EXPECT_TRUE(logged("TLS: conn event timedout"));
    EXPECT_FALSE(logged("TLS: Terminating connection thread"));
    EXPECT_GE(attempts_logged(), 6);
    EXPECT_LE(attempts_logged(), 7);
    EXPECT_EQ(g_tls_connect_abort.load(), 1u);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(timer_armed());
}

// A listener whose queue is full drops the SYN: the pending connect is given 5 s.
TEST_F(TlsConnect, UnansweredConnectTimesOutAfterFiveSeconds)
{
    uint16_t port = 0;
    const int listener = listen_loopback(0, port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    platform::VirtualClock clock;
    clock.set_auto_advance(2);
    const int64_t start = platform::now_ms();
    EXPECT_EQ(initiateTLSConn("127.0.0.1", port), -2);
    EXPECT_EQ(platform::now_ms() - start, kPendingConnectMs);
    EXPECT_TRUE(logged("TLS: TCP connection failed, WSAEWOULDBLOCK ==> WSAETIMEDOUT"));
    EXPECT_EQ(attempts_logged(), 0);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    close(filler);
    close(listener);
}

// Ending the link while its connect is pending (an exit, say) does not wait for the connect's
// time-out: the shutdown ends it, and the socket is closed once.
TEST_F(TlsConnect, CloseDuringAPendingConnectEndsItAtOnce)
{
    uint16_t port = 0;
    const int listener = listen_loopback(0, port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    platform::VirtualClock clock;  // frozen: only the shutdown can end the waits
    SetUpThread setup("127.0.0.1", port);
    ASSERT_TRUE(clock.wait_blocked(2));
    const SOCKET pending = g_server_socket.load();
    ASSERT_NE(pending, INVALID_SOCKET);
    EXPECT_EQ(close_control_link(), 0);
    setup.join();
    EXPECT_EQ(setup.result.load(), -2);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_TRUE(logged("TLS: Received conn event"));
    close(filler);
    close(listener);
}

}  // namespace
