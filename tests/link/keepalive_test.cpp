#include "link/keepalive.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/link_state.h"
#include "common/media_flags.h"
#include "link/incoming_messages.h"
#include "link/link_test_support.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"

namespace {

using link_test::LogCapture;

// The keepalive thread on a plain loopback link to a phone that this test plays, on a virtual
// clock: tick() lets exactly one second pass and returns once the thread has handled it.
class KeepaliveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_phone_ip("192.0.2.7");
        reset_media_flags();
        link_state_reset();
        connect();
    }
    void TearDown() override
    {
        stop();
        reset_media_flags();
        set_phone_ip("");
    }

    static void set_phone_ip(const char* ip)
    {
        set_phone_address(ip);
    }

    // A fresh link (the previous one closed) and a fresh session's flags.
    void connect()
    {
        phone_.reset();
        close_control_link();
        phone_.emplace();
        g_link_state.terminate_connection = 0;
        phone_cutter_reset(cutter_);
    }

    void start()
    {
        thread_ = platform::start_thread(keep_alive, "keepalive");
        ASSERT_TRUE(thread_);
        ASSERT_TRUE(clock_.wait_blocked(1));
    }
    void tick()
    {
        clock_.advance(KEEP_ALIVE_TICK_MS);
        ASSERT_TRUE(clock_.wait_blocked(1));
    }
    void stop()
    {
        if (!thread_)
            return;
        shutdown_.set();
        EXPECT_EQ(thread_.wait(platform::kInfinite), platform::kWaitObject0);
        thread_.close();
    }

    // The session thread reads the phone's one-byte keepalive.
    void phone_keepalive()
    {
        const char keepalive = 0;
        process_phone_read(cutter_, std::span<const char>(&keepalive, 1));
    }

    // What the phone has received so far (the thread's writes are complete once it waits again).
    std::string received()
    {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(phone_->fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // The phone's end sees the link closed (after the bytes already read).
    bool phone_sees_close()
    {
        char c;
        return recv(phone_->fd(), &c, 1, MSG_DONTWAIT) == 0;
    }

    LogCapture log_{DUVO_DBG_DBG};
    link_test::LinkStateGuard link_;
    std::optional<link_test::PlainPhone> phone_;
    phone_message_cutter cutter_;
    // The session makes the event before it starts the thread, which then opens it.
    platform::Event shutdown_ =
        platform::create_event(platform::EventReset::kAuto, false, KEEP_ALIVE_SHUTDOWN_EVENT_NAME);
    platform::VirtualClock clock_;
    platform::Thread thread_;
};

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The phone's keepalive pattern decides when (if ever) the session is ended.
TEST_F(KeepaliveTest, SilentPhoneEndsTheSessionAtTheFourthKeepaliveAfterItsLastByte)
{
    struct Case {
        const char* name;
        const char* ip;
        std::set<int> phone_bytes;  // ticks before which the phone's keepalive byte arrives
        int ticks;
        int end_tick;  // 0: never ended
    };
    std::set<int> between_keepalives;
    for (int t = 5; t <= 200; t += 10)
        between_keepalives.insert(t);
    const std::vector<Case> cases = {
        {"phone answers between keepalives", "192.0.2.7", between_keepalives, 200, 0},
        {"phone never answers", "192.0.2.7", {}, 60, 40},
        {"phone silent after tick 15", "192.0.2.7", {15}, 80, 50},
        {"simulator address", KEEP_ALIVE_SIMULATOR_IP, {}, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        set_phone_ip(c.ip);
        LogCapture log(DUVO_DBG_DBG);
        start();
        int ended_at = 0;
        uint32_t most_silence = 0;
        for (int t = 1; t <= c.ticks; ++t) {
            if (c.phone_bytes.count(t) != 0)
                phone_keepalive();
            tick();
            most_silence = std::max(most_silence, g_link_state.no_answer_seconds.load());
            if (ended_at == 0 && g_link_state.terminate_connection.load() != 0)
                ended_at = t;
        }
        stop();

        EXPECT_EQ(ended_at, c.end_tick);
        const int sent = (c.end_tick != 0 ? c.end_tick : c.ticks) / 10;
        EXPECT_EQ(received(), std::string(static_cast<size_t>(sent), '\0'));
        const std::string text = log.text();
        if (c.end_tick != 0) {
            EXPECT_TRUE(phone_sees_close());
            EXPECT_EQ(count_of(text, "IP-Phone not reachable: kill all the threads"), 1u);
            // The thread ticks on: every later keepalive fails on the closed link.
            EXPECT_EQ(count_of(text, "Failed to send keepalive packet"), static_cast<size_t>((c.ticks - c.end_tick) / 10));
        } else {
            EXPECT_NE(g_server_socket.load(), INVALID_SOCKET);
            EXPECT_EQ(text.find("not reachable"), std::string::npos);
            if (!c.phone_bytes.empty()) {
                EXPECT_LE(most_silence, KEEP_ALIVE_STEP_SECONDS);
            }
        }
    }
}

TEST_F(KeepaliveTest, ANewThreadCountsFromZero)
{
    g_link_state.no_answer_seconds = 40;  // where the last session's silence left it
    start();
    EXPECT_EQ(g_link_state.no_answer_seconds.load(), 0u);
    for (int t = 1; t <= 30; ++t)
        tick();
    EXPECT_EQ(g_link_state.no_answer_seconds.load(), 30u);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
    EXPECT_EQ(received(), std::string(3, '\0'));
    EXPECT_NE(log_.text().find("keepalive pkt sent to IPP"), std::string::npos);
}

// Requests for a new microphone key: when they go out and what they carry.
TEST_F(KeepaliveTest, SrtpErrorsAskForANewKeyAtTheThirdAndEveryFifteenthSecond)
{
    struct Case {
        const char* name;
        std::set<int> error_ticks;  // ticks before which the receive side reports an error
        uint32_t bits;
        int ticks;
        std::vector<std::pair<std::string, int>> requests;  // errCode, count
    };
    std::set<int> every_tick;
    for (int t = 1; t <= 46; ++t)
        every_tick.insert(t);
    const std::vector<Case> cases = {
        {"errors in every tick", every_tick, SRTP_ERR_UNPROTECT, 46,
         {{"0x4", 3}, {"0x4", 15}, {"0x4", 30}, {"0x4", 45}}},
        {"one error, never repeated", {1}, SRTP_ERR_UNPROTECT, 40, {{"0x4", 3}}},
        {"two bits at once", {1}, SRTP_ERR_NO_KEY | SRTP_ERR_UNPROTECT, 9, {{"0x5", 3}}},
        // A tick without errors after the request: the count starts again.
        {"errors again after a pause", {1, 5}, SRTP_ERR_NO_RX_SESSION, 9, {{"0x2", 3}, {"0x2", 3}}},
    };
    set_phone_ip(KEEP_ALIVE_SIMULATOR_IP);  // no keepalives from this phone: keep the link up
    const std::regex request_re("<MicSrtpResetReq errCode=\"([^\"]*)\" count=\"([0-9]+)\">");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        g_media_flags.srtp_key_error = 0;
        received();
        LogCapture log(DUVO_DBG_DBG);
        start();
        for (int t = 1; t <= c.ticks; ++t) {
            if (c.error_ticks.count(t) != 0)
                g_media_flags.srtp_key_error.fetch_or(c.bits);
            tick();
        }
        std::vector<std::pair<std::string, int>> got;
        const std::string bytes = received();
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), request_re); it != std::sregex_iterator(); ++it)
            got.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
        EXPECT_EQ(got, c.requests);
        EXPECT_NE(log.text().find("Requesting new srtp key err " + c.requests[0].first.substr(2) + " count 3"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(g_link_state.terminate_connection.load(), 0u);
    }
}

