// The phone session: choosing the phone in the manual mode (with the virtual clock for the 20 s
// retry), and whole sessions against a scripted phone on loopback inside a network namespace of
// their own (the discovery and control ports are fixed): the state walk, the plug-in, the teardown
// order and what follows each way a session ends.
#include "app/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/vdi_watch.h"
#include "common/app_running.h"
#include "common/config_block.h"
#include "common/link_state.h"
#include "common/media_flags.h"
#include "common/phone_endpoint.h"
#include "common/power_state.h"
#include "common/session_state.h"
#include "link/association.h"
#include "link/control_link.h"
#include "link/discovery.h"
#include "link/link_test_support.h"
#include "link/pair_code.h"
#include "platform/bus/fake_bus.h"
#include "platform/net/netns.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/window.h"
#include "resources/resource.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/ui_notice_sink.h"
#include "shell/worker.h"
#include "support/program_path.h"
#include "test_pki.h"
#include "usbdev/bus_client.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_identity.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace ui = platform::ui;
namespace bus = platform::bus;
using namespace std::chrono_literals;

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string phone_response(std::string_view body)
{
    return std::string(kDeclaration) + "<response protocolVersion=\"1\" requestId=\"1\">\n" + std::string(body) +
           "</response>\n";
}

std::string phone_request(std::string_view body)
{
    return std::string(kDeclaration) + "<request protocolVersion=\"1\" requestId=\"1\">\n" + std::string(body) +
           "</request>\n";
}

size_t waiting_line_count(const std::string& text)
{
    size_t n = 0;
    for (size_t at = text.find("Waiting for Session connect event"); at != std::string::npos;
         at = text.find("Waiting for Session connect event", at + 1))
        ++n;
    return n;
}

using link_test::LogCapture;

// Real-time bound on anything a test waits for; only a broken session comes near it.
constexpr auto kRealBound = 10s;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kRealBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Keeps the process-wide values a session reads and writes, and puts them back.
class SessionGlobals {
public:
    SessionGlobals()
        : pair_mode_(pairing_choices().mode.load())
    {
        std::memcpy(paircode_, pairing_choices().code, sizeof pairing_choices().code);
        reset();
    }
    ~SessionGlobals()
    {
        reset();
        pairing_choices().mode = pair_mode_;
        std::memcpy(pairing_choices().code, paircode_, sizeof pairing_choices().code);
    }

private:
    static void reset()
    {
        cleanupTLS();
        close_control_link();
        g_conn_mode = CONN_MODE_NONE;
        link_state_reset();
        g_app_running = 1;
        g_manual_ip = 0;
        g_pair_error = PAIR_ERR_NONE;
        g_pair_retry = 0;
        g_unpair_requested = 0;
        suspend_state = 0;
        g_phone_endpoint_present = 0;
        soft_device_state = NOT_INITIALIZED;
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
    }

    uint32_t pair_mode_;
    test_support::ScopedConfig config_;
    char paircode_[sizeof pairing_choices().code];
};

class SessionTest : public testing::Test {
protected:
    void run_against_simulator(const char* transport, uint32_t mode);
    void SetUp() override
    {
        window_ = ui::create_window(ui::default_window_proc, "LMB");
        ASSERT_TRUE(window_);
        g_main_hwnd = window_;
        install_ui_notices();
        test_support::change_config([](machine_config& m) {
            m.notify_msg_en = 1;
            m.err_msgbox_en = 1;
        });
        // Every session opens this event by name; the test holds it as the main routine does.
        manual_pair_ = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
        ASSERT_TRUE(manual_pair_);
    }
    void TearDown() override
    {
        if (session_) {
            manual_pair_.set();
            EXPECT_TRUE(session_ended()) << "the session did not end";
        }
        g_main_hwnd = ui::Window{};
        ui::destroy_window(window_);
        std::error_code ignored;
        std::filesystem::remove_all(scratch("session_app"), ignored);
        std::filesystem::remove_all(scratch("session_sim_certs"), ignored);
    }

    // A folder of this test process's own: the test cases run as processes side by side.
    static std::filesystem::path scratch(const std::string& name)
    {
        return std::filesystem::path(testing::TempDir()) / (name + "_" + std::to_string(getpid()));
    }

    // Posted messages reach the queue of the thread that made the window: a body that runs on a
    // thread of its own makes the main window there.
    void own_window()
    {
        ui::destroy_window(window_);
        window_ = ui::create_window(ui::default_window_proc, "LMB");
        ASSERT_TRUE(window_);
        g_main_hwnd = window_;
    }

    void start_session()
    {
        session_ = platform::start_thread([] { discovery_server(); }, "session");
        ASSERT_TRUE(session_);
    }
    bool session_ended(std::chrono::milliseconds bound = kRealBound)
    {
        return eventually([&] { return session_.ended(); }, bound);
    }

