#include "media/default_endpoint.h"

#include <algorithm>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/format_service_record.h"
#include "media/format_client.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "support/log_capture.h"
#include "usbdev/descriptors.h"
#include "usbdev/stream_state.h"

namespace {

using namespace platform::audio;

constexpr uint32_t kUnsupportedValue = static_cast<uint32_t>(kUnsupportedFormat);

// Plays the format service on the real shared objects: each request is answered by the script.
class ServiceStandIn {
public:
    explicit ServiceStandIn(std::function<format_service_record(const format_service_record&)> answer)
        : answer_(std::move(answer))
    {
        write_ = platform::shm::create_shared_event(kFormatWriteEventName, {});
        read_ = platform::shm::create_shared_event(kFormatReadEventName, {});
        block_ = platform::shm::create_shared_memory(kFormatBlockName, kFormatBlockSize, {});
        thread_ = std::thread([this] {
            while (write_.wait(platform::kInfinite, [this] { return stop_.load(); }) == platform::kWaitObject0) {
                write_format_record(block_.bytes(), answer_(read_format_record(block_.bytes())));
                ++served_;
                read_.set();
            }
        });
    }
    ~ServiceStandIn()
    {
        stop_ = true;
        write_.wake_waiters();
        thread_.join();
    }
    int served() const { return served_; }

private:
    std::function<format_service_record(const format_service_record&)> answer_;
    platform::shm::SharedEvent write_, read_;
    platform::shm::SharedMemory block_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

FakeEndpointState endpoint_at(const std::string& id, const std::string& name, uint32_t rate, uint16_t channels = 2)
{
    FakeEndpointState s;
    s.id = id;
    s.name = name;
    FakeStoredFormatSystem::store_formats_for(s, channels, rate);
    return s;
}

struct Picked {
    int32_t result = 0;
    std::unique_ptr<Endpoint> endpoint;
    std::unique_ptr<AudioStream> client;
    std::optional<WaveFormat> format;
    uint32_t rate = 0;
};

class PickDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        platform::shm::set_name_prefix("kxpd" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + "_");
        previous_ = install_endpoint_system(&system_);
        reset_device_streams();
    }
    void TearDown() override
    {
        install_endpoint_system(previous_);
        reset_device_streams();
    }

    Picked pick(bool capture)
    {
        Picked p;
        p.rate = 7;
        p.result = PickDevice(p.endpoint, p.client, p.format, capture, p.rate);
        return p;
    }

    static void expect_nothing_handed_out(const Picked& p)
    {
        EXPECT_EQ(p.endpoint, nullptr);
        EXPECT_EQ(p.client, nullptr);
        EXPECT_FALSE(p.format.has_value());
    }

    // The service switches the endpoint to a rate, as the real one rewrites its stored formats.
    std::function<format_service_record(const format_service_record&)> switches_to(const std::string& id, uint32_t rate)
    {
        return [this, id, rate](const format_service_record& r) {
            std::lock_guard lock(system_.stored.lock());
            FakeStoredFormatSystem::store_formats_for(system_.stored.endpoint(id), 2, rate);
            return format_service_record{0, r.device, rate, 1, 0};
        };
    }

    test_support::LogCapture log_{DUVO_DBG_DBG};
    FakeEndpointSystem system_;
    EndpointSystem* previous_ = nullptr;
};

