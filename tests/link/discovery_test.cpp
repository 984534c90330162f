#include "link/discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/phone_endpoint.h"
#include "common/power_state.h"
#include "common/session_state.h"
#include "link_test_support.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"
#include "shell/ui_notice_sink.h"
#include "shell/window_refs.h"
#include "support/log_capture.h"
#include "platform/net/netns.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "support/machine_config.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using Datagram = std::vector<uint8_t>;

constexpr uint8_t kNoMac[3] = {0xA1, 0xB2, 0xC3};

// An announcement as the phone sends it; version holds the MAC prefix for old firmware.
Datagram announcement_bytes(const char* phone, uint16_t port, std::array<uint8_t, 3> version, uint8_t proto, size_t size = 16)
{
    Datagram d(size, 0);
    const in_addr addr{inet_addr(phone)};
    std::memcpy(d.data(), &addr, 4);  // phone's address
    d[4] = static_cast<uint8_t>(port >> 8);  // control port, big-endian
    d[5] = static_cast<uint8_t>(port & 0xFF);
    std::copy(version.begin(), version.end(), d.begin() + 6);  // version or MAC prefix
    std::copy(kNoMac, kNoMac + 3, d.begin() + 9);  // rest of the MAC address
    d[15] = proto;  // protocol
    return d;
}

// Sends each datagram to port 2080 of 127.0.0.1 from the given local address.
void send_from(const char* source, const std::vector<Datagram>& datagrams)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(source);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_UDP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const Datagram& d : datagrams)
        EXPECT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(d.size()));
    close(s);
}

// Lets the datagrams wait in the bound socket, then receives.
discovery_outcome discover_after(const char* source, const std::vector<Datagram>& datagrams, discovered_phone& phone)
{
    if (open_discovery_socket() != discovery_outcome::listening)
        return discovery_outcome::session_ends;
    send_from(source, datagrams);
    return wait_for_announcement(phone);
}