    // Messages posted to the main window since the last call: (id, command id or 0).
    struct Posted {
        uint32_t id;
        uint16_t command;
    };
    std::vector<Posted> take_posted()
    {
        std::vector<Posted> out;
        ui::Message m;
        while (ui::peek_message(m)) {
            if (m.id == ui::kMsgTimer)
                continue;
            out.push_back({m.id, m.id == ui::kMsgCommand ? ui::command_id(m.wparam) : uint16_t{0}});
        }
        return out;
    }
    bool posted_error_dialog(const std::vector<Posted>& posted)
    {
        for (const Posted& p : posted)
            if (p.id == IDM_PAIR_ERROR_DLG)
                return true;
        return false;
    }

    void write_ca(const test_pki::Cert& ca)
    {
        const std::filesystem::path dir = scratch("session_app");
        std::filesystem::create_directories(dir / "caCerts");
        ASSERT_TRUE(test_pki::write_pem_file((dir / "caCerts" / "LumbrikCaCerts.pem").string(), ca.cert_pem));
        test_support::change_config(
            [&](machine_config& m) { std::snprintf(m.app_dir, sizeof m.app_dir, "%s/", dir.string().c_str()); });
    }

    SessionGlobals globals_;
    LogCapture log_{DUVO_DBG_DBG};
    ui::FakeUi ui_;
    ui::Window window_;
    platform::Event manual_pair_;
    platform::Thread session_;
};

// ---- Manual mode ------------------------------------------------------------------------------

TEST_F(SessionTest, ManualModeWithoutCodeOrAddressAsksForTheDialogAndEndsOnTheEvent)
{
    platform::VirtualClock clock;
    pairing_choices().mode = PAIR_MODE_MANUAL;
    test_support::change_config([&](machine_config& m) { m.ip_pairing_en = 1; });
    start_session();
    ASSERT_TRUE(clock.wait_blocked(1));

    const auto posted = take_posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, ui::kMsgCommand);
    EXPECT_EQ(posted[0].command, IDM_TRAY_PAIR);
    EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(WAITING_FOR_CONNECTION));
    // Waiting for a choice is not a connection attempt: no socket, no tray change, however long.
    clock.advance(10 * 60 * 1000);
    ASSERT_TRUE(clock.wait_blocked(1));
    EXPECT_FALSE(session_.ended());
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_TRUE(ui_.tray_events().empty());

    manual_pair_.set();
    ASSERT_TRUE(session_ended());
    EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
    EXPECT_NE(log_.text().find("Waiting for the passcode.."), std::string::npos);
}

// What the last phone accepted or asked for is not the next phone's: a new session starts with
// none of it, so no RTP goes out before this phone's PBDone, no SRTP before its own key exchange,
// and the phone's key, even when the same, builds a new receive session.
TEST_F(SessionTest, ANewSessionStartsWithNoneOfTheLastPhonesMediaState)
{
    struct Flag {
        const char* name;
        std::atomic<uint32_t>* flag;
    };
    const Flag flags[] = {
        {"playback accepted", &g_media_flags.playback_acked},
        {"microphone session ready", &g_media_flags.mic_ready},
        {"SRTP asked for", &g_media_flags.srtp_enabled},
        {"phone key present", &g_media_flags.srtp_key_present},
        {"phone key changed", &g_media_flags.rx_key_changed},
    };
    const std::array<uint8_t, SRTP_MASTER_LEN> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Flag& f : flags)
        *f.flag = 1;
    ASSERT_TRUE(hand_over_phone_key(key));

    platform::VirtualClock clock;
    pairing_choices().mode = PAIR_MODE_MANUAL;  // no code: the session waits for the pair dialog
    start_session();
    ASSERT_TRUE(clock.wait_blocked(1));
    for (const Flag& f : flags)
        EXPECT_EQ(f.flag->load(), 0u) << f.name;
    EXPECT_TRUE(hand_over_phone_key(key)) << "the last phone's key still counts as this phone's";
    manual_pair_.set();
    ASSERT_TRUE(session_ended());
}

