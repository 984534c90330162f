#include "shell/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "link/link_test_support.h"
#include "platform/bus/bus.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "shell/window_refs.h"
#include "usbdev/bus_client.h"
#include "usbdev/device_loop.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace {

namespace bus = platform::bus;

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A bus whose driver shows up at a given time of the platform clock, whose device list may hold
// other devices before it, and whose listing may fail.
class TimedBus final : public bus::BusBackend {
public:
    int64_t present_from_ms = 0;    // relative to the bus's creation
    bool present = true;
    bool fail = false;
    std::vector<bus::BusDeviceInfo> before;  // listed ahead of the driver's device
    std::atomic<int> passes{0};

    TimedBus() : created_ms_(platform::now_ms()) {}
    int64_t created_ms() const { return created_ms_; }

    std::optional<std::vector<bus::BusDeviceInfo>> list_devices(std::string_view) override
    {
        ++passes;
        if (fail) {
            platform::set_last_error(platform::kErrAccessDenied);
            return std::nullopt;
        }
        std::vector<bus::BusDeviceInfo> out = before;
        if (present && platform::now_ms() - created_ms_ >= present_from_ms)
            out.push_back(bus::BusDeviceInfo{{VBUS_HARDWARE_ID, "root\\Other"}, "/bus/1"});
        return out;
    }
    std::unique_ptr<bus::BusDevice> open(std::string_view) override { return nullptr; }

private:
    int64_t created_ms_;
};

// Sessions the tests run: each one records its number and ends; the last one allowed clears the
// run flag, as an exit request would.
std::atomic<int> g_sessions_run{0};
std::atomic<int> g_sessions_allowed{0};
std::vector<uint32_t> g_seen_sequence;
std::vector<uint32_t> g_seen_signal_exit;
std::vector<uint32_t> g_seen_last_seqnum;

void counting_session()
{
    g_seen_sequence.push_back(g_session_sequence.load());
    g_seen_signal_exit.push_back(g_device_run.signal_exit.load());
    g_device_run.signal_exit = 1;  // the next session must find it cleared
    g_seen_last_seqnum.push_back(g_device_run.last_seqnum.load());
    g_device_run.last_seqnum = 77;  // and the whole device run afresh
    if (++g_sessions_run >= g_sessions_allowed.load())
        g_app_running = 0;
}

std::atomic<int> g_shell_started{0};
void idle_shell()
{
    ++g_shell_started;
    platform::wait_one(platform::stop_request_item(), platform::kInfinite);
}

// Re-route threads that report readiness on their DONE events and stop on their shutdown events.
std::vector<std::string> g_order;
std::mutex g_order_lock;
void note(const std::string& what)
{
    std::lock_guard g(g_order_lock);
    g_order.push_back(what);
}
void reroute_thread(const char* done_name, const char* shutdown_name, const char* tag)
{
    const platform::Event done = platform::open_event(done_name);
    const platform::Event stop = platform::open_event(shutdown_name);
    note(std::string(tag) + " ready");
    done.set();
    stop.wait(platform::kInfinite);
    note(std::string(tag) + " stopped");
}
void render_thread() { reroute_thread(AUD_RENDER_DONE_EVENT_NAME, PB_SHUTDOWN_EVENT_NAME, "render"); }
void capture_thread() { reroute_thread(AUD_CAPTURE_DONE_EVENT_NAME, CP_SHUTDOWN_EVENT_NAME, "capture"); }
void session_after_reroute()
{
    note("session");
    g_app_running = 0;
}

class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_config_defaults();
        g_app_running = 1;
        g_session_sequence = 0;
        g_sessions_run = 0;
        g_sessions_allowed = 1;
        g_seen_sequence.clear();
        g_seen_signal_exit.clear();
        g_seen_last_seqnum.clear();
        g_shell_started = 0;
        g_order.clear();
        shutdown_ = platform::create_event(platform::EventReset::kManual, false, SHUTDOWN_EVENT_NAME);
        bus_ = std::make_shared<TimedBus>();
        bus::set_bus_backend(bus_);
    }
    void TearDown() override
    {
        g_app_exit_status = 0;
        bus::set_bus_backend(nullptr);
        for (size_t slot = 0; slot < THREAD_TABLE_SLOTS; ++slot)
            if (platform::Thread t = thread_table_take(slot))
                platform::stop_and_reap(t, 2000);
        g_console_mode = 0;
        g_app_running = 1;
        set_config_defaults();
    }

    std::string log() { return log_->text(); }

    std::optional<link_test::LogCapture> log_{std::in_place, DUVO_DBG_WRN};
    platform::ui::FakeUi ui_;
    platform::Event shutdown_;
    std::shared_ptr<TimedBus> bus_;
};