// A safety net only: the line is normally there at once.
bool wait_for_line(LogCapture& log, const std::string& line, size_t times = 1)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        if (n >= times)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Moves virtual time on in steps until done holds (the thread under test then had its turn).
template <class Done>
bool advance_until(platform::VirtualClock& clock, Done done, int64_t step_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        clock.wait_blocked(1, 100);
        clock.advance(step_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Discovery : public ::testing::Test {
protected:
    Discovery()
    {
        install_ui_notices();
        reset();
    }
    ~Discovery() override { reset(); }

    static void reset()
    {
        g_app_running = 1;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        test_support::change_config([&](machine_config& m) { m.err_msgbox_en = 1; });
        g_phone_endpoint_present = 0;
        suspend_state = 0;
        g_phone_fw_version = {0, 0, 0};
        g_pair_dialog_hwnd = platform::ui::Window{};
        set_phone_address("");
        test_support::change_config([](machine_config& m) { std::memset(m.app_dir, 0, sizeof m.app_dir); });
        test_support::change_config([&](machine_config& m) { m.plain_tcp_en = 0; });
        soft_device_state = WAITING_FOR_CONNECTION;
        forget_ignored_phones();
    }

    LinkStateGuard guard_;
    platform::ui::FakeUi ui_;
};

TEST(Announcement, FieldsByOffset)
{
    Datagram d = announcement_bytes("192.168.5.20", 24804, {6, 0, 1}, 2);
    auto a = parse_announcement(d);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->target.addr, inet_addr("192.168.5.20"));
    EXPECT_EQ(a->target.port, htons(24804));
    EXPECT_EQ(a->target.proto, 2);
    EXPECT_EQ(a->version, (std::array<uint8_t, 3>{6, 0, 1}));
    EXPECT_EQ(a->mac, (std::array<uint8_t, 6>{6, 0, 1, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(a->firmware, phone_firmware::newer);

    d = announcement_bytes("192.168.5.20", 24804, MAKER_MAC_PREFIX, 0);
    EXPECT_EQ(parse_announcement(d)->firmware, phone_firmware::older);
    d.resize(15);
    EXPECT_FALSE(parse_announcement(d).has_value());
}

TEST_F(Discovery, FirstAnnouncementChoosesThePhone)
{
    RUN_IN_NETNS([] {
        LogCapture log(DUVO_DBG_FULL);
        discovered_phone phone;
        ASSERT_EQ(discover_after("127.0.0.2",
                                 {announcement_bytes("192.168.5.20", 24804, {6, 0, 1}, 2), announcement_bytes("192.168.5.99", 5061, {6, 0, 2}, 1)},
                                 phone),
                  discovery_outcome::phone_chosen);
        EXPECT_EQ(phone.target.addr, inet_addr("192.168.5.20"));
        EXPECT_EQ(phone.target.port, htons(24804));
        EXPECT_EQ(phone.target.proto, PHONE_PROTO_TLS);
        EXPECT_EQ(phone.firmware, phone_firmware::newer);
        EXPECT_EQ(g_phone_fw_version, (std::array<uint8_t, 3>{6, 0, 1}));
        EXPECT_EQ(soft_device_state.load(), CONNECTING);
        EXPECT_EQ(phone_address(), "");  // not the simulator: the link sets it
        EXPECT_NE(g_server_socket.load(), INVALID_SOCKET);
        for (const char* line : {"Waiting for IP-Phone Connection(on UDP).....", "Received packet from 127.0.0.2(len 16)",
                                 "Received packet from 0X7f000002", "MRQ TCP port 24804 (Control)", "MRQ MAC ID 06:00:01:A1:B2:C3",
                                 "Received MRQ Version from IPP is 6.0.1", "Received the Kalvex Virtual USB protocol(2)"})
            EXPECT_NE(log.text().find(line), std::string::npos) << line;
        close_discovery_socket();
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    });
}

TEST_F(Discovery, LoopbackSenderIsTheSimulator)
{
    RUN_IN_NETNS([] {
        LogCapture log(DUVO_DBG_WRN);
        discovered_phone phone;
        ASSERT_EQ(discover_after("127.0.0.1", {announcement_bytes("192.168.5.20", 24804, {6, 0, 1}, 1)}, phone),
                  discovery_outcome::phone_chosen);
        EXPECT_EQ(phone_address(), "127.0.0.1");
        EXPECT_EQ(phone.target.addr, inet_addr("192.168.5.20"));  // the link still goes to the announced address
        EXPECT_NE(log.text().find("Broadcast packet is received from Simulator"), std::string::npos);
    });
}

TEST_F(Discovery, ShortAnnouncementsAreDroppedLongOnesCut)
{
    RUN_IN_NETNS([] {
        LogCapture log(DUVO_DBG_WRN);
        discovered_phone phone;
        const Datagram long_one = announcement_bytes("10.0.0.9", 24804, {6, 1, 0}, 2, 3000);
        ASSERT_EQ(discover_after("127.0.0.2", {Datagram{}, Datagram(15, 0xFF), long_one}, phone), discovery_outcome::phone_chosen);
        EXPECT_EQ(phone.target.addr, inet_addr("10.0.0.9"));
        EXPECT_NE(log.text().find("Announcement from 127.0.0.2 ignored: 0 bytes"), std::string::npos);
        EXPECT_NE(log.text().find("Announcement from 127.0.0.2 ignored: 15 bytes"), std::string::npos);
        EXPECT_NE(log.text().find("Received packet from 127.0.0.2(len 2016)"), std::string::npos);
        close_discovery_socket();

        // A flood is logged only up to a limit.
        std::vector<Datagram> flood(25, Datagram(3, 0));
        flood.push_back(announcement_bytes("10.0.0.9", 24804, {6, 1, 0}, 2));
        ASSERT_EQ(discover_after("127.0.0.2", flood, phone), discovery_outcome::phone_chosen);
        const std::string text = log.text();
        size_t lines = 0;
        for (size_t at = text.find("ignored: 3 bytes"); at != std::string::npos; at = text.find("ignored: 3 bytes", at + 1))
            ++lines;
        EXPECT_EQ(lines, 10u);
        EXPECT_NE(text.find("Further short announcements are dropped without a log line"), std::string::npos);
    });
}

// A phone whose firmware cannot serve the emulated device (or a forged announcement that says so)
// does not end the program: it is told about once per phone, with at most one box a minute, and
// the wait goes on for a phone that can. In the Audio Re-route mode it is the session's phone.
TEST_F(Discovery, OldFirmwareIsIgnoredInDeviceModeAndTakenInRerouteMode)
{
    struct Case {
        uint32_t playback;
        uint32_t boxes_on;
        size_t boxes;
    };
    const Case cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PLAYBACK_MODE_EN " << c.playback << ", ERR_MSGBOX_EN " << c.boxes_on);
        platform::ui::FakeUi ui;
        reset();
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback; });
        test_support::change_config([&](machine_config& m) { m.err_msgbox_en = c.boxes_on; });
        g_phone_fw_version = {6, 0, 4};
        RUN_IN_NETNS([&] {
            LogCapture log(DUVO_DBG_WRN);
            const Datagram old = announcement_bytes("10.0.0.7", 24804, MAKER_MAC_PREFIX, 2);
            discovered_phone phone;
            ASSERT_EQ(discover_after("127.0.0.2", {old, old, old, announcement_bytes("10.0.0.8", 24804, {6, 0, 1}, 2)}, phone),
                      discovery_outcome::phone_chosen);
            EXPECT_EQ(g_app_running.load(), 1);
            EXPECT_EQ(soft_device_state.load(), CONNECTING);
            EXPECT_EQ(log.count("MRQ has the load before to MARLO (Not playback load)."), 1u) << log.text();
            if (c.playback != 0) {
                EXPECT_EQ(phone.target.addr, inet_addr("10.0.0.8"));
                EXPECT_EQ(phone.firmware, phone_firmware::newer);
                EXPECT_EQ(log.count("Announcement from 127.0.0.2 for the phone at 10.0.0.7 ignored: its firmware cannot "
                                    "serve the emulated device"),
                          1u)
                    << log.text();
                EXPECT_EQ(g_phone_fw_version, (std::array<uint8_t, 3>{6, 0, 1}));
            } else {
                EXPECT_EQ(phone.target.addr, inet_addr("10.0.0.7"));
                EXPECT_EQ(phone.firmware, phone_firmware::older);
                EXPECT_EQ(phone_address(), "127.0.0.2");
                EXPECT_EQ(g_phone_fw_version, (std::array<uint8_t, 3>{6, 0, 4}));  // kept as it was
            }
            close_discovery_socket();
        });
        const auto boxes = ui.boxes();
        ASSERT_EQ(boxes.size(), c.boxes);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].box.text,
                      "Please Update the load on MRQ to use Duvo Playback Feature. Or else run the application in Audio Re-route mode");
            EXPECT_EQ(boxes[0].box.caption, "Pellucor");
            EXPECT_EQ(boxes[0].box.icon, platform::ui::MbIcon::error);
        }
    }
}