// A stored code that does not decode, and a phone that cannot be reached, are both network failures
// of the manual mode: the notice, then a new try after 20 s or as soon as a new choice is made.
TEST_F(SessionTest, ManualModeFailureRetriesAfterTwentySecondsOrOnANewChoice)
{
    const test_pki::Cert ca = test_pki::make_ca("session test CA");
    write_ca(ca);
    char reachable_code[kPairCodeLength + 1] = {};
    // Nothing listens on this loopback address.
    ASSERT_EQ(IPToPasscodeEncoderAt("127.0.0.77", 1'700'000'000, reachable_code), 1);

    struct Case {
        const char* name;
        const char* code;
        bool new_choice;  // the manual-pair event ends the wait instead of the timer
        const char* failure_line;
    };
    const Case cases[] = {
        {"undecodable code, timer", "!!!!!!!!", false, "Failed to decode the passcode"},
        {"undecodable code, new choice", "!!!!!!!!", true, "Failed to decode the passcode"},
        {"no phone at the code's address", reachable_code, false, "MRQ(127.0.0.77:24804)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DUVO_DBG_DBG);
        platform::VirtualClock clock;
        pairing_choices().mode = PAIR_MODE_MANUAL;
        test_support::change_config([&](machine_config& m) { m.ip_pairing_en = 1; });
        g_manual_ip = htonl(0x7F000063);  // a typed address never wins over a stored code
        std::snprintf(pairing_choices().code, sizeof pairing_choices().code, "%s", c.code);
        take_posted();
        start_session();

        ASSERT_TRUE(eventually([&] { return log.text().find("Triggering timer for manual pair retry") != std::string::npos; }));
        ASSERT_TRUE(clock.wait_blocked(1));
        EXPECT_TRUE(posted_error_dialog(take_posted()));
        EXPECT_EQ(g_pair_error.load(), static_cast<uint32_t>(PAIR_ERR_NETWORK));
        EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
        EXPECT_NE(log.text().find(c.failure_line), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("127.0.0.99"), std::string::npos);

        if (c.new_choice) {
            manual_pair_.set();
            ASSERT_TRUE(session_ended());
            EXPECT_NE(log.text().find("Manual pair event is triggered. Retrying to Pair"), std::string::npos);
        } else {
            clock.advance(20000 - 1);  // the manual retry comes after 20 s
            ASSERT_TRUE(clock.wait_blocked(1));
            EXPECT_FALSE(session_.ended());
            clock.advance(1);
            ASSERT_TRUE(session_ended());
            EXPECT_NE(log.text().find("Timer elapsed. Retrying to Pair"), std::string::npos);
        }
        EXPECT_EQ(g_pair_error.load(), static_cast<uint32_t>(PAIR_ERR_NONE));
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
        EXPECT_EQ(session_failures_in_a_row(), 0u);
        session_.close();
    }
}

// A phone that rejects the code: the invalid-code notice and a wait that only a new code ends.
TEST_F(SessionTest, ManualModeRejectedCodeWaitsForANewCode)
{
    const auto body = [&] {
        own_window();
        const test_pki::Cert ca = test_pki::make_ca("session test CA");
        const test_pki::Cert leaf = test_pki::issue_cert(ca, "phone", "127.0.0.1");
        write_ca(ca);

        // The phone: TLS 1.2 on the control port, a "Failed" verdict on the pair code.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(MANUAL_CONTROL_PORT);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::atomic<bool> verdict_sent{false};
        std::thread phone([&] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
            const int fd = accept(listener, nullptr, nullptr);
            link_test::set_receive_timeout(fd, 10);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string got;
                char buf[2048];
                while (got.find("</request>") == std::string::npos) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
                const std::string answer = phone_response("<Passcode>Failed</Passcode>\n");
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                verdict_sent = true;
                while (SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
            SSL_free(ssl);
            close(fd);
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(cb);
            BIO_free(kb);
            SSL_CTX_free(ctx);
        });

        char code[kPairCodeLength + 1] = {};
        ASSERT_EQ(IPToPasscodeEncoderAt("127.0.0.1", 1'700'000'000, code), 1);
        pairing_choices().mode = PAIR_MODE_MANUAL;
        std::snprintf(pairing_choices().code, sizeof pairing_choices().code, "%s", code);
        {
            platform::VirtualClock clock;
            start_session();
            ASSERT_TRUE(eventually([&] { return posted_error_dialog(take_posted()); })) << log_.text();
            // The phone marks its verdict sent only once its write returns, which may be after
            // the dialog.
            EXPECT_TRUE(eventually([&] { return verdict_sent.load(); }));
            EXPECT_EQ(g_pair_error.load(), static_cast<uint32_t>(PAIR_ERR_INVALID_CODE));
            // The link is gone before the wait, and no timer ends the wait.
            ASSERT_TRUE(eventually([] { return g_server_socket.load() == INVALID_SOCKET; }));
            clock.advance(10 * MANUAL_PAIR_RETRY_MS);
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(session_.ended());
            manual_pair_.set();
            ASSERT_TRUE(session_ended());
        }
        EXPECT_NE(log_.text().find("Manual pair event is triggered"), std::string::npos);
        EXPECT_EQ(log_.text().find("Timer elapsed"), std::string::npos);
        phone.join();
        close(listener);
    };
    RUN_IN_NETNS(body);
}

// ---- Whole sessions against a scripted phone ------------------------------------------------------

// One discovery announcement of a phone at 127.0.0.1 to the PC's port 2080.
void announce(uint16_t control_port, uint8_t proto)
{
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in pc{};
    pc.sin_family = AF_INET;
    pc.sin_port = htons(2080);
    pc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t a[16] = {};
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    std::memcpy(a + 0, &ip, 4);               // phone address
    const uint16_t port = htons(control_port);
    std::memcpy(a + 4, &port, 2);             // control port
    a[6] = 6, a[7] = 0, a[8] = 0;             // firmware version 6.0.0
    a[9] = 0x11, a[10] = 0x22, a[11] = 0x33;  // rest of the MAC address
    a[15] = proto;                            // 2 TLS, else plain TCP
    sendto(udp, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&pc), sizeof pc);
    close(udp);
}

// The phone's side of an automatic-mode session over plain TCP: it announces itself on the
// discovery port until the PC connects, answers the initial exchange, and then does what the test
// asks.
class ScriptedPhone {
public:
    ScriptedPhone()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        control_port_ = ntohs(addr.sin_port);
    }
    ~ScriptedPhone()
    {
        if (fd_ >= 0)
            close(fd_);
        close(listener_);
    }

    // Announces until the PC connects; false when it never does.
    bool announce_and_accept()
    {
        const auto end = std::chrono::steady_clock::now() + kRealBound;
        while (std::chrono::steady_clock::now() < end) {
            announce(control_port_, 1);
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                fd_ = accept(listener_, nullptr, nullptr);
                link_test::set_receive_timeout(fd_, 10);
                return fd_ >= 0;
            }
        }
        return false;
    }

    // Reads until the PC's messages hold `text`.
    bool read_until(std::string_view text)
    {
        char buf[2048];
        while (received_.find(text) == std::string::npos) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            received_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Answers the mode, GRUU and media-port requests in one write.
    bool answer_initial_exchange(uint16_t media_port)
    {
        if (!read_until("GruuRequest"))
            return false;
        link_test::send_all(fd_, phone_response("<ModeResp micMute=0 micVol=90 speakerMute=0 speakerVol=70 serial=SIM1 >Normal</ModeResp>\n"
                                                "<Gruu>sip:room@example.test\n</Gruu>\n<MediaPort>" +
                                                std::to_string(media_port) + "\n</MediaPort>\n"));
        return true;
    }
    void send(std::string_view s) { link_test::send_all(fd_, s); }
    void hang_up()
    {
        close(fd_);
        fd_ = -1;
    }

private:
    int listener_ = -1;
    int fd_ = -1;
    uint16_t control_port_ = 0;
    std::string received_;
};

// How a served session ends, and what must follow.
struct Ending {
    const char* name;
    bool paired;         // the phone said "Paired" before the end
    void (*end)(ScriptedPhone&);
    bool waits;          // the session waits for the manual-pair event
    bool tray_unpaired;  // the tray returns to "Not Paired"
    uint32_t failures;   // sessions in a row that ended at once on a failure, this one included
    bool reroute = false;  // Audio Re-route mode: the audio threads are the worker's, not the session's
};

void phone_hangs_up(ScriptedPhone& phone) { phone.hang_up(); }
// The bus service of the running session (a new one serves each session).
bus::FakeBus* s_session_bus = nullptr;
void bus_dies(ScriptedPhone&) { s_session_bus->close_channel(); }
void phone_says_unpaired(ScriptedPhone& phone) { phone.send(phone_request("<Status>UnPaired</Status>\n")); }
void user_unpairs(ScriptedPhone&)
{
    g_unpair_requested = 1;
    close_control_link();
}
void pc_suspends(ScriptedPhone&)
{
    suspend_state = 1;
    close_control_link();
}
void desktop_disconnects(ScriptedPhone&)
{
    g_citrix.present = 1;
    g_citrix.vdi_disconnected = 1;
    close_control_link();
}

TEST_F(SessionTest, ServedSessionTearsDownInOrderAndFollowsItsEnding)
{
    const Ending endings[] = {
        {"phone hangs up while paired", true, phone_hangs_up, false, true, 0},
        // The bus service dies: the session ends as on a lost link, and the next one plugs in anew.
        {"bus dies while paired", true, bus_dies, false, true, 0},
        {"phone says UnPaired", true, phone_says_unpaired, false, true, 0},
        {"user unpairs while paired", true, user_unpairs, true, true, 0},
        {"PC suspends while paired", true, pc_suspends, false, true, 0},
        {"virtual desktop disconnects while paired", true, desktop_disconnects, true, true, 0},
        {"Audio Re-route mode, phone hangs up while paired", true, phone_hangs_up, false, true, 0, true},
        // The next session waits for an announcement: no failure counts, nothing pauses.
        {"link lost while enumerating", false, phone_hangs_up, false, false, 0},
        {"user unpairs while enumerating", false, user_unpairs, false, false, 0},
    };
    const auto body = [&] {
        own_window();
        for (const Ending& e : endings) {
            SCOPED_TRACE(e.name);
            LogCapture log(DUVO_DBG_INFO);
            auto fake = std::make_shared<bus::FakeBus>();
            fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}};
            bus::set_bus_backend(fake->backend());
            s_session_bus = fake.get();
            pairing_choices().mode = PAIR_MODE_AUTO;
            test_support::change_config([&](machine_config& m) { m.playback_mode_en = e.reroute ? 0 : 1; });
            suspend_state = 0;
            g_unpair_requested = 0;
            g_citrix.present = 0;
            // In the re-route mode slot 0 holds the worker's render thread, which the session leaves alone.
            platform::Thread worker_render;
            if (e.reroute) {
                worker_render = platform::start_thread(
                    [] { platform::wait_one(platform::stop_request_item(), platform::kInfinite); }, "reroute-render");
                thread_table_put(THREAD_SLOT_RENDER, worker_render);
            }
            const size_t tray_before = ui_.tray_events().size();

            ScriptedPhone phone;
            {
                platform::VirtualClock clock;
                start_session();
                ASSERT_TRUE(phone.announce_and_accept());
                ASSERT_TRUE(phone.answer_initial_exchange(41000));
                ASSERT_TRUE(phone.read_until("PCLockStatus"));
                ASSERT_TRUE(eventually([] { return thread_table_used(THREAD_SLOT_KEEPALIVE); }));
                EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(ENUMERATING));
                for (size_t slot : {THREAD_SLOT_SOFT_DEVICE, THREAD_SLOT_INTR_EP, THREAD_SLOT_RENDER})
                    EXPECT_TRUE(thread_table_used(slot)) << "slot " << slot;
                for (size_t slot : {THREAD_SLOT_CAPTURE, THREAD_SLOT_RTP_RECEIVE})
                    EXPECT_EQ(thread_table_used(slot), !e.reroute) << "slot " << slot;
                EXPECT_EQ(g_media_link.socket.load() != INVALID_SOCKET, !e.reroute);
                if (!e.reroute) {
                    // The media socket was bound before the phone was told its port, and the phone
                    // was told the port bound.
                    EXPECT_TRUE(g_media_link.bound.load());
                    EXPECT_TRUE(phone.read_until("<ClientMediaPort>" + std::to_string(g_media_link.local_port.load()) +
                                                 "</ClientMediaPort>\n"));
                }
                if (e.paired) {
                    phone.send(phone_request("<Status>Paired</Status>\n"));
                    ASSERT_TRUE(eventually([] { return soft_device_state.load() == PAIRED; }));
                }

                e.end(phone);
                // The teardown sleeps while the driver removes the device: move time along until
                // the session ends or waits for the user.
                const auto waiting = [&] { return log.text().find("Waiting for Session connect event") != std::string::npos; };
                ASSERT_TRUE(eventually([&] {
                    clock.advance(250);
                    return session_.ended() || waiting();
                }));
                if (e.waits) {
                    ASSERT_TRUE(waiting());
                    clock.advance(10 * 60 * 1000);
                    std::this_thread::sleep_for(20ms);
                    EXPECT_FALSE(session_.ended());
                    EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
                    manual_pair_.set();
                }
                ASSERT_TRUE(session_ended());
            }
            session_.close();
            bus::set_bus_backend(nullptr);
            g_citrix.present = 0;
            if (e.reroute) {
                EXPECT_TRUE(thread_table_used(THREAD_SLOT_RENDER));
                EXPECT_FALSE(worker_render.ended());
                thread_table_take(THREAD_SLOT_RENDER).close();
                EXPECT_TRUE(platform::stop_and_reap(worker_render, 5000));
            }

            const std::string text = log.text();
            EXPECT_EQ(waiting_line_count(text), e.waits ? 1u : 0u);
            EXPECT_EQ(session_failures_in_a_row(), e.failures);
            EXPECT_EQ(text.find("times in a row; next attempt in"), std::string::npos);
            // The teardown order.
            const char* order[] = {
                "opened the Kalvex Virtual USB driver node",
                "TCP Starts listening",
                "detaching device",
                "Terminated softdevice thread",
                "Closing the device handle",
                "Terminated interrupt endpoint thread",
                "Terminated keepalive thread",
                "Terminated render thread",
                "Terminated capture thread",
                "Terminated samples receive thread",
                "discovery thread exit",
            };
            size_t at = 0;
            for (const char* line : order) {
                const bool audio = std::strstr(line, "render") != nullptr || std::strstr(line, "capture") != nullptr ||
                                   std::strstr(line, "samples") != nullptr;
                if (audio && e.reroute) {
                    EXPECT_EQ(text.find(line), std::string::npos) << line;
                    continue;
                }
                const size_t found = text.find(line, at);
                ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
                at = found;
            }
            // The identity record went to the driver, and the device was unplugged again.
            const auto controls = fake->controls();
            const std::vector<uint8_t> expected = [] {
                usbip_usb_device d;
                d.busnum = 1;
                d.devnum = 1;
                d.speed = 2;
                d.idVendor = VUSB_VENDOR_ID;
                d.idProduct = VUSB_PRODUCT_ID;
                d.bcdDevice = 0x0009;
                d.bConfigurationValue = 1;
                d.bNumConfigurations = 1;
                d.bNumInterfaces = 4;
                const auto r = vbus_plugin_record(d, usbip_usb_interface{}, 1);
                return std::vector<uint8_t>(r.begin(), r.end());
            }();
            bool plugged = false;
            bool unplugged = false;
            const auto unplug = vbus_unplug_record(1);
            for (const bus::FakeControlCall& call : controls) {
                plugged = plugged || call.input == expected;
                unplugged = unplugged || (plugged && call.input == std::vector<uint8_t>(unplug.begin(), unplug.end()));
            }
            EXPECT_TRUE(plugged);
            EXPECT_TRUE(unplugged);

            // Nothing of the session is left behind.
            EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
            EXPECT_EQ(g_media_link.socket.load(), INVALID_SOCKET);
            for (size_t slot = 0; slot < THREAD_TABLE_SLOTS; ++slot)
                EXPECT_FALSE(thread_table_used(slot)) << "slot " << slot;
            EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));

            const auto tray = ui_.tray_events();
            ASSERT_GT(tray.size(), tray_before);
            const ui::TrayRecord& last = tray.back().record;
            EXPECT_EQ(last.icon, static_cast<uint32_t>(IDI_TRAY_NOT_PAIRED));
            if (e.tray_unpaired) {
                EXPECT_EQ(last.tip, "Pellucor - Not Paired");
                EXPECT_EQ(last.balloon_text, "Unpaired");
            } else {
                EXPECT_EQ(last.tip, "Pairing in Progress");
            }
            // No pair-error notice outside the manual mode.
            EXPECT_FALSE(posted_error_dialog(take_posted()));
        }
    };
    RUN_IN_NETNS(body);
    suspend_state = 0;
}