constexpr char kNoBusRemedy[] =
    "No virtual USB bus after 45 s: check that the bus service runs (systemctl status kalvex-vbusd.socket "
    "kalvex-vbusd.service), that this user is in the group kalvex (id -nG; log in again after being added) and "
    "that the package kalvex is installed (dpkg -s kalvex); then start lumbrik again.";

TEST_F(Worker, DriverMissingEndsAfterFortySixPassesWithTheBoxAndTheShutdownEventSet)
{
    bus_->present = false;
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    const int64_t start = platform::now_ms();

    launch_duvo_threads(worker_routines{counting_session});

    EXPECT_EQ(bus_->passes.load(), 46);
    EXPECT_EQ(platform::now_ms() - start, 45 * 1000);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Kalvex driver entry is not found."), 45u);
    EXPECT_NE(text.find("existed under systemdevices (try 1)"), std::string::npos);
    EXPECT_NE(text.find("(try 45)"), std::string::npos);
    EXPECT_EQ(text.find("(try 46)"), std::string::npos);
    // The remedy once, in the box and in the log, and the program ends with a failing status.
    EXPECT_EQ(count_of(text, kNoBusRemedy), 1u) << text;
    const auto boxes = ui_.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box.text, kNoBusRemedy);
    EXPECT_EQ(boxes[0].box.caption, "Pellucor");
    EXPECT_EQ(boxes[0].box.icon, platform::ui::MbIcon::warning);
    EXPECT_EQ(g_app_running.load(), 0u);
    EXPECT_EQ(g_app_exit_status.load(), kAppFailedStatus);
    EXPECT_EQ(g_sessions_run.load(), 0);
    EXPECT_TRUE(shutdown_.is_set());
    EXPECT_NE(text.find("Cleared thread handles and events"), std::string::npos);
}

// Without a bus the wait says once, on standard error and in the log, what KALVEX_BUS is and what
// it should be.
TEST_F(Worker, TheWaitForTheBusSaysOnceWhatTheBusSettingNamesAndWhatItShouldBe)
{
    bus::set_bus_backend(nullptr);
    const char* old = std::getenv("KALVEX_BUS");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const std::string missing = "/tmp/kx-no-such-folder-" + std::to_string(getpid()) + "/vbus.sock";
    setenv("KALVEX_BUS", ("unix:" + missing).c_str(), 1);
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    test_support::TellCapture tell;

    launch_duvo_threads(worker_routines{counting_session});

    saved ? setenv("KALVEX_BUS", saved->c_str(), 1) : unsetenv("KALVEX_BUS");
    const std::string told = "No bus: KALVEX_BUS=unix:" + missing + " names " + missing + ", which does not exist";
    EXPECT_EQ(tell.text().find(told), std::string(program_invocation_short_name).size() + 2) << tell.text();
    EXPECT_EQ(count_of(tell.text(), "No bus:"), 1u);
    EXPECT_EQ(count_of(log(), told), 1u) << log();
    EXPECT_NE(log().find(kNoBusRemedy), std::string::npos);
}