// Forged old-firmware announcements of ever new phones: each is logged once, but the user sees at
// most one box a minute, and the program goes on listening.
TEST_F(Discovery, ForgedPhonesGetAtMostOneBoxAMinute)
{
    RUN_IN_NETNS([&] {
        platform::VirtualClock clock;
        LogCapture log(DUVO_DBG_WRN);
        auto old_from = [](const char* phone) { return announcement_bytes(phone, 24804, MAKER_MAC_PREFIX, 2); };
        const Datagram good = announcement_bytes("10.0.0.8", 24804, {6, 0, 1}, 2);
        discovered_phone phone;
        ASSERT_EQ(discover_after("127.0.0.2", {old_from("10.0.1.1"), old_from("10.0.1.2"), old_from("10.0.1.3"), good}, phone),
                  discovery_outcome::phone_chosen);
        close_discovery_socket();
        EXPECT_EQ(log.count("ignored: its firmware cannot serve the emulated device"), 3u);
        EXPECT_EQ(ui_.boxes().size(), 1u);

        clock.advance(60000);
        ASSERT_EQ(discover_after("127.0.0.2", {old_from("10.0.1.1"), old_from("10.0.1.4"), good}, phone),
                  discovery_outcome::phone_chosen);
        close_discovery_socket();
        EXPECT_EQ(log.count("ignored: its firmware cannot serve the emulated device"), 4u);  // 10.0.1.1 was told
        EXPECT_EQ(ui_.boxes().size(), 2u);
        EXPECT_EQ(g_app_running.load(), 1);

        // A flood of ever new forged phones: their lines stay within the log's limit.
        clock.advance(60000);
        std::vector<Datagram> flood;
        for (int i = 0; i < 100; ++i)
            flood.push_back(old_from(("10.0.2." + std::to_string(i)).c_str()));
        flood.push_back(good);
        ASSERT_EQ(discover_after("127.0.0.2", flood, phone), discovery_outcome::phone_chosen);
        close_discovery_socket();
        EXPECT_EQ(log.count("ignored: its firmware cannot serve the emulated device"), 4u + kLogLimitLines);
        EXPECT_EQ(ui_.boxes().size(), 3u);
    });
}