// A session whose device or threads cannot be brought up ends by itself, closes what it made and
// never hangs.
TEST_F(SessionTest, SessionStartFailuresUndoWhatWasMade)
{
    static constexpr char kRefusedText[] =
        "The virtual USB bus refused the speakerphone: the bus service's log says why (journalctl -u kalvex-vbusd); "
        "start lumbrik again once that is mended.";
    struct Case {
        const char* name;
        void (*arrange)(bus::FakeBus&);
        const char* failure_line;
        bool threads_ran;  // the session threads started (and the full teardown ran)
        bool app_stops;
        bool plugged_in;   // the device went in (and came out again)
    };
    const Case cases[] = {
        {"the driver refuses the plug-in", [](bus::FakeBus& b) { b.refuse_plug_in = true; }, kRefusedText, false, true,
         false},
        // The worker waits for the bus; the program goes on.
        {"the bus went away", [](bus::FakeBus& b) { b.devices.clear(); },
         "The virtual USB bus is gone: the speakerphone waits for it", false, false, false},
        {"the device loop cannot start", [](bus::FakeBus&) { platform::fail_next_thread_starts(1); },
         "Error in Creating Softdevice thread", false, false, true},
        {"the render thread gives up during its start-up", [](bus::FakeBus&) { g_device_streams.pb_rate = 384000; },
         "Problem launching in audio playback thread", true, false, true},
    };
    const auto body = [&] {
        own_window();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            LogCapture log(DUVO_DBG_INFO);
            auto fake = std::make_shared<bus::FakeBus>();
            fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}};
            bus::set_bus_backend(fake->backend());
            pairing_choices().mode = PAIR_MODE_AUTO;
            test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
            g_app_running = 1;
            const uint32_t pb_rate = g_device_streams.pb_rate.load();
            const size_t boxes_before = ui_.boxes().size();

            ScriptedPhone phone;
            {
                platform::VirtualClock clock;
                start_session();
                ASSERT_TRUE(phone.announce_and_accept());
                c.arrange(*fake);
                ASSERT_TRUE(phone.answer_initial_exchange(41000));
                ASSERT_TRUE(eventually([&] {
                    clock.advance(250);
                    return session_.ended();
                })) << log.text();
            }
            session_.close();
            bus::set_bus_backend(nullptr);
            g_device_streams.pb_rate = pb_rate;

            const std::string text = log.text();
            EXPECT_NE(text.find(c.failure_line), std::string::npos) << text;
            EXPECT_EQ(text.find("Terminated softdevice thread") != std::string::npos, c.threads_ran) << text;
            EXPECT_EQ(text.find("Terminated samples receive thread") != std::string::npos, c.threads_ran);
            EXPECT_EQ(g_app_running.load(), c.app_stops ? 0 : 1);
            EXPECT_EQ(g_app_exit_status.load(), c.app_stops ? kAppFailedStatus : 0);
            const auto boxes = ui_.boxes();
            if (c.app_stops) {
                ASSERT_EQ(boxes.size(), boxes_before + 1);
                EXPECT_EQ(boxes.back().box.text, kRefusedText);
                EXPECT_EQ(boxes.back().box.caption, "Kalvex Virtual USB");
            } else {
                EXPECT_EQ(boxes.size(), boxes_before);
            }
            // A device that went in came out again.
            EXPECT_EQ(text.find("detaching device") != std::string::npos, c.plugged_in);
            g_app_exit_status = 0;
            EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
            EXPECT_EQ(g_media_link.socket.load(), INVALID_SOCKET);
            for (size_t slot = 0; slot < THREAD_TABLE_SLOTS; ++slot)
                EXPECT_FALSE(thread_table_used(slot)) << "slot " << slot;
            EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
        }
    };
    RUN_IN_NETNS(body);
    g_app_running = 1;
}

