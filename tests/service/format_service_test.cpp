#include "service/format_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/audio/fake_stored_format.h"
#include "platform/audio/graph_rate.h"
#include "platform/last_error.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "service/endpoint_format.h"
#include "service/service_stop.h"
#include "support/log_capture.h"

namespace {

using platform::audio::FakeEndpointState;
using platform::audio::FakeStoredFormatSystem;
using platform::audio::Flow;

FakeEndpointState endpoint(const std::string& id, uint16_t channels, uint32_t rate, std::set<uint32_t> accepted)
{
    FakeEndpointState s;
    s.id = id;
    s.name = id;
    FakeStoredFormatSystem::store_formats_for(s, channels, rate);
    s.accepted_rates = std::move(accepted);
    return s;
}

class FormatService : public ::testing::Test {
protected:
    void SetUp() override
    {
        forget_saved_formats();
        previous_ = platform::audio::install_stored_format_system(&fake_);
        platform::shm::set_name_prefix("kxt" + std::to_string(::getpid()) + "_");
    }
    void TearDown() override
    {
        platform::audio::install_stored_format_system(previous_);
        forget_saved_formats();
    }

    FakeStoredFormatSystem fake_;
    platform::audio::StoredFormatSystem* previous_ = nullptr;
    test_support::LogCapture log_{DUVO_DBG_DBG};
};

TEST_F(FormatService, RequestRoundsPausesAndAnswers) {
    struct Case {
        const char* what;
        uint16_t device;
        std::set<uint32_t> accepted;
        format_service_record want;
        int64_t pause_ms;
        const char* line;
        size_t rollbacks;
    };
    const Case cases[] = {
        {"mic takes 48000", 1, {48000}, {0, 1, 48000, 1, 0}, 0, "Mic Sampling Freq set to 48KHz", 0},
        {"speaker takes 48000", 0, {48000}, {0, 0, 48000, 1, 0}, 0, "Speaker Sampling Freq set to 48KHz", 0},
        {"mic takes 16000 only", 1, {16000}, {0, 1, 16000, 1, 0}, 0, "Try for 16KHz ", 1},
        {"speaker refuses both", 0, {8000}, {0, 0, 0, 0, 0}, 3 * 2000, "*** Default speakers does not support 16KHZ sampling freq.also*** Use another headset ***", 8},
        {"mic refuses both", 1, {8000}, {0, 1, 0, 0, 0}, 3 * 500, "retry_count = 3", 8},
        {"no such device", 7, {48000}, {0, 0, 0, 0, 0}, 0, "Recv:: device = 7", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        forget_saved_formats();
        const Flow flow = c.device == 1 ? Flow::kCapture : Flow::kRender;
        FakeEndpointState& ep = fake_.add_endpoint(flow, endpoint("ep", 2, 44100, c.accepted));
        const auto original = ep.values;

        platform::VirtualClock clock;
        clock.set_auto_advance(1);
        const int64_t start = platform::now_ms();
        format_service_record answer{};
        EXPECT_EQ(process_rcv_data({0, c.device, 0, 0, 0}, answer), 0);
        EXPECT_EQ(platform::now_ms() - start, c.pause_ms);

        std::array<uint8_t, kFormatRecordSize> got{}, want{};
        write_format_record(got, answer);
        write_format_record(want, c.want);
        EXPECT_EQ(got, want);
        EXPECT_TRUE(log_.has(c.line));
        EXPECT_EQ(log_.count("Rollback the sampling freq."), c.rollbacks);
        if (c.want.acknowledgement == 0) {
            // Every failed attempt was undone.
            EXPECT_EQ(fake_.endpoint("ep").values, original);
        }
        if (c.device == 7) {
            EXPECT_TRUE(fake_.endpoint("ep").probes.empty());
        }
    }
}

// A sound server that runs its devices at a graph's rate, each call a round trip that takes its
// time. The device follows the graph's forced rate only to the rates it can take, and reads 0 for a
// while after each change of the settings while it renegotiates.
class SlowGraph : public platform::audio::GraphRateSystem {
public:
    std::set<uint32_t> follows;
    uint32_t renegotiate_ms = 0;
    platform::audio::GraphRateSettings settings{{"0", ""}, {"[ 44100 48000 ]", ""}};

    platform::audio::HResult default_device(Flow, platform::audio::GraphDevice& d) override
    {
        round_trip();
        d = {"test_sink", "Test sink", 2, rate(), {}};  // offers nothing known: only trying tells
        return platform::audio::kOk;
    }
    platform::audio::HResult device_rate(const std::string&, uint32_t& r) override
    {
        round_trip();
        r = rate();
        return platform::audio::kOk;
    }
    platform::audio::HResult running_rate(const std::string&, Flow, uint32_t want, uint32_t bound_ms,
                                          uint32_t& r) override
    {
        round_trip();
        const int64_t end = platform::now_ms() + bound_ms;
        while ((r = rate()) != want && platform::now_ms() < end)
            round_trip();
        return platform::audio::kOk;
    }
    platform::audio::HResult read_settings(platform::audio::GraphRateSettings& out) override
    {
        round_trip();
        out = settings;
        return platform::audio::kOk;
    }
    platform::audio::HResult write_settings(const platform::audio::GraphRateSettings& in) override
    {
        round_trip();
        settings = in;
        settled_at_ = platform::now_ms() + renegotiate_ms;
        return platform::audio::kOk;
    }

private:
    static constexpr uint32_t kRoundTripMs = 100;  // a server connection on a loaded machine
    static void round_trip() { platform::sleep_ms(kRoundTripMs); }
    uint32_t rate() const
    {
        if (platform::now_ms() < settled_at_) return 0;
        const uint32_t forced = static_cast<uint32_t>(std::strtoul(settings.force_rate.value.c_str(), nullptr, 10));
        return follows.count(forced) != 0 ? forced : kOwnRate;
    }
    static constexpr uint32_t kOwnRate = 44100;
    int64_t settled_at_ = 0;
};

// Through a graph: a device that cannot follow is refused well before the tray program gives up
// (30 s), and a rate of 0 read while the device comes back from a rollback does not fail the try
// after it.
TEST_F(FormatService, GraphRequestsAreAnsweredInTimeAlsoRightAfterARollback) {
    struct Case {
        const char* what;
        std::set<uint32_t> follows;
        uint32_t renegotiate_ms;
        format_service_record want;
    };
    const Case cases[] = {
        {"a device with a rate of its own", {}, 0, {0, 0, 0, 0, 0}},
        {"16000 right after a rollback", {16000}, 300, {0, 0, 16000, 1, 0}},
    };
    platform::audio::install_stored_format_system(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowGraph graph;
        graph.follows = c.follows;
        graph.renegotiate_ms = c.renegotiate_ms;
        platform::audio::GraphRateSystem* before = platform::audio::install_graph_rate_system(&graph);
        forget_saved_formats();
        {
            platform::VirtualClock clock;
            clock.set_auto_advance(1);
            const int64_t start = platform::now_ms();
            format_service_record answer{};
            EXPECT_EQ(process_rcv_data({0, kFormatDeviceSpeaker, 0, 0, 0}, answer), 0);
            EXPECT_LE(platform::now_ms() - start, 15000);
            std::array<uint8_t, kFormatRecordSize> got{}, want{};
            write_format_record(got, answer);
            write_format_record(want, c.want);
            EXPECT_EQ(got, want);
        }
        if (c.want.acknowledgement == 0) {
            EXPECT_EQ(graph.settings.force_rate.value, "0") << "the settings are put back";
        }
        platform::audio::install_graph_rate_system(before);
        forget_saved_formats();
    }
}

// The tray program's view of the objects: opened, never created.
struct ClientSide {
    platform::shm::SharedEvent write_event;
    platform::shm::SharedEvent read_event;
    platform::shm::SharedMemory block;

    bool open()
    {
        write_event = platform::shm::open_shared_event(kFormatWriteEventName);
        read_event = platform::shm::open_shared_event(kFormatReadEventName);
        block = platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize);
        return write_event.valid() && read_event.valid() && block.valid();
    }
    format_service_record exchange(const format_service_record& request)
    {
        write_format_record(block.bytes(), request);
        write_event.set();
        EXPECT_EQ(read_event.wait(10000), platform::kWaitObject0);
        return read_format_record(block.bytes());
    }
};

TEST_F(FormatService, WorkerServesRequestsUntilStoppedAndRemovesItsObjects) {
    fake_.add_endpoint(Flow::kCapture, endpoint("mic", 1, 44100, {48000}));
    g_ServiceStopEvent = platform::create_event(platform::EventReset::kManual, false);
    std::atomic<uint32_t> result{99};
    platform::Thread worker = platform::start_thread([&] { result = ServiceWorkerThread(); }, "worker");
    ASSERT_TRUE(worker.valid());

    ClientSide client;
    for (int i = 0; i < 2000 && !client.open(); ++i) usleep(1000);
    ASSERT_TRUE(client.block.valid());

    // Leftover bytes in the record do not leak into an answer.
    std::fill(client.block.bytes().begin(), client.block.bytes().end(), 0xEE);
    format_service_record answer = client.exchange({0, 7, 0, 0, 0});
    std::array<uint8_t, kFormatRecordSize> bytes{};
    std::copy_n(client.block.bytes().begin(), kFormatRecordSize, bytes.begin());
    EXPECT_EQ(bytes, (std::array<uint8_t, kFormatRecordSize>{}));
    EXPECT_EQ(client.block.bytes()[kFormatRecordSize], 0xEE);  // the rest of the block is not touched

    answer = client.exchange({0, 1, 0, 0, 0});
    EXPECT_EQ(answer.device, 1);
    EXPECT_EQ(answer.frequency, 48000u);
    EXPECT_EQ(answer.acknowledgement, 1);
    EXPECT_TRUE(log_.has("Recv: device= 1  Dir= 0  Freq= 0"));
    EXPECT_TRUE(log_.has("TX: ACK= 1  Device= 1  Freq= 48000"));

    // A stop while idle ends the worker at once, not at its next 500 ms look.
    g_ServiceStopEvent.set();
    wake_service_worker();
    EXPECT_EQ(worker.wait(400), platform::kWaitObject0);
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(log_.count("Kalvex Virtual USB Service: ServiceWorkerThread: Exit"), 2u);
    EXPECT_FALSE(platform::shm::open_shared_event(kFormatWriteEventName).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);
    EXPECT_FALSE(platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize).valid());
    g_ServiceStopEvent.close();
}