// With the phone's CA file installed, an announcement for plain TCP (anyone on the network can
// send one) is refused unless PLAIN_TCP_EN allows it, and the refusal names that setting; the wait
// goes on for a phone that asks for TLS. Without a CA file plain TCP is linked as before.
TEST_F(Discovery, PlainTcpIsRefusedBesideTheCaFileUnlessAllowed)
{
    const std::string dir = "/tmp/kx_discovery_ca_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p '" + dir + "/caCerts' && echo x > '" + dir + "/caCerts/LumbrikCaCerts.pem'").c_str()), 0);
    struct Case {
        bool ca_file;
        uint32_t plain_allowed;
        bool plain_taken;
    };
    const Case cases[] = {{true, 0, false}, {true, 1, true}, {false, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CA file " << c.ca_file << ", PLAIN_TCP_EN " << c.plain_allowed);
        reset();
        test_support::change_config([&](machine_config& m) {
            std::snprintf(m.app_dir, sizeof m.app_dir, "%s/", c.ca_file ? dir.c_str() : "/nonexistent");
        });
        test_support::change_config([&](machine_config& m) { m.plain_tcp_en = c.plain_allowed; });
        RUN_IN_NETNS([&] {
            LogCapture log(DUVO_DBG_WRN);
            test_support::TellCapture tell;
            const Datagram rogue = announcement_bytes("10.0.0.66", 24804, {6, 0, 1}, 0);
            discovered_phone phone;
            ASSERT_EQ(discover_after("127.0.0.3", {rogue, rogue, announcement_bytes("10.0.0.8", 24804, {6, 0, 1}, 2)}, phone),
                      discovery_outcome::phone_chosen);
            close_discovery_socket();
            EXPECT_EQ(phone.target.addr, inet_addr(c.plain_taken ? "10.0.0.66" : "10.0.0.8"));
            EXPECT_EQ(phone.target.proto, c.plain_taken ? 0 : PHONE_PROTO_TLS);
            const std::string refusal = "The phone at 10.0.0.66 (announced from 127.0.0.3) asks for plain TCP, which is "
                                        "refused while the CA file " + dir + "/caCerts/LumbrikCaCerts.pem is installed; "
                                        "set \"PLAIN_TCP_EN\"=dword:00000001 in ";
            EXPECT_EQ(tell.text().find(refusal) != std::string::npos, !c.plain_taken) << tell.text();
            EXPECT_EQ(log.count(refusal), c.plain_taken ? 0u : 1u) << log.text();
            EXPECT_EQ(log.count("is linked over plain TCP beside the CA file: PLAIN_TCP_EN is 1"),
                      c.ca_file && c.plain_allowed ? 1u : 0u);
        });
    }
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(Discovery, NewerFirmwareClosesAnOpenPairDialog)
{
    struct Case {
        std::array<uint8_t, 3> version;
        bool closes;
        bool marlo_line;
    };
    const Case cases[] = {
        {{5, 3, 0}, false, true}, {{5, 5, 0}, true, false}, {{6, 5, 2}, true, false},
        {{6, 0, 1}, false, false}, {{5, 4, 9}, false, false}, {{4, 9, 9}, false, false},
    };
    RUN_IN_NETNS([&] {
        const platform::ui::Window dialog = platform::ui::create_window(platform::ui::default_window_proc, "pair");
        ASSERT_TRUE(static_cast<bool>(dialog));
        g_pair_dialog_hwnd = dialog;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int{c.version[0]} << "." << int{c.version[1]} << "." << int{c.version[2]});
            LogCapture log(DUVO_DBG_WRN);
            discovered_phone phone;
            ASSERT_EQ(discover_after("127.0.0.2", {announcement_bytes("10.0.0.7", 24804, c.version, 2)}, phone),
                      discovery_outcome::phone_chosen);
            close_discovery_socket();
            size_t destroys = 0;
            platform::ui::Message m;
            while (platform::ui::peek_message(m)) {
                if (m.window == dialog && m.id == platform::ui::kMsgDestroy && m.wparam == 3 && m.lparam == 0)
                    ++destroys;
            }
            EXPECT_EQ(destroys, c.closes ? 1u : 0u);
            EXPECT_EQ(log.text().find("MRQ has MARLO Load") != std::string::npos, c.marlo_line);
        }
        g_pair_dialog_hwnd = platform::ui::Window{};
        platform::ui::destroy_window(dialog);
    });
}