// A session with no media port to be had, neither the phone's nor one the system would choose,
// fails before anything is plugged in, with a line that says so; the next one, with the phone's
// port free again, gets on with that port.
TEST_F(SessionTest, NoMediaPortFailsTheSessionAndTheNextOneGetsOn)
{
    constexpr uint16_t kPhonePort = 41000;
    constexpr uint16_t kSystemsOnlyPort = 41002;
    const auto hold = [](uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
        return fd;
    };
    // The namespace's own range of ports the system gives.
    const auto set_port_range = [](const std::string& range) {
        std::ofstream f("/proc/sys/net/ipv4/ip_local_port_range");
        f << range << '\n';
        f.close();
        return f.good();
    };
    const auto body = [&] {
        own_window();
        std::string range;
        std::getline(std::ifstream("/proc/sys/net/ipv4/ip_local_port_range"), range);
        auto fake = std::make_shared<bus::FakeBus>();
        fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}};
        bus::set_bus_backend(fake->backend());
        pairing_choices().mode = PAIR_MODE_AUTO;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });

        for (const bool port_free : {false, true}) {
            SCOPED_TRACE(port_free ? "the phone's port free again" : "no port to be had");
            LogCapture log(DUVO_DBG_INFO);
            ScriptedPhone phone;
            platform::VirtualClock clock;
            start_session();
            ASSERT_TRUE(phone.announce_and_accept());
            // Once linked: the phone's port is taken, and so is the one port the system has left.
            std::vector<int> holders;
            if (!port_free) {
                ASSERT_TRUE(set_port_range(std::to_string(kSystemsOnlyPort) + " " + std::to_string(kSystemsOnlyPort)));
                holders = {hold(kPhonePort), hold(kSystemsOnlyPort)};
            }
            ASSERT_TRUE(phone.answer_initial_exchange(kPhonePort));
            if (port_free) {
                ASSERT_TRUE(phone.read_until("<ClientMediaPort>" + std::to_string(kPhonePort) + "</ClientMediaPort>\n"));
                ASSERT_TRUE(eventually([] { return thread_table_used(THREAD_SLOT_KEEPALIVE); }));
                phone.send(phone_request("<Status>Paired</Status>\n"));
                ASSERT_TRUE(eventually([] { return soft_device_state.load() == PAIRED; }));
                phone.hang_up();
            }
            ASSERT_TRUE(eventually([&] {
                clock.advance(250);
                return session_.ended();
            })) << log.text();
            session_.close();
            for (int fd : holders)
                close(fd);
            ASSERT_TRUE(set_port_range(range));

            const std::string text = log.text();
            EXPECT_EQ(text.find("No media port can be bound on 127.0.0.1 for the phone's port 41000") != std::string::npos,
                      !port_free)
                << text;
            EXPECT_EQ(text.find("start_assoc_client failed, moving to unpaired mode ") != std::string::npos, !port_free);
            EXPECT_EQ(text.find("opened the Kalvex Virtual USB driver node") != std::string::npos, port_free);
            EXPECT_EQ(g_media_link.socket.load(), INVALID_SOCKET);
            EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
        }
        bus::set_bus_backend(nullptr);
    };
    RUN_IN_NETNS(body);
}

