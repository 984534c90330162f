/*
 * Runs the thread that waits for virtual desktop session events against a test library, and checks
 * what each wake-up does to the pairing state, the control link and the manual pairing event.
 * start() loads the library, binds its controls and launches the thread; play() posts flags and
 * returns once the thread waits again, so a test can read the results without racing it. The state
 * under test is global, so the fixture sets it on entry and puts it back on exit. The VdiLibrary
 * tests start no thread and cover loading alone and a library that lacks the entry point.
 */
#include "app/vdi_watch.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "common/session_state.h"
#include "link/link_test_support.h"
#include "platform/sync/event.h"
#include "shell/main_window.h"

#ifndef VDI_FIXTURE_PATH
#error "VDI_FIXTURE_PATH names the test library"
#endif

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using link_test::PlainPhone;

// The test library's controls, reached through the same loaded copy the program uses.
struct FixtureControls {
    void (*post)(uint32_t flags) = nullptr;
    void (*fail)(int err) = nullptr;
    int (*wait_idle)(uint32_t timeout_ms) = nullptr;
    uint32_t (*last_mask)() = nullptr;
    void (*reset)() = nullptr;

    // Works only after load_citrix_library(): RTLD_NOLOAD finds a library that is already in the
    // process and returns null otherwise. Loading it here instead would hide a start() whose steps
    // ran out of order.
    bool load()
    {
        void* lib = dlopen(VDI_FIXTURE_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr)
            return false;
        post = reinterpret_cast<void (*)(uint32_t)>(dlsym(lib, "vdi_fixture_post"));
        fail = reinterpret_cast<void (*)(int)>(dlsym(lib, "vdi_fixture_fail"));
        wait_idle = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib, "vdi_fixture_wait_idle"));
        last_mask = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "vdi_fixture_last_mask"));
        reset = reinterpret_cast<void (*)()>(dlsym(lib, "vdi_fixture_reset"));
        // Even with RTLD_NOLOAD a successful dlopen adds a reference, which this gives back. The
        // pointers stay good until unload_citrix_library().
        dlclose(lib);  // the program's own handle keeps it loaded
        return post && fail && wait_idle && last_mask && reset;
    }
};

// Sets the library path setting for the object's life.
class LibrarySetting {
public:
    // Null unsets the variable, while "" sets it to an empty value; the loading test tries both.
    explicit LibrarySetting(const char* path)
    {
        if (path != nullptr)
            setenv(platform::vdi::kLibraryPathVariable, path, 1);
        else
            unsetenv(platform::vdi::kLibraryPathVariable);
    }
    ~LibrarySetting() { unsetenv(platform::vdi::kLibraryPathVariable); }
};

// A safety net only: the watch handles an event at once.
constexpr uint32_t kIdleTimeoutMs = 10000;