// A port 2080 that another program (any local user) bound first does not end the program: the
// user is told once (box and lines), the bind is tried again every 5 s with one line a minute and
// the tray tip naming what blocks it, and once the port is free discovery listens as usual.
TEST_F(Discovery, APortTakenIsWaitedForWithoutEndingTheProgram)
{
    for (const uint32_t boxes_on : {1u, 0u}) {
        platform::ui::FakeUi ui;
        reset();
        test_support::change_config([&](machine_config& m) { m.err_msgbox_en = boxes_on; });
        RUN_IN_NETNS([] {
            platform::VirtualClock clock;
            LogCapture log(DUVO_DBG_WRN);
            platform::ui::tray_edit([](platform::ui::TrayRecord& r) {
                r.icon = IDI_TRAY_NOT_PAIRED;
                r.tip = "Kalvex Virtual USB - Not Paired";
            });
            const int other = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(DISCOVERY_UDP_PORT);
            ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

            discovery_outcome outcome = discovery_outcome::session_ends;
            platform::Thread session = platform::start_thread([&] { outcome = open_discovery_socket(); });
            ASSERT_TRUE(wait_for_line(log, "bind failed with error 98"));
            ASSERT_TRUE(clock.wait_blocked(1));
            EXPECT_EQ(platform::ui::tray_record().tip, "Pellucor - UDP port 2080 is in use by another program");
            EXPECT_NE(log.text().find("UDP Connection failed. Please contact your Network Administrator. Application will now exit."),
                      std::string::npos);
            // Tries within the first minute add no line; the minute's end adds one.
            for (int i = 0; i < 11; ++i) {
                clock.advance(5000);
                ASSERT_TRUE(clock.wait_blocked(1));
            }
            EXPECT_EQ(log.count("bind failed with error 98"), 1u) << log.text();
            EXPECT_TRUE(advance_until(clock, [&] { return log.count("bind failed with error 98") == 2; }));
            EXPECT_EQ(log.count("UDP port 2080 cannot be bound (Address already in use), "), 2u) << log.text();
            EXPECT_EQ(g_app_running.load(), 1);
            EXPECT_EQ(session.wait(0), platform::kWaitTimeout);

            close(other);
            ASSERT_TRUE(advance_until(clock, [&] { return session.wait(0) == platform::kWaitObject0; }));
            EXPECT_EQ(outcome, discovery_outcome::listening);
            EXPECT_NE(log.text().find("UDP port 2080 bound after "), std::string::npos);
            EXPECT_EQ(platform::ui::tray_record().tip, "Kalvex Virtual USB - Not Paired");
            send_from("127.0.0.2", {announcement_bytes("10.0.0.7", 24804, {6, 0, 1}, 2)});
            discovered_phone phone;
            EXPECT_EQ(wait_for_announcement(phone), discovery_outcome::phone_chosen);
            close_discovery_socket();
        });
        const auto boxes = ui.boxes();
        ASSERT_EQ(boxes.size(), boxes_on);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].box.text, "UDP Connection failed. Please contact your Network Administrator. Application will now exit.");
            EXPECT_EQ(boxes[0].box.caption, "Pellucor");
            EXPECT_EQ(boxes[0].box.icon, platform::ui::MbIcon::error);
        }
    }
}