// Automatic mode: a phone that cannot be reached ends the session at once, with no pair-error notice
// and no 20 s pause; the next session listens for announcements again.
TEST_F(SessionTest, AutomaticModeUnreachablePhoneEndsTheSessionAtOnce)
{
    const auto body = [&] {
        own_window();
        write_ca(test_pki::make_ca("session test CA"));
        pairing_choices().mode = PAIR_MODE_AUTO;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        platform::VirtualClock clock;
        start_session();
        // Nothing listens on the announced control port. The next session waits for the next
        // announcement, so no pause comes before it: time moves only for the connect's own waits.
        int64_t advanced_ms = 0;
        ASSERT_TRUE(eventually([&] {
            announce(24804, 2);
            if (log_.text().find("TLS: Error") != std::string::npos) {
                clock.advance(100);
                advanced_ms += 100;
            }
            return session_.ended();
        })) << log_.text();
        EXPECT_LT(advanced_ms, 20000);
        EXPECT_EQ(session_failures_in_a_row(), 0u);
        EXPECT_EQ(log_.text().find("Session failed"), std::string::npos) << log_.text();
        EXPECT_NE(log_.text().find("TLS: Error(-2)(-1) creating connection with MRQ(127.0.0.1:24804)"), std::string::npos)
            << log_.text();
        EXPECT_FALSE(posted_error_dialog(take_posted()));
        EXPECT_EQ(log_.text().find("Triggering timer"), std::string::npos);
        EXPECT_EQ(g_app_running.load(), 1);
        EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(UNPAIRED));
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    };
    RUN_IN_NETNS(body);
}

