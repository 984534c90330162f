#include "shell/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/session.h"
#include "app/vdi_watch.h"
#include "common/app_running.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "link/link_test_support.h"
#include "platform/bus/fake_bus.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"
#include "shell/instance_guard.h"
#include "shell/main_window.h"
#include "shell/signals.h"
#include "usbdev/bus_client.h"
#include "usbdev/device_loop.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace {

namespace si = platform::sysinfo;
namespace ui = platform::ui;

std::string read_stream(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

TEST(Entry, TheConsoleSwitchInAnyLetterCase)
{
    struct Case {
        std::vector<const char*> argv;
        uint32_t console;
        const char* printed;
    };
    const Case cases[] = {
        {{"lumbrik"}, 0, ""},
        {{"lumbrik", "enable-console"}, 1, "argv[1]=enable-console"},
        {{"lumbrik", "ENABLE-Console"}, 1, "argv[1]=ENABLE-Console"},
        {{"lumbrik", "enable-consoles"}, 0, "argv[1]=enable-consoles"},
        {{"lumbrik", "%s%n", "enable-console"}, 0, "argv[1]=%s%n"},
    };
    for (const Case& c : cases) {
        g_console_mode = 0;
        FILE* out = std::tmpfile();
        parse_entry_args(static_cast<int>(c.argv.size()), c.argv.data(), out);
        EXPECT_EQ(g_console_mode.load(), c.console);
        EXPECT_EQ(read_stream(out), c.printed);
        std::fclose(out);
    }
    g_console_mode = 0;
}

TEST(Banner, SystemLinesByVersionAndArchitecture)
{
    struct Case {
        si::OsFamily family;
        uint32_t major, minor;
        uint16_t arch;
        const char* line;
        uint32_t windows7;
    };
    const Case cases[] = {
        {si::OsFamily::kWindows, 10, 0, si::kArchAmd64, "| OS Info: Windows 10          System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 6, 1, si::kArchX86, "| OS Info: Windows 7           System Info: 32bit             |\n", 1},
        {si::OsFamily::kWindows, 6, 0, si::kArchIa64, "| OS Info: Windows Vista       System Info: IA64 64bit        |\n", 0},
        {si::OsFamily::kWindows, 6, 2, si::kArchAmd64, "| OS Info: Windows 8           System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 6, 3, si::kArchAmd64, "| OS Info: Windows 8.1         System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 5, 1, si::kArchX86, "| OS Info: Windows XP          System Info: 32bit             |\n", 0},
        {si::OsFamily::kWindows, 10, 1, si::kArchAmd64, "| OS Info: System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 6, 4, si::kArchAmd64, "| OS Info: System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 5, 2, si::kArchAmd64, "| OS Info: System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kWindows, 4, 10, si::kArchArm64, "| OS Info:  4.10               System Info: unknown (12)      |\n", 0},
        // Linux reports its kernel: 6.1 is no Windows 7, and the pacing keeps its Linux timing.
        {si::OsFamily::kLinux, 6, 1, si::kArchAmd64, "| OS Info: Linux 6.1           System Info: AMD64 64bit       |\n", 0},
        {si::OsFamily::kLinux, 5, 15, si::kArchUnknown, "| OS Info: Linux 5.15          System Info: unknown (65535)      |\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        link_test::LogCapture log(DUVO_DBG_ANY);
        g_is_windows7 = 0;
        logSystemInfo(si::SystemInfo{c.family, c.major, c.minor, c.arch});
        EXPECT_EQ(log.text(), c.line);
        EXPECT_EQ(g_is_windows7.load(), c.windows7);
    }
    g_is_windows7 = 0;
}

TEST(Banner, RulesAroundTheVersionAndSystemLines)
{
    link_test::LogCapture log(DUVO_DBG_ANY);
    log_banner(si::SystemInfo{si::OsFamily::kLinux, 6, 8, si::kArchAmd64});
    const std::string rule = " " + std::string(61, '-') + "\n";
    EXPECT_EQ(log.text(), rule + "|                  Kalvex Virtual USB APP Version 1.0.1.0003                |\n" +
                              "| OS Info: Linux 6.8           System Info: AMD64 64bit       |\n" + rule);
}

TEST(ThreadCount, SevenPlusOneForEachOptionalThread)
{
    struct Case {
        uint32_t playback, console, vdi_present, vdi_control, count;
    };
    for (const Case c : {Case{0, 0, 0, 0, 7}, Case{1, 0, 0, 0, 8}, Case{0, 1, 0, 0, 8}, Case{0, 0, 1, 1, 8},
                         Case{0, 0, 1, 0, 7}, Case{0, 0, 0, 1, 7}, Case{1, 1, 1, 1, 10}, Case{0, 1, 1, 1, 9}}) {
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback; });
        g_console_mode = c.console;
        g_citrix.present = c.vdi_present;
        test_support::change_config([&](machine_config& m) { m.vdi_session_control_en = c.vdi_control; });
        EXPECT_EQ(compute_thread_count(), c.count) << c.playback << c.console << c.vdi_present << c.vdi_control;
    }
    set_config_defaults();
    g_console_mode = 0;
    g_citrix.present = 0;
}

// Sessions for the main routine: each waits as a real one does until the program asks it to end.
std::atomic<int> g_session_events{0};
void wait_until_exit()
{
    while (g_app_running.load() != 0)
        usleep(1000);
}
void session_closed_by_window()
{
    ++g_session_events;
    ui::post_message(g_main_hwnd.load(), ui::kMsgClose, 0, 0);
    wait_until_exit();
}
void session_ended_by_signal()
{
    ++g_session_events;
    signal_handler(SIGTERM);  // what the signal thread does for a delivered SIGTERM
    wait_until_exit();
}

// The main routine on this thread with a private runtime folder, no configuration files, a bus
// with the driver present and the log captured in console mode.
class MainRoutine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-main-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        save("XDG_RUNTIME_DIR", dir_);
        save("KALVEX_RUNTIME_DIR", dir_ + "/no-runtime");
        save("XDG_CONFIG_HOME", dir_);
        save("KALVEX_MACHINE_REGISTRY", dir_ + "/machine.reg");
        bus_ = std::make_shared<platform::bus::FakeBus>();
        bus_->devices.push_back(platform::bus::BusDeviceInfo{{VBUS_HARDWARE_ID}, "/bus/1"});
        platform::bus::set_bus_backend(bus_->backend());
        log_file_ = std::tmpfile();
        g_console_mode = 1;
        g_app_running = 1;
        g_session_events = 0;
        g_session_sequence = 0;
        g_exit_signal_seen = 0;
        options_.log = LogTarget{log_file_, reopen_stream};
        options_.watch_session_events = false;
        options_.system_info = [] { return si::SystemInfo{si::OsFamily::kLinux, 6, 1, si::kArchAmd64}; };
        saved_log_ = g_log_file.load();
        LOG_LEVEL = 0;
    }
    void TearDown() override
    {
        platform::bus::set_bus_backend(nullptr);
        g_log_file = saved_log_;
        std::fclose(log_file_);
        for (const auto& [name, value] : saved_)
            value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
        g_console_mode = 0;
        g_app_running = 1;
        reset_device_run();
        g_exit_signal_seen = 0;
        soft_device_state = NOT_INITIALIZED;
        set_config_defaults();
        LOG_LEVEL = DUVO_DBG_INFO;
        ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
    void save(const std::string& name, const std::string& value)
    {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(name, old ? old : "");
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::string log() { return read_stream(log_file_); }

    std::string dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
    std::shared_ptr<platform::bus::FakeBus> bus_;
    FILE* log_file_ = nullptr;
    FILE* saved_log_ = nullptr;
    startup_options options_;
    ui::FakeUi ui_;
};

// Positions of lines in text, in the order given; each must be found after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found + line.size();
    }
}