// While the port is taken, an exit or another thread closing the discovery socket ends the wait.
TEST_F(Discovery, ExitOrCloseEndsTheWaitForATakenPort)
{
    for (const bool by_exit : {true, false}) {
        SCOPED_TRACE(by_exit ? "exit" : "close");
        reset();
        RUN_IN_NETNS([&] {
            platform::VirtualClock clock;
            LogCapture log(DUVO_DBG_WRN);
            const int other = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(DISCOVERY_UDP_PORT);
            ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            discovery_outcome outcome = discovery_outcome::listening;
            platform::Thread session = platform::start_thread([&] { outcome = open_discovery_socket(); });
            ASSERT_TRUE(wait_for_line(log, "bind failed with error 98"));
            ASSERT_TRUE(clock.wait_blocked(1));
            if (by_exit)
                g_app_running = 0;
            else
                EXPECT_EQ(close_control_link(), 0);
            ASSERT_TRUE(advance_until(clock, [&] { return session.wait(0) == platform::kWaitObject0; }, 200));
            EXPECT_EQ(outcome, discovery_outcome::session_ends);
            EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
            close(other);
        });
    }
}

TEST_F(Discovery, ClosingTheSocketEndsTheWait)
{
    RUN_IN_NETNS([] {
        LogCapture log(DUVO_DBG_WRN);
        std::atomic<pid_t> tid{0};
        discovery_outcome outcome = discovery_outcome::listening;
        std::thread session([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            discovered_phone phone;
            outcome = discover_phone(phone);
        });
        ASSERT_TRUE(wait_for_line(log, "Waiting for IP-Phone Connection(on UDP)....."));
        link_test::wait_until_sleeping(tid.load());
        EXPECT_EQ(close_control_link(), 0);
        session.join();
        EXPECT_EQ(outcome, discovery_outcome::session_ends);
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
        EXPECT_NE(log.text().find("recvfrom failed with error"), std::string::npos);
        EXPECT_EQ(log.text().find("Discovery failed"), std::string::npos);  // a deliberate end is no failure
        EXPECT_EQ(log.text().find("ERR: "), std::string::npos) << log.text();  // nor an error
    });
}