// With the phone's CA file installed, a host announcing plain TCP (no certificate to check) gets no
// link, nor the device, the audio or the keys that follow it, unless PLAIN_TCP_EN allows it.
TEST_F(SessionTest, APlainTcpPhoneIsLinkedBesideTheCaFileOnlyWhenAllowed)
{
    const auto body = [&] {
        own_window();
        write_ca(test_pki::make_ca("session test CA"));
        pairing_choices().mode = PAIR_MODE_AUTO;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        for (const uint32_t allowed : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "PLAIN_TCP_EN " << allowed);
            LogCapture log(DUVO_DBG_INFO);
            test_support::change_config([&](machine_config& m) { m.plain_tcp_en = allowed; });
            forget_ignored_phones();  // each phone is told about once per process
            ScriptedPhone phone;
            start_session();
            if (allowed == 0) {
                ASSERT_TRUE(eventually([&] {
                    announce(24804, 1);
                    return log.text().find("asks for plain TCP, which is refused") != std::string::npos;
                })) << log.text();
                EXPECT_NE(log.text().find("PLAIN_TCP_EN"), std::string::npos);
                EXPECT_EQ(soft_device_state.load(), static_cast<uint32_t>(WAITING_FOR_CONNECTION));
                EXPECT_FALSE(session_.ended());  // still listening for a phone that may be linked
                EXPECT_EQ(close_control_link(), 0);
            } else {
                ASSERT_TRUE(phone.announce_and_accept()) << log.text();
                phone.hang_up();
                EXPECT_NE(log.text().find("is linked over plain TCP beside the CA file: PLAIN_TCP_EN is 1"),
                          std::string::npos);
            }
            ASSERT_TRUE(session_ended()) << log.text();
            session_.close();
            EXPECT_EQ(g_app_running.load(), 1);
        }
        test_support::change_config([&](machine_config& m) { m.plain_tcp_en = 0; });
    };
    RUN_IN_NETNS(body);
}