// A bus that goes away between sessions is waited for as at the start: one that comes back is used
// again; one that does not ends the program as at the start.
TEST_F(Worker, ABusThatGoesAwayIsWaitedForAgain)
{
    struct Case {
        const char* what;
        int64_t back_after_ms;  // after the first session; -1: never
        int sessions;           // sessions run in all
        int exit_status;
    };
    const Case cases[] = {
        {"back after 5 s", 5000, 2, 0},
        {"never back", -1, 1, kAppFailedStatus},
    };
    static TimedBus* bus;
    static int64_t back_after_ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_app_running = 1;
        g_app_exit_status = 0;
        g_sessions_run = 0;
        g_sessions_allowed = 2;
        g_session_sequence = 0;
        log_.emplace(DUVO_DBG_WRN);
        shutdown_.reset();
        platform::VirtualClock clock;
        bus_ = std::make_shared<TimedBus>();
        bus::set_bus_backend(bus_);
        bus = bus_.get();
        back_after_ms = c.back_after_ms;
        clock.set_auto_advance(1);

        // The first session loses the bus (its service stops); the second ends the program.
        launch_duvo_threads(worker_routines{[] {
            if (g_sessions_run.load() == 0) {
                bus->present = back_after_ms >= 0;
                bus->present_from_ms = platform::now_ms() - bus->created_ms() + back_after_ms;
            }
            counting_session();
        }});

        const std::string text = log();
        EXPECT_EQ(g_sessions_run.load(), c.sessions) << text;
        EXPECT_EQ(count_of(text, "The virtual USB bus is gone: waiting for it"), 1u) << text;
        if (c.back_after_ms >= 0) {
            EXPECT_NE(text.find("(try 5)"), std::string::npos) << text;
            EXPECT_EQ(text.find("(try 6)"), std::string::npos) << text;
            EXPECT_EQ(text.find(kNoBusRemedy), std::string::npos);
        } else {
            EXPECT_NE(text.find("(try 45)"), std::string::npos);
            EXPECT_EQ(count_of(text, kNoBusRemedy), 1u);
        }
        EXPECT_EQ(g_app_exit_status.load(), c.exit_status);
        EXPECT_TRUE(shutdown_.is_set());
    }
    g_app_exit_status = 0;
}