TEST_F(PickDeviceTest, UsableRatesAreChosenWithoutTheService)
{
    struct Case {
        bool capture;
        uint32_t rate;
        const char* block;
    };
    for (const Case c : {Case{false, 48000, "1 Query: Render device details"},
                         Case{true, 16000, "1 Query: Capture device details"}}) {
        SCOPED_TRACE(c.block);
        log_.clear();
        g_device_streams.pb_rate = 1;
        g_device_streams.cp_rate = 2;
        const Flow flow = c.capture ? Flow::kCapture : Flow::kRender;
        system_.add_endpoint(flow, endpoint_at(c.capture ? "mic" : "spk", "Speakers (Onboard)", c.rate));
        ServiceStandIn service([](const format_service_record& r) { return r; });

        Picked p = pick(c.capture);
        EXPECT_EQ(p.result, kPickDeviceChosen);
        EXPECT_EQ(p.rate, c.rate);
        ASSERT_NE(p.endpoint, nullptr);
        EXPECT_EQ(p.endpoint->id(), c.capture ? "mic" : "spk");
        ASSERT_NE(p.client, nullptr);
        ASSERT_TRUE(p.format.has_value());
        EXPECT_EQ(p.format->samples_per_sec, c.rate);
        EXPECT_EQ(p.format->format_tag, kFormatTagExtensible);
        EXPECT_EQ((c.capture ? g_device_streams.cp_rate : g_device_streams.pb_rate).load(), c.rate);
        EXPECT_EQ((c.capture ? g_device_streams.pb_rate : g_device_streams.cp_rate).load(), c.capture ? 1u : 2u);
        EXPECT_EQ(service.served(), 0);
        EXPECT_EQ(log_.count(c.block), 1u);
        EXPECT_FALSE(log_.has("Post request to service"));
        EXPECT_TRUE(log_.has(c.capture ? "Def Capture  Device name: \"Speakers (Onboard)\""
                                       : "Def Render  Device name: \"Speakers (Onboard)\""));
        // The client is handed over unused: the caller initialises it.
        uint32_t frames = 0;
        EXPECT_EQ(p.client->buffer_size(frames), kNotInitialized);
    }
}

TEST_F(PickDeviceTest, OtherRatesAskTheServiceAndAreJudgedByTheMixFormatReadAgain)
{
    struct Case {
        bool capture;
        uint32_t rate;
        bool service_switches;
        int32_t want;
        uint32_t want_rate_out;
        uint32_t want_recorded;
    };
    const Case cases[] = {
        {false, 44100, true, kPickDeviceChosen, 48000, 48000},
        {false, 44100, false, kUnsupportedFormat, kUnsupportedValue, 44100},
        {true, 96000, true, kPickDeviceChosen, 48000, 48000},  // equality, not a bound
        {true, 96000, false, kUnsupportedFormat, kUnsupportedValue, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capture << " " << c.rate << " " << c.service_switches);
        log_.clear();
        const std::string id = c.capture ? "mic" : "spk";
        system_.add_endpoint(c.capture ? Flow::kCapture : Flow::kRender, endpoint_at(id, "Line", c.rate));
        format_service_record seen{};
        auto switching = switches_to(id, 48000);
        ServiceStandIn service([&](const format_service_record& r) {
            seen = r;
            return c.service_switches ? switching(r) : format_service_record{0, r.device, 0, 0, 0};
        });

        Picked p = pick(c.capture);
        EXPECT_EQ(p.result, c.want);
        EXPECT_EQ(p.rate, c.want_rate_out);
        EXPECT_EQ(service.served(), 1);
        EXPECT_EQ(seen.device, c.capture ? 1 : 0);
        EXPECT_EQ((c.capture ? g_device_streams.cp_rate : g_device_streams.pb_rate).load(), c.want_recorded);
        const char* dir = c.capture ? "Capture" : "Render";
        EXPECT_TRUE(log_.has("Post request to service"));
        EXPECT_EQ(log_.count(std::string("1 Query: ") + dir + " device details"), 1u);
        const std::string after = log_.text().substr(log_.text().find(std::string("2 After set: ") + dir));
        EXPECT_NE(after.find("SamplesPerSec\t" + std::to_string(c.want_recorded)), std::string::npos);
        if (c.want == kPickDeviceChosen) {
            ASSERT_TRUE(p.format.has_value());
            EXPECT_EQ(p.format->samples_per_sec, 48000u);
        } else {
            expect_nothing_handed_out(p);
            EXPECT_EQ(system_.stream_count(id), 0u);
        }
    }
}