TEST_F(MainRoutine, StartsInOrderRunsASessionAndShutsDownInOrder)
{
    options_.routines.session = session_closed_by_window;
    EXPECT_EQ(WinMain(options_), 0);

    EXPECT_EQ(g_session_events.load(), 1);
    const std::string text = log();
    expect_in_order(text, {
                              "Could not locate WFAPI on the system",
                              "|                  Kalvex Virtual USB APP Version 1.0.1.0003                |",
                              "| OS Info: Linux 6.1",
                              "SESSION SEQUENCE 1",
                              "WM_CLOSE",
                              "Cleared thread handles and events",
                              "Recvd WM_DESTROY event",
                              "Out of main message loop: Trying to close the udp/tcp server",
                              "Waiting for duvo_shutdown_event",
                              "CEventSink::UnRegisterNetworkEventsHandler",
                              "************ LMB Exited *************",
                          });
    EXPECT_EQ(text.find("The worker did not finish"), std::string::npos);
    EXPECT_EQ(g_thread_count.load(), 9u);  // default audio mode and console mode
    EXPECT_EQ(soft_device_state.load(), NOT_INITIALIZED);
    // The tray icon came and went; the guard is free for the next start.
    EXPECT_FALSE(ui_.tray_shown());
    EXPECT_EQ(hMutexOneInstance.load(), -1);
    ASSERT_EQ(take_instance_guard(), instance_guard_result::acquired);
    release_instance_guard();
}