// ---- A session against the phone simulator --------------------------------------------------------

// The simulator program in the build tree's program folder; empty when it was not built.
std::string phone_sim_path()
{
    const std::string sim = test_support::program_path("phone-sim");
    return !sim.empty() && std::filesystem::exists(sim) ? sim : std::string{};
}

// Runs the simulator with args; its standard output is read from `out` once it ends.
struct SimProcess {
    pid_t pid = -1;
    int out = -1;

    bool start(const std::string& path, std::vector<std::string> args)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> argv;
        std::string prog = path;
        argv.push_back(prog.data());
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int r = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(p[1]);
        out = p[0];
        return r == 0;
    }
    // Everything it printed, once it has ended (it is told to end after a bound).
    std::string finish()
    {
        std::string text;
        char buf[4096];
        pollfd pfd{out, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + kRealBound;
        while (std::chrono::steady_clock::now() < end) {
            if (poll(&pfd, 1, 50) == 1) {
                const ssize_t n = read(out, buf, sizeof buf);
                if (n <= 0)
                    break;
                text.append(buf, static_cast<size_t>(n));
            }
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        return text;
    }
};

// One automatic session against the simulator program over the given transport.
void SessionTest::run_against_simulator(const char* transport, uint32_t mode)
{
    const std::string sim = phone_sim_path();
    if (sim.empty())
        GTEST_SKIP() << "the phone simulator is not built";
    const auto body = [&] {
        own_window();
        const std::filesystem::path certs = scratch("session_sim_certs");
        std::filesystem::remove_all(certs);
        auto fake = std::make_shared<bus::FakeBus>();
        fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}};
        bus::set_bus_backend(fake->backend());
        pairing_choices().mode = PAIR_MODE_AUTO;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });

        // The phone says "Paired" once the link is up, then "UnPaired", and ends with the link.
        SimProcess phone;
        ASSERT_TRUE(phone.start(sim, {"--transport", transport, "--once", "--cert-dir", certs.string(), "--inject",
                                      "0.3:paired", "--inject", "0.8:unpaired", "--duration", "8"}));
        if (mode == CONN_MODE_TLS) {
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(certs / "ca.pem"); }));
            std::ifstream ca_file(certs / "ca.pem");
            test_pki::Cert ca;
            ca.cert_pem.assign(std::istreambuf_iterator<char>(ca_file), {});
            write_ca(ca);
        }

        std::atomic<bool> saw_paired{false};
        {
            platform::VirtualClock clock;
            start_session();
            ASSERT_TRUE(eventually([&] {
                if (soft_device_state.load() == PAIRED)
                    saw_paired = true;
                // Time moves only for the teardown's pause after the unplug.
                if (log_.text().find("detaching device") != std::string::npos)
                    clock.advance(250);
                return session_.ended();
            }, 20s)) << log_.text();
        }
        session_.close();
        bus::set_bus_backend(nullptr);
        const std::string summary = phone.finish();

        EXPECT_TRUE(saw_paired.load());
        EXPECT_EQ(g_conn_mode.load(), mode);
        const std::string text = log_.text();
        EXPECT_NE(text.find("Terminated samples receive thread"), std::string::npos) << text;
        EXPECT_EQ(text.find("Waiting for Session connect event"), std::string::npos);
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
        EXPECT_EQ(ui_.tray_events().back().record.tip, "Pellucor - Not Paired");
        // What the phone saw: one link and the PC's side of the initial exchange.
        EXPECT_NE(summary.find("\"links\":1"), std::string::npos) << summary;
        EXPECT_NE(summary.find(std::string("\"transport\":\"") + transport + "\""), std::string::npos) << summary;
        for (const char* request : {"ModeRequest", "GruuRequest", "MediaPort"})
            EXPECT_NE(summary.find(request), std::string::npos) << request << "\n" << summary;
    };
    RUN_IN_NETNS(body);
}

TEST_F(SessionTest, AutomaticSessionOverTlsAgainstThePhoneSimulator)
{
    run_against_simulator("tls", CONN_MODE_TLS);
}

TEST_F(SessionTest, AutomaticSessionOverPlainTcpAgainstThePhoneSimulator)
{
    run_against_simulator("tcp", CONN_MODE_PLAIN_TCP);
}

}  // namespace