// A stop while a request is served (here in the pause between rounds, which no time ends: the
// clock stands) ends the request, answered as a failure with the endpoint put back, and the
// worker with it.
TEST_F(FormatService, AStopEndsTheRequestInProgressAndTheWorker) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", 2, 44100, {8000}));
    const auto original = ep.values;
    g_ServiceStopEvent = platform::create_event(platform::EventReset::kManual, false);
    platform::VirtualClock clock;
    std::atomic<uint32_t> result{99};
    platform::Thread worker = platform::start_thread([&] { result = ServiceWorkerThread(); }, "worker");
    ASSERT_TRUE(worker.valid());

    ClientSide client;
    for (int i = 0; i < 2000 && !client.open(); ++i) usleep(1000);
    ASSERT_TRUE(client.block.valid());
    write_format_record(client.block.bytes(), {0, kFormatDeviceSpeaker, 0, 0, 0});
    ASSERT_TRUE(client.write_event.set());
    for (int i = 0; i < 5000 && !log_.has("retry_count = 1"); ++i) usleep(1000);
    ASSERT_TRUE(log_.has("retry_count = 1"));

    g_ServiceStopEvent.set();
    wake_service_worker();
    // A bounded join: a stop that waits for the request never ends here.
    for (int i = 0; i < 5000 && !worker.ended(); ++i) usleep(1000);
    ASSERT_TRUE(worker.ended()) << "the stop waited for the request";
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(client.read_event.wait(0), platform::kWaitObject0) << "the tray program got no answer";
    const format_service_record answer = read_format_record(client.block.bytes());
    EXPECT_EQ(answer.acknowledgement, 0);
    EXPECT_EQ(answer.frequency, 0u);
    EXPECT_FALSE(log_.has("retry_count = 2"));
    EXPECT_EQ(fake_.endpoint("spk").values, original);
    g_ServiceStopEvent.close();
}