TEST_F(MainRoutine, ASecondInstanceShowsTheBoxAndLeavesTheFirstAlone)
{
    ASSERT_EQ(take_instance_guard(), instance_guard_result::acquired);
    const int first = hMutexOneInstance.exchange(-1);

    options_.routines.session = session_closed_by_window;
    EXPECT_EQ(WinMain(options_), kAppFailedStatus);

    EXPECT_EQ(g_session_events.load(), 0);
    // The box names who has the speakerphone (here this very process), and so does the log.
    const std::string held = "Application is already runnning...\nThe speakerphone is in use by this user's own "
                             "tray program (process " + std::to_string(getpid()) +
                             "): one tray program runs on this machine at a time.";
    const auto boxes = ui_.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box.text, held);
    EXPECT_EQ(boxes[0].box.caption, "Pellucor");
    EXPECT_EQ(boxes[0].box.icon, ui::MbIcon::information);
    EXPECT_EQ(boxes[0].box.buttons, ui::MbButtons::ok);
    EXPECT_NE(log().find("Application is already running\n"), std::string::npos) << log();
    EXPECT_NE(log().find(held), std::string::npos) << log();
    // The first instance still holds the guard.
    hMutexOneInstance = first;
    EXPECT_EQ(take_instance_guard(), instance_guard_result::already_running);
    release_instance_guard();
}

// No bus at all: after the wait the program says what to check, once, and ends with a failure.
TEST_F(MainRoutine, WithoutABusTheProgramEndsWithAFailingStatus)
{
    bus_->devices.clear();
    options_.routines.session = session_closed_by_window;
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    EXPECT_EQ(WinMain(options_), kAppFailedStatus);
    clock.set_auto_advance(0);

    EXPECT_EQ(g_session_events.load(), 0);
    const std::string text = log();
    const std::string remedy = "No virtual USB bus after 45 s: check that the bus service runs";
    size_t told = 0;
    for (size_t at = text.find(remedy); at != std::string::npos; at = text.find(remedy, at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << text;
    EXPECT_NE(text.find("************ LMB Exited *************"), std::string::npos);
    g_app_exit_status = 0;
}

TEST_F(MainRoutine, ASignalDuringASessionEndsTheProgramInOrder)
{
    options_.routines.session = session_ended_by_signal;
    EXPECT_EQ(WinMain(options_), 0);

    EXPECT_EQ(g_session_events.load(), 1);
    EXPECT_EQ(g_device_run.signal_exit.load(), 1u);
    // The main routine's steps and the worker's clean-up run on two threads: each keeps its own
    // order, and the worker's clean-up may come before or among the main routine's last steps.
    expect_in_order(log(), {
                               "SESSION SEQUENCE 1",
                               "Received signal 15",
                               "Recvd WM_DESTROY event",
                               "Out of main message loop",
                               "Waiting for duvo_shutdown_event",
                               "************ LMB Exited *************",
                           });
    // Also after a signal the worker's clean-up is waited for: it ends before the program does.
    expect_in_order(log(), {
                               "SESSION SEQUENCE 1",
                               "Received signal 15",
                               "Terminating discovery thread",
                               "Cleared thread handles and events",
                               "************ LMB Exited *************",
                           });
    EXPECT_EQ(hMutexOneInstance.load(), -1);
}

TEST_F(MainRoutine, TheSweepStopsWhatIsLeftInTheTable)
{
    options_.routines.session = session_closed_by_window;
    options_.routines.debug_shell = [] { platform::wait_one(platform::stop_request_item(), platform::kInfinite); };
    EXPECT_EQ(WinMain(options_), 0);
    const std::string text = log();
    EXPECT_NE(text.find("From WIN32 Cleaning the thread 7 data"), std::string::npos) << text;
    EXPECT_FALSE(thread_table_used(THREAD_SLOT_DEBUG_SHELL));
}

}  // namespace

namespace {

TEST_F(MainRoutine, SigtermWhileTheRealSessionWaitsForThePhone)
{
    options_.routines.session = discovery_server;
    // Plays the signal thread: once the session looks for its phone, a SIGTERM arrives.
    std::thread signaller([] {
        for (int i = 0; i < 1000 && soft_device_state.load() != WAITING_FOR_CONNECTION; ++i)
            usleep(5000);
        usleep(50000);
        signal_handler(SIGTERM);
    });
    EXPECT_EQ(WinMain(options_), 0);
    signaller.join();

    // The main routine's steps and the worker's clean-up run on two threads: each keeps its own order.
    expect_in_order(log(), {
                               "SESSION SEQUENCE 1",
                               "Received signal 15",
                               "Out of main message loop",
                               "Waiting for duvo_shutdown_event",
                               "************ LMB Exited *************",
                           });
    expect_in_order(log(), {
                               "SESSION SEQUENCE 1",
                               "Received signal 15",
                               "Terminating discovery thread",
                               "Cleared thread handles and events",
                               "************ LMB Exited *************",
                           });
    EXPECT_EQ(log().find("The worker did not finish"), std::string::npos);
    EXPECT_FALSE(thread_table_used(THREAD_SLOT_SESSION));
}

}  // namespace