// A keepalive that cannot be sent ends the session. After this side ended the link (the network
// watch, an exit) that is the link's expected end, an information line; otherwise an error.
TEST_F(KeepaliveTest, AKeepaliveThatCannotBeSentEndsTheSession)
{
    struct Case {
        const char* what;
        void (*lose_link)();
        bool error;
    };
    const Case cases[] = {
        {"this side closed the link", [] { ASSERT_EQ(close_control_link(), 0); }, false},
        {"the transport is gone", [] { g_conn_mode = CONN_MODE_NONE; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect();
        LogCapture log(DUVO_DBG_DBG);
        start();
        for (int t = 1; t <= 9; ++t)
            tick();
        c.lose_link();
        tick();
        EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
        const std::string text = log.text();
        EXPECT_EQ(text.find("ERR: (   keep_alive:") != std::string::npos, c.error) << text;
        EXPECT_NE(text.find(c.error ? "Failed to send keepalive packet" : "Kalvex Virtual USB: Failed to send keepalive packet"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Error "), std::string::npos);  // the shutdown did not fail
        EXPECT_EQ(received(), "");
        EXPECT_TRUE(phone_sees_close());
        stop();
    }
}

// A phone that stops in the middle of a TLS record: the session's read waits for the rest outside
// the link lock, so requests still go out, and the keepalive ends the session by the silence rule.
TEST_F(KeepaliveTest, PhoneStalledInsideATlsRecordLeavesTheLinkUsable)
{
    phone_.reset();
    close_control_link();
    link_test::TlsPhone tls;
    g_link_state.terminate_connection = 0;

    // The first 5 bytes of a 32-byte application-data record, and nothing more.
    const char head[] = {0x17, 0x03, 0x03, 0x00, 0x20};
    link_test::send_all(tls.fd(), std::string_view(head, sizeof head));
    const int ours = g_server_socket.load();
    for (int queued = 0; queued < static_cast<int>(sizeof head);) {
        std::this_thread::yield();
        if (ioctl(ours, FIONREAD, &queued) != 0)
            break;
    }
    std::atomic<pid_t> reader_tid{0};
    std::promise<int> read_result;
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
        char buffer[1024];
        read_result.set_value(readTLSPacket(buffer));
    });
    // The read has taken the 5 bytes in and waits for the rest.
    for (int queued = 1; reader_tid.load() == 0 || queued != 0;) {
        std::this_thread::yield();
        if (ioctl(ours, FIONREAD, &queued) != 0)
            break;
    }
    link_test::wait_until_sleeping(reader_tid.load());

    // A request from another thread (an answer to the host, say) goes out at once. The time
    // limit only turns a hang into a failure.
    auto sent = std::async(std::launch::async, [] { return sendTLSData(std::string_view("<x/>\n")); });
    const bool went_out = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(went_out) << "a write waits behind the stalled read";
    if (!went_out) {
        close_control_link();  // frees the stalled read, so that the test can end
        sent.wait();
        reader.join();
        return;
    }
    EXPECT_EQ(sent.get(), 5);
    EXPECT_EQ(tls.read_exactly(5), "<x/>\n");

    start();
    int ended_at = 0;
    for (int t = 1; t <= 40 && ended_at == 0; ++t) {
        clock_.advance(KEEP_ALIVE_TICK_MS);
        if (!clock_.wait_blocked(1)) {
            ADD_FAILURE() << "the keepalive thread is stuck at second " << t;
            close_control_link();
            break;
        }
        if (g_link_state.terminate_connection.load() != 0)
            ended_at = t;
    }
    EXPECT_EQ(ended_at, 40);
    // Closing the link ends the stalled read.
    auto result = read_result.get_future();
    EXPECT_LE(result.get(), 0);
    reader.join();
    stop();
    EXPECT_EQ(count_of(log_.text(), "IP-Phone not reachable: kill all the threads"), 1u);
}

TEST_F(KeepaliveTest, StopsOnItsShutdownEventOrAStopRequest)
{
    start();
    tick();
    stop();
    const std::string text = log_.text();
    EXPECT_NE(text.find("keepalive thread launched .... "), std::string::npos);
    EXPECT_NE(text.find("Keep alive thread shutdown event received"), std::string::npos);
    EXPECT_NE(text.find("keepalive thread exit ......"), std::string::npos);

    // The event is auto-reset: a second thread starts waiting afresh, and a stop request ends it too.
    start();
    EXPECT_TRUE(platform::stop_and_reap(thread_, platform::kInfinite));
}

}  // namespace