TEST_F(FormatService, WhereNoRateCanChangeTheAnswerComesAtOnceWithOneReason) {
    // The machine's own sound servers: no PipeWire daemon to reach, and PulseAudio keeps no formats.
    platform::audio::install_stored_format_system(nullptr);
    char empty[] = "/tmp/kxt-no-pipewire-XXXXXX";
    ASSERT_NE(::mkdtemp(empty), nullptr);
    const char* saved = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string saved_dir = saved != nullptr ? saved : "";
    ::setenv("PIPEWIRE_RUNTIME_DIR", empty, 1);
    forget_saved_formats();

    for (uint16_t device : {kFormatDeviceSpeaker, kFormatDeviceMic}) {
        format_service_record answer{};
        EXPECT_EQ(process_rcv_data({0, device, 0, 0, 0}, answer), 0);
        EXPECT_EQ(answer.device, device);
        EXPECT_EQ(answer.frequency, 0u);
        EXPECT_EQ(answer.acknowledgement, 0);
    }
    // One line per request that says why, and no rounds.
    EXPECT_EQ(log_.count("The sound server cannot change a device's rate: no PipeWire daemon could be reached"), 2u);
    EXPECT_FALSE(log_.has("retry_count"));
    EXPECT_FALSE(log_.has("Try for 16KHz"));

    if (saved != nullptr) {
        ::setenv("PIPEWIRE_RUNTIME_DIR", saved_dir.c_str(), 1);
    } else {
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    ::rmdir(empty);
}

TEST_F(FormatService, SetupFailureEndsTheWorkerWithOne) {
    // Something that is no object stands where the read event would be made.
    const std::string squatter = platform::shm::object_path(kFormatReadEventName);
    ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
    EXPECT_EQ(ServiceWorkerThread(), 1u);
    ::rmdir(squatter.c_str());
    EXPECT_TRUE(log_.has("Initialization of the process was not successful"));
    EXPECT_FALSE(platform::shm::open_shared_event(kFormatWriteEventName).valid());
}

}  // namespace