class VdiWatch : public ::testing::Test {
protected:
    // setting_ is declared first, so the path is in the environment before start() loads anything.
    VdiWatch() : setting_(VDI_FIXTURE_PATH)
    {
        manual_pair_ = platform::create_event(platform::EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
        soft_device_state = PAIRED;
    }
    ~VdiWatch() override
    {
        // The thread has to end before the library is unloaded, as it may be waiting inside that
        // library's code.
        stop();
        unload_citrix_library();
        soft_device_state = NOT_INITIALIZED;
        g_citrix.vdi_disconnected = 0;
    }

    void start()
    {
        ASSERT_TRUE(load_citrix_library());
        ASSERT_TRUE(controls_.load());
        // Done before the thread exists, so that the reset cannot disturb a wait the new watch has
        // already begun.
        controls_.reset();
        thread_ = platform::start_thread(vdi_session_events_thread, "vdiwatch");
        ASSERT_TRUE(thread_.valid());
        // Once this returns the watch is in its first wait, so last_mask() can be read and a
        // posted event finds a waiter.
        ASSERT_EQ(controls_.wait_idle(kIdleTimeoutMs), 1);
    }
    // Plays one event and waits until the watch waits again.
    void play(uint32_t flags)
    {
        controls_.post(flags);
        ASSERT_EQ(controls_.wait_idle(kIdleTimeoutMs), 1);
    }
    void stop()
    {
        // The handle is no longer valid when a test has stopped the thread itself or start()
        // failed early, and then there is nothing to stop.
        if (thread_.valid()) {
            EXPECT_TRUE(stop_vdi_session_events_thread(thread_, 5000));
        }
    }
    // A zero timeout polls without blocking. The event resets itself, so a true answer also uses
    // the signal up.
    bool manual_pair_signalled() { return manual_pair_.wait(0) == platform::kWaitObject0; }

    LibrarySetting setting_;
    LinkStateGuard guard_;
    FixtureControls controls_;
    platform::Event manual_pair_;
    platform::Thread thread_;
};

TEST_F(VdiWatch, DisconnectWhilePairedDropsTheLinkConnectReleasesTheSession)
{
    LogCapture log(DUVO_DBG_WRN);
    PlainPhone phone;
    start();
    // 0x18 is 0x10 (disconnect) plus 0x8 (connect): the watch asks for both.
    EXPECT_EQ(controls_.last_mask(), 0x18u);
    manual_pair_.set();  // a stale signal: the session's coming wait must not see it

    play(0x10);
    EXPECT_EQ(g_citrix.vdi_disconnected.load(), 1u);
    EXPECT_EQ(g_link_state.terminate_connection.load(), 1u);
    EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
    EXPECT_TRUE(phone.read_exactly(1).empty());
    EXPECT_FALSE(manual_pair_signalled());
    // A disconnect leaves the state at PAIRED and only records itself in vdi_disconnected; the
    // connect below moves the state to UNPAIRED and clears that record.
    EXPECT_EQ(soft_device_state.load(), PAIRED);

    play(0x8);
    EXPECT_EQ(soft_device_state.load(), UNPAIRED);
    EXPECT_EQ(g_citrix.vdi_disconnected.load(), 0u);
    EXPECT_TRUE(manual_pair_signalled());
    for (const char* line : {"Citrix VDI session events thread launched .... ", "Waiting for WFWaitSystemEvents",
                             "WFWaitSystemEvent passed for disconnect/connect events with event flags : 16", "Disconnect event is received.",
                             "Connect event is received."})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
}

TEST_F(VdiWatch, WhatEachWakeUpDoes)
{
    struct Case {
        const char* what;
        uint32_t state;
        uint32_t flags;
        bool dropped;
        uint32_t state_after;
        bool signalled;
        const char* line;
    };
    // A disconnect drops the link in PAIRED, ENUMERATING_COMPLETED and DUVO_MODE, and is ignored
    // in CONNECTING and ENUMERATING. Flags 0x18 (24 in the log) take the disconnect path alone:
    // the state stays PAIRED, where a connect would have made it UNPAIRED.
    const Case cases[] = {
        {"disconnect while connecting", CONNECTING, 0x10, false, CONNECTING, true, "Igoring the Disconnect event as not in paired state"},
        {"disconnect while enumerating", ENUMERATING, 0x10, false, ENUMERATING, true, "Igoring the Disconnect event as not in paired state"},
        {"disconnect once enumerated", ENUMERATING_COMPLETED, 0x10, true, ENUMERATING_COMPLETED, false, "Disconnect event is received."},
        {"disconnect in Duvo mode", DUVO_MODE, 0x10, true, DUVO_MODE, false, "Disconnect event is received."},
        {"both bits: a disconnect only", PAIRED, 0x18, true, PAIRED, false, "event flags : 24"},
        {"connect without a disconnect", CONNECTING, 0x8, false, UNPAIRED, true, "Connect event is received."},
        {"neither bit", PAIRED, 0x0, false, PAIRED, true, "event flags : 0"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(DUVO_DBG_WRN);
        PlainPhone phone;
        // The watch is waiting at this point, so it meets the new state at its next wake-up.
        soft_device_state = c.state;
        g_link_state.terminate_connection = 0;
        // Set beforehand: a handled disconnect clears it, anything else leaves it (or sets it).
        manual_pair_.set();
        play(c.flags);
        EXPECT_EQ(g_server_socket.load() == INVALID_SOCKET, c.dropped);
        EXPECT_EQ(g_link_state.terminate_connection.load(), c.dropped ? 1u : 0u);
        EXPECT_EQ(soft_device_state.load(), c.state_after);
        EXPECT_EQ(manual_pair_signalled(), c.signalled);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // One thread serves all the cases, so each clears up for the next: an ignored event leaves
        // the link open, and a handled disconnect leaves vdi_disconnected at 1.
        close_control_link();
        g_citrix.vdi_disconnected = 0;
    }
}

TEST_F(VdiWatch, FailedWaitEndsTheThread)
{
    LogCapture log(DUVO_DBG_WRN);
    start();
    controls_.fail(EACCES);
    // Waits on the thread and not on wait_idle(), since after a failed wait the watch does not
    // wait again. EACCES is the 13 in the log line.
    ASSERT_EQ(thread_.wait(kIdleTimeoutMs), platform::kWaitObject0);
    EXPECT_NE(log.text().find("*** WFWaitSystemEvent is failed - error: 13"), std::string::npos);
    EXPECT_NE(log.text().find("vdi session events thread exit ......"), std::string::npos);
}

TEST_F(VdiWatch, StopReleasesTheWait)
{
    LogCapture log(DUVO_DBG_WRN);
    start();
    EXPECT_TRUE(stop_vdi_session_events_thread(thread_, 5000));
    EXPECT_FALSE(thread_.valid());
    // A requested stop also ends the wait, but it must not be logged as a failure.
    EXPECT_EQ(log.text().find("WFWaitSystemEvent is failed"), std::string::npos);
    EXPECT_NE(log.text().find("vdi session events thread exit ......"), std::string::npos);
}

TEST(VdiLibrary, LoadedOnlyByFullPath)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
    const std::string system_library = info.dli_fname;
    struct Case {
        const char* path;
        bool found;
    };
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"libvdi_session_fixture.so", false},  // a bare name is never searched for
        {"/nonexistent/WFAPI.so", false},
        {"/etc/hostname", false},  // not a library
        {VDI_FIXTURE_PATH, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(unset)");
        LogCapture log(0);
        LibrarySetting setting(c.path);
        EXPECT_EQ(load_citrix_library(), c.found);
        EXPECT_EQ(g_citrix.present.load(), c.found ? 1u : 0u);
        EXPECT_NE(log.text().find(c.found ? "Found WFAPI on the system" : "Could not locate WFAPI on the system"), std::string::npos);
        // Also runs after the loads that failed, and the module handle must be invalid either way.
        unload_citrix_library();
        EXPECT_FALSE(g_citrix.module.valid());
    }
}

TEST(VdiLibrary, LibraryWithoutTheWaitEndsTheWatchAtOnce)
{
    Dl_info info{};
    // dladdr gives the path of the file that holds a libc function, which yields a full path to a
    // real library on whatever system runs the test.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
    LogCapture log(DUVO_DBG_WRN);
    LibrarySetting setting(info.dli_fname);  // a real library that lacks the entry point
    // Loading succeeds without the entry point; its absence shows only when the watch tries to
    // wait.
    ASSERT_TRUE(load_citrix_library());
    vdi_session_events_thread();  // returns by itself
    unload_citrix_library();
    EXPECT_NE(log.text().find("*** WFWaitSystemEvent is failed - error: 127"), std::string::npos);
}

}  // namespace