TEST_F(Worker, DriverSearchOutcomes)
{
    struct Case {
        const char* what;
        int64_t present_from_ms;
        bool fail;
        bool unreadable_before;
        int passes;            // passes until the worker goes on or gives up
        const char* line;      // a line the log must hold
    };
    const Case cases[] = {
        {"installed 10 s after the start", 10000, false, false, 11, "(try 10)"},
        {"present at once", 0, false, false, 1, "SESSION SEQUENCE 1"},
        {"an earlier device's id cannot be read", 0, false, true, 46, kNoBusRemedy},
        {"the device set cannot be had", 0, true, false, 46, "SetupDiGetClassDevs failed: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_app_running = 1;
        g_sessions_run = 0;
        g_session_sequence = 0;
        log_.emplace(DUVO_DBG_WRN);
        platform::VirtualClock clock;
        bus_ = std::make_shared<TimedBus>();
        bus_->present_from_ms = c.present_from_ms;
        bus_->fail = c.fail;
        if (c.unreadable_before)
            bus_->before.push_back(bus::BusDeviceInfo{{}, "/bus/0"});
        bus::set_bus_backend(bus_);
        clock.set_auto_advance(1);
        const int64_t start = platform::now_ms();

        launch_duvo_threads(worker_routines{counting_session});

        EXPECT_EQ(bus_->passes.load(), c.passes);
        EXPECT_EQ(platform::now_ms() - start, (c.passes - 1) * 1000);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_EQ(g_sessions_run.load(), c.passes < 46 ? 1 : 0);
        EXPECT_TRUE(shutdown_.is_set());
        shutdown_.reset();
    }
}

TEST_F(Worker, SessionsAreNumberedWithoutGapsAndEachStartsClean)
{
    g_sessions_allowed = 4;
    launch_duvo_threads(worker_routines{counting_session});

    EXPECT_EQ(g_seen_sequence, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(g_seen_signal_exit, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(g_seen_last_seqnum, (std::vector<uint32_t>{0, 0, 0, 0}));
    const std::string text = log();
    for (int n = 1; n <= 4; ++n)
        EXPECT_NE(text.find("SESSION SEQUENCE " + std::to_string(n) + "\n"), std::string::npos);
    EXPECT_EQ(count_of(text, "Waiting for discovery thread to exit"), 4u);
    EXPECT_EQ(count_of(text, "Terminating discovery thread"), 4u);
    EXPECT_FALSE(thread_table_used(THREAD_SLOT_SESSION));
    EXPECT_TRUE(shutdown_.is_set());
}

TEST_F(Worker, AFailedStartEndsTheWorkerWithItsCleanUp)
{
    struct Case {
        const char* what;
        bool console;
        bool session_routine;
        uint32_t refused_starts;
        const char* line;
    };
    const Case cases[] = {
        {"debug shell refused", true, true, 1, "Error in Creating debug shell thread"},
        {"session thread refused", false, true, 1, "Error in Creating discovery_server thread"},
        {"no session routine in this build", false, false, 0, "Error in Creating discovery_server thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.emplace(DUVO_DBG_WRN);
        shutdown_.reset();
        g_console_mode = c.console ? 1 : 0;
        worker_routines routines{c.session_routine ? counting_session : nullptr};
        routines.debug_shell = idle_shell;
        platform::fail_next_thread_starts(c.refused_starts);

        launch_duvo_threads(routines);

        EXPECT_NE(log().find(c.line), std::string::npos);
        EXPECT_NE(log().find("Cleared thread handles and events"), std::string::npos);
        EXPECT_EQ(g_sessions_run.load(), 0);
        EXPECT_TRUE(shutdown_.is_set());
    }
}

TEST_F(Worker, ConsoleModeStartsTheShellIntoItsSlotAndLeavesItForTheSweep)
{
    g_console_mode = 1;
    worker_routines routines{counting_session};
    routines.debug_shell = idle_shell;
    launch_duvo_threads(routines);
    for (int i = 0; i < 500 && g_shell_started.load() == 0; ++i)
        usleep(10000);
    EXPECT_EQ(g_shell_started.load(), 1);
    EXPECT_TRUE(thread_table_used(THREAD_SLOT_DEBUG_SHELL));
}

TEST_F(Worker, RerouteModeStartsRenderThenCaptureAndStopsBothAtTheEnd)
{
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    const platform::ui::Window window = platform::ui::create_window(
        [](platform::ui::Window, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; }, "LMB");
    platform::ui::tray_edit([window](platform::ui::TrayRecord& r) { r.window = window; });
    platform::ui::tray_apply(platform::ui::TrayOp::add);
    worker_routines routines{session_after_reroute};
    routines.reroute_render = render_thread;
    routines.reroute_capture = capture_thread;

    launch_duvo_threads(routines);

    EXPECT_EQ(g_order, (std::vector<std::string>{"render ready", "capture ready", "session", "render stopped",
                                                 "capture stopped"}));
    const std::string text = log();
    const size_t render_wait = text.find("Waiting for audio_render_thread function to initialize.....");
    const size_t capture_wait = text.find("Waiting for audio_capture_thread function to initialize.....");
    EXPECT_LT(render_wait, capture_wait);
    EXPECT_NE(text.find("Terminated render thread"), std::string::npos);
    EXPECT_NE(text.find("Terminated capture thread"), std::string::npos);
    EXPECT_FALSE(thread_table_used(THREAD_SLOT_RENDER));
    EXPECT_FALSE(thread_table_used(THREAD_SLOT_CAPTURE));
    // The balloon follows both readiness reports.
    bool initiated = false;
    for (const auto& e : ui_.tray_events())
        initiated = initiated || e.record.balloon_text == "Initiated\xE2\x80\xA6";
    EXPECT_TRUE(initiated);
    platform::ui::tray_apply(platform::ui::TrayOp::remove);
    platform::ui::destroy_window(window);
}

TEST_F(Worker, VusbMainAsksTheMainWindowToCloseWhenTheWorkerEnds)
{
    std::atomic<int> destroyed{0};
    static std::atomic<int>* seen;
    seen = &destroyed;
    const platform::ui::Window window = platform::ui::create_window(
        [](platform::ui::Window, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
            if (msg == platform::ui::kMsgDestroy)
                ++*seen;
            return 0;
        },
        "LMB");
    g_main_hwnd = window;
    vusb_main(worker_routines{counting_session});
    platform::ui::pump_messages();
    EXPECT_EQ(destroyed.load(), 1);
    g_main_hwnd = platform::ui::Window{};
    platform::ui::destroy_window(window);
}

}  // namespace

namespace {

void render_gives_up() { note("render gave up"); }

TEST_F(Worker, ARerouteThreadThatGivesUpWithoutReadinessDoesNotHoldTheWorker)
{
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    worker_routines routines{session_after_reroute};
    routines.reroute_render = render_gives_up;
    routines.reroute_capture = capture_thread;

    launch_duvo_threads(routines);

    EXPECT_EQ(g_order, (std::vector<std::string>{"render gave up", "capture ready", "session", "capture stopped"}));
    EXPECT_TRUE(shutdown_.is_set());
}

TEST_F(Worker, RerouteModeWithoutItsThreadsInThisBuildStillRunsSessions)
{
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    launch_duvo_threads(worker_routines{session_after_reroute});
    EXPECT_EQ(g_order, (std::vector<std::string>{"session"}));
    EXPECT_NE(log().find("Terminated render thread"), std::string::npos);
    EXPECT_TRUE(shutdown_.is_set());
}

}  // namespace