TEST_F(PickDeviceTest, ThePhonesOwnEndpointIsRefused)
{
    system_.add_endpoint(Flow::kRender, endpoint_at("phone", "Speakers (Dravona MRQ Phone)", 44100));
    ServiceStandIn service([](const format_service_record& r) { return r; });
    g_device_streams.pb_rate = 5;

    Picked p = pick(false);
    EXPECT_EQ(p.result, kFail);
    EXPECT_EQ(p.rate, kUnsupportedValue);
    expect_nothing_handed_out(p);
    EXPECT_EQ(service.served(), 0);
    EXPECT_EQ(g_device_streams.pb_rate.load(), 5u);
    EXPECT_FALSE(log_.has("1 Query"));
    EXPECT_EQ(system_.stream_count("phone"), 0u);

    // The other text of the phone's name does not refuse an endpoint here.
    system_.add_endpoint(Flow::kRender, endpoint_at("other", "Speakers (Kalvex MRQ Phone)", 48000));
    EXPECT_EQ(pick(false).result, kPickDeviceChosen);
}

TEST_F(PickDeviceTest, AnEndpointWithoutANameIsChosen)
{
    FakeEndpointState s = endpoint_at("spk", "", 48000);
    s.has_name = false;
    system_.add_endpoint(Flow::kRender, s);
    EXPECT_EQ(pick(false).result, kPickDeviceChosen);
    EXPECT_TRUE(log_.has("Def Render  Device name: \"null device\""));
}

TEST_F(PickDeviceTest, AFailingStepReturnsItsResultAndLeavesTheRatesAlone)
{
    struct Case {
        std::optional<FakeCall> call;  // none: no render endpoint at all
        HResult hr;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, kNotFound, "hr=0x80070490"},
        {FakeCall::kOpenProperties, static_cast<HResult>(0x80070005), "Unable to retrieve property -2147024891"},
        {FakeCall::kName, static_cast<HResult>(0x8007000E), "Unable to format -2147024882"},
        {FakeCall::kActivate, kDeviceInvalidated, "hr=0x88890004"},
        {FakeCall::kMixFormat, kServiceNotRunning, "hr=0x88890010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        FakeEndpointSystem system;
        install_endpoint_system(&system);
        if (c.call) {
            system.add_endpoint(Flow::kRender, endpoint_at("spk", "Speakers", 44100));
            system.fault("spk", *c.call, c.hr);
        } else {
            system.add_endpoint(Flow::kCapture, endpoint_at("mic", "Microphone", 48000));
        }
        g_device_streams.pb_rate = 5;
        Picked p = pick(false);
        install_endpoint_system(&system_);
        EXPECT_EQ(p.result, c.hr);
        expect_nothing_handed_out(p);
        EXPECT_EQ(g_device_streams.pb_rate.load(), 5u);
        EXPECT_EQ(log_.count(c.line), 1u);
        EXPECT_EQ(system.stream_count("spk"), 0u);
    }
}

TEST(PrintWaveFormat, EachLineHasItsOwnLevel)
{
    test_support::LogCapture log(DUVO_DBG_DBG);
    const WaveFormat f = make_extensible_format(2, 48000, true);
    struct Case {
        uint32_t level;
        size_t lines;
    };
    for (const Case c : {Case{1, 0}, Case{2, 3}, Case{3, 4}, Case{4, 7}}) {
        log.clear();
        LOG_LEVEL = c.level;
        print_wave_format(f, kMediaFormatLog);
        const std::string text = log.text();
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << c.level;
    }
    EXPECT_TRUE(log.has("wformatTag\t\t0x0000fffe"));
    EXPECT_TRUE(log.has("SamplesPerSec\t48000"));
    EXPECT_TRUE(log.has("AvgBytesPerSec\t384000"));
    EXPECT_TRUE(log.has("BitsPerSample\t32"));
    EXPECT_TRUE(log.has("cbSize\t\t\t22"));
}

}  // namespace