TEST_F(Discovery, HoldsOffWhileThePreviousDeviceRemainsOrThePcSuspends)
{
    RUN_IN_NETNS([] {
        platform::VirtualClock clock;
        LogCapture log(DUVO_DBG_WRN);
        g_phone_endpoint_present = 1;
        ASSERT_EQ(open_discovery_socket(), discovery_outcome::listening);
        send_from("127.0.0.2", {announcement_bytes("10.0.0.7", 24804, {6, 0, 1}, 2)});

        discovery_outcome outcome = discovery_outcome::listening;
        platform::Thread session = platform::start_thread([&] {
            discovered_phone phone;
            outcome = wait_for_announcement(phone);
        });
        ASSERT_TRUE(wait_for_line(log, "Soft device is not removed completely"));
        ASSERT_TRUE(clock.wait_blocked(1));
        EXPECT_EQ(log.text().find("Waiting for IP-Phone Connection"), std::string::npos);  // nothing received meanwhile
        EXPECT_EQ(soft_device_state.load(), WAITING_FOR_CONNECTION);

        g_phone_endpoint_present = 0;
        suspend_state = 1;
        clock.advance(1000);
        ASSERT_TRUE(wait_for_line(log, "Going to Hibernate/Sleep"));
        EXPECT_TRUE(wait_for_line(log, "Do not accept connection from IPP: ", 2));

        suspend_state = 0;
        ASSERT_TRUE(clock.wait_blocked(1));  // in its second pause: moving time before would skip it
        clock.advance(1000);
        ASSERT_EQ(session.wait(platform::kInfinite), platform::kWaitObject0);
        EXPECT_EQ(outcome, discovery_outcome::phone_chosen);
        close_discovery_socket();
    });
}

TEST_F(Discovery, ExitDuringTheHoldOffEndsTheSession)
{
    RUN_IN_NETNS([] {
        platform::VirtualClock clock;
        LogCapture log(DUVO_DBG_WRN);
        g_phone_endpoint_present = 1;
        discovery_outcome outcome = discovery_outcome::listening;
        platform::Thread session = platform::start_thread([&] {
            discovered_phone phone;
            outcome = discover_phone(phone);
        });
        ASSERT_TRUE(wait_for_line(log, "Soft device is not removed completely"));
        // The line comes before the pause: time moved before the pause begins is not the pause's.
        ASSERT_TRUE(clock.wait_blocked(1));
        g_app_running = 0;
        clock.advance(1000);
        ASSERT_EQ(session.wait(platform::kInfinite), platform::kWaitObject0);
        EXPECT_EQ(outcome, discovery_outcome::session_ends);
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    });
}

TEST_F(Discovery, ReceiveFailuresInARowBackOff)
{
    RUN_IN_NETNS([] {
        platform::VirtualClock clock;
        LogCapture log(DUVO_DBG_WRN);
        // A descriptor that is no socket makes every receive fail (and cannot be shut down).
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        store_link_socket(pipe_fds[0]);

        discovered_phone phone;
        EXPECT_EQ(wait_for_announcement(phone), discovery_outcome::session_ends);  // the first failure: no pause
        EXPECT_NE(log.text().find("ERR: (wait_for_announcement:"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("recvfrom failed with error 88"), std::string::npos);
        EXPECT_EQ(log.text().find("Discovery failed"), std::string::npos);

        for (const char* pause : {"Discovery failed 2 times in a row; listening again in 1000 ms",
                                  "Discovery failed 3 times in a row; listening again in 2000 ms"}) {
            platform::Thread session = platform::start_thread([] {
                discovered_phone p;
                wait_for_announcement(p);
            });
            ASSERT_TRUE(wait_for_line(log, pause));
            ASSERT_TRUE(clock.wait_blocked(1));
            EXPECT_EQ(session.wait(0), platform::kWaitTimeout);  // pausing, not spinning
            clock.advance(8000);
            ASSERT_EQ(session.wait(platform::kInfinite), platform::kWaitObject0);
        }
        g_server_socket = INVALID_SOCKET;
        close(pipe_fds[0]);
        close(pipe_fds[1]);

        // An announcement ends the run of failures.
        ASSERT_EQ(discover_after("127.0.0.2", {announcement_bytes("10.0.0.7", 24804, {6, 0, 1}, 2)}, phone),
                  discovery_outcome::phone_chosen);
        close_discovery_socket();
        ASSERT_EQ(pipe(pipe_fds), 0);
        g_server_socket = pipe_fds[0];
        EXPECT_EQ(wait_for_announcement(phone), discovery_outcome::session_ends);
        EXPECT_EQ(log.text().find("Discovery failed 4 times"), std::string::npos);
        g_server_socket = INVALID_SOCKET;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    });
}

}  // namespace
