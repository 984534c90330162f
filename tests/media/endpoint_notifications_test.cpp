#include "media/endpoint_notifications.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/media_flags.h"
#include "common/phone_endpoint.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/sync/clock.h"
#include "support/log_capture.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/routing.h"

namespace {

using namespace platform::audio;

FakeEndpointState named(const std::string& id, const std::string& name)
{
    FakeEndpointState s;
    s.id = id;
    s.name = name;
    FakeStoredFormatSystem::store_formats_for(s, 2, 48000);
    return s;
}

class EndpointNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = install_endpoint_system(&system_);
        g_phone_endpoint_present = 0;
        system_.add_endpoint(Flow::kRender, named("phone-spk", "Speakers (Kalvex MRQ Phone)"));
        system_.add_endpoint(Flow::kRender, named("onboard", "Speakers (Onboard)"));
    }
    void TearDown() override
    {
        install_endpoint_system(previous_);
        g_phone_endpoint_present = 0;
        reset_media_flags();
    }

    test_support::LogCapture log_{DUVO_DBG_DBG};
    FakeEndpointSystem system_;
    EndpointSystem* previous_ = nullptr;
};

TEST_F(EndpointNotifications, ThePhonesEndpointStateDrivesThePresenceFlag)
{
    AudioDeviceNotificationClient render(0), capture(1);
    ASSERT_EQ(system_.register_listener(&render), kOk);
    ASSERT_EQ(system_.register_listener(&capture), kOk);
    struct Step {
        const char* id;
        uint32_t state;
        uint32_t want_flag;
        const char* line;
    };
    const Step steps[] = {
        {"phone-spk", kStateActive, 1, "  -->New device state is DEVICE_STATE_ACTIVE (0x00000001)"},
        {"phone-spk", kStateDisabled, 1, "  -->New device state is DEVICE_STATE_DISABLED (0x00000002)"},
        {"onboard", kStateUnplugged, 1, "  -->New device state is DEVICE_STATE_UNPLUGGED (0x00000008)"},
        {"phone-spk", 0x10, 1, "  -->New device state is DEVICE_STATE_????? (0x00000010)"},
        {"phone-spk", kStateUnplugged, 0, "  -->New device state is DEVICE_STATE_UNPLUGGED (0x00000008)"},
        {"phone-spk", kStateActive, 1, "  -->New device state is DEVICE_STATE_ACTIVE (0x00000001)"},
        {"phone-spk", kStateNotPresent, 0, "  -->New device state is DEVICE_STATE_NOTPRESENT (0x00000004)"},
        {"onboard", kStateActive, 0, "  -->New device state is DEVICE_STATE_ACTIVE (0x00000001)"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        log_.clear();
        system_.set_state(s.id, s.state);
        EXPECT_EQ(g_phone_endpoint_present.load(), s.want_flag);
        EXPECT_EQ(log_.count(s.line), 2u);  // each object writes its own
    }
    system_.unregister_listener(&render);
    system_.unregister_listener(&capture);
}

TEST_F(EndpointNotifications, NamesAreReadThroughTheEndpointSystem)
{
    FakeEndpointState nameless = named("nameless", "");
    nameless.has_name = false;
    system_.add_endpoint(Flow::kCapture, nameless);
    system_.add_endpoint(Flow::kCapture, named("choice-text", "Microphone (Dravona MRQ Phone)"));
    system_.add_endpoint(Flow::kCapture, named("broken", "Kalvex MRQ Phone"));
    system_.fault("broken", FakeCall::kOpenProperties, static_cast<HResult>(0x80070005));
    system_.add_endpoint(Flow::kCapture, named("lower", "kalvex mrq phone"));

    AudioDeviceNotificationClient client(1);
    struct Case {
        const char* id;
        int32_t want;
        const char* line;
    };
    const Case cases[] = {
        {"phone-spk", 0, "Device name: \"Speakers (Kalvex MRQ Phone)\""},
        {"onboard", -1, "Device name: \"Speakers (Onboard)\""},
        {"nameless", -1, "Device name: \"null device\""},
        {"choice-text", -1, "Device name: \"Microphone (Dravona MRQ Phone)\""},
        {"lower", -1, "Device name: \"kalvex mrq phone\""},
        {"broken", static_cast<int32_t>(0x80070005), "Device name: \"null device\""},
        {"unknown", kNotFound, "Device name: \"null device\""},
        {"", kNotFound, "Device name: \"null device\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        log_.clear();
        EXPECT_EQ(client.CheckEndpointName(c.id), c.want);
        EXPECT_EQ(log_.count(c.line), 1u);
    }
}

TEST_F(EndpointNotifications, EndpointEventsAreLogged)
{
    AudioDeviceNotificationClient client(1);
    ASSERT_EQ(system_.register_listener(&client), kOk);

    system_.add_endpoint(Flow::kCapture, named("mic", "Microphone"), kStateActive, false);
    EXPECT_TRUE(log_.has("Device name: \"Microphone\""));
    EXPECT_TRUE(log_.has("  -->Added device"));

    log_.clear();
    system_.make_default(Flow::kRender, "onboard");
    EXPECT_EQ(log_.count("CAPTURE: -->New default device: flow = eRender, role = eConsole"), 1u);
    EXPECT_EQ(log_.count("CAPTURE: -->New default device: flow = eRender, role = eMultimedia"), 1u);
    EXPECT_EQ(log_.count("CAPTURE: -->New default device: flow = eRender, role = eCommunications"), 1u);

    // No default left: the name line first, then the default line.
    log_.clear();
    system_.make_default(Flow::kCapture, "");
    const std::string text = log_.text();
    const size_t name_at = text.find("Device name: \"null device\"");
    ASSERT_NE(name_at, std::string::npos);
    EXPECT_LT(name_at, text.find("CAPTURE: -->New default device: flow = eCapture, role = eConsole"));

    log_.clear();
    client.OnDefaultDeviceChanged(7, 9, "mic");
    EXPECT_TRUE(log_.has("CAPTURE: -->New default device: flow = ?????, role = ?????"));

    log_.clear();
    system_.remove_endpoint("mic");
    EXPECT_TRUE(log_.has("  -->Removed device"));

    // Nothing arrives once unregistered.
    ASSERT_EQ(system_.unregister_listener(&client), kOk);
    log_.clear();
    system_.set_state("phone-spk", kStateActive);
    EXPECT_EQ(log_.text(), "");
    EXPECT_EQ(g_phone_endpoint_present.load(), 0u);
}

TEST_F(EndpointNotifications, SessionStatesAreLogged)
{
    AudioDeviceNotificationClient render(0);
    struct Case {
        uint32_t state;
        const char* line;
    };
    for (const Case c : {Case{0, "RENDER: New session state = inactive"}, Case{1, "RENDER: New session state = active"},
                         Case{2, "RENDER: New session state = ?????"}}) {
        log_.clear();
        EXPECT_EQ(render.OnStateChanged(c.state), 0);
        EXPECT_TRUE(log_.has(c.line)) << c.line;
    }
}

// A lost session opens an idle thread's stream gate for 500 ms and sets its pick-device event once;
// a streaming thread's gate is left as the host set it.
TEST_F(EndpointNotifications, ALostSessionWakesTheRerouteThread)
{
    struct Case {
        uint32_t flow;
        bool host_streaming;
        uint32_t reason;
        const char* line;
    };
    const Case cases[] = {
        {1, false, kDisconnectFormatChanged, "CAPTURE: Audio session disconnected (reason: format changed)"},
        {1, true, kDisconnectFormatChanged, "CAPTURE: Audio session disconnected (reason: format changed)"},
        {0, false, kDisconnectDeviceRemoval, "RENDER: Audio session disconnected (reason: device removed)"},
        {0, true, 9, "RENDER: Audio session disconnected (reason: ?????" ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        const bool cp = c.flow == 1;
        // The worker's gate exists before the thread's object; a streaming host has it open.
        platform::Event gate =
            platform::create_event(platform::EventReset::kManual, c.host_streaming, cp ? CP_START_STOP_EVENT_NAME : PB_START_STOP_EVENT_NAME);
        (cp ? g_media_flags.mic_active : g_media_flags.spk_active) = c.host_streaming ? 1 : 0;
        AudioDeviceNotificationClient client(c.flow);
        platform::Event pick = platform::open_event(cp ? CP_PICK_DEVICE_EVENT_NAME : PB_PICK_DEVICE_EVENT_NAME);
        ASSERT_TRUE(pick.valid());

        // The stream's session, through the endpoint system.
        std::unique_ptr<Endpoint> ep;
        ASSERT_EQ(system_.endpoint("onboard", ep), kOk);
        std::unique_ptr<AudioStream> stream;
        ASSERT_EQ(ep->activate(stream), kOk);
        ASSERT_EQ(stream->register_session_listener(&client), kOk);

        platform::VirtualClock clock;
        std::thread notifier([&] { system_.session_disconnect("onboard", c.reason); });
        ASSERT_TRUE(clock.wait_blocked(1));
        EXPECT_TRUE(gate.is_set());
        EXPECT_TRUE(pick.is_set());
        clock.advance(kDisconnectGateOpenMs - 1);
        EXPECT_TRUE(gate.is_set());
        clock.advance(1);
        notifier.join();

        EXPECT_EQ(gate.is_set(), c.host_streaming);
        EXPECT_EQ(pick.wait(0), platform::kWaitObject0);
        EXPECT_EQ(pick.wait(0), platform::kWaitTimeout);
        EXPECT_EQ(log_.count(c.line), 1u);
        EXPECT_EQ(log_.has("Setting cp event from property handler"), cp);
        // The lost stream fails from then on.
        uint32_t frames = 0;
        EXPECT_EQ(stream->padding(frames), kDeviceInvalidated);
        stream->unregister_session_listener(&client);
    }
}

// The host starting its stream during the 500 ms keeps the gate the host opened.
TEST_F(EndpointNotifications, AHostStartDuringTheWindowKeepsTheGateOpen)
{
    platform::Event gate = platform::create_event(platform::EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    AudioDeviceNotificationClient client(1);
    platform::VirtualClock clock;
    std::thread notifier([&] { client.OnSessionDisconnected(kDisconnectServerShutdown); });
    ASSERT_TRUE(clock.wait_blocked(1));
    g_media_flags.mic_active = 1;
    clock.advance(kDisconnectGateOpenMs);
    notifier.join();
    EXPECT_TRUE(gate.is_set());
    EXPECT_TRUE(log_.has("CAPTURE: Audio session disconnected (reason: server shut down)"));
}

TEST_F(EndpointNotifications, OnlyTheCaptureSideLogsItsWakeAtLevelTwo)
{
    LOG_LEVEL = DUVO_DBG_WRN;
    AudioDeviceNotificationClient capture(1);
    platform::VirtualClock clock;
    clock.set_auto_advance(1);
    capture.OnSessionDisconnected(kDisconnectSessionLogoff);
    EXPECT_TRUE(log_.has("Setting cp event from property handler"));
    EXPECT_FALSE(log_.has("Audio session disconnected"));
}

}  // namespace
