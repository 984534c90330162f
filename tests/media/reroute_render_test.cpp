#include "media/reroute_render.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/media_flags.h"
#include "media/endpoint_notifications.h"
#include "media/rtp_send.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/service/service_query.h"
#include "platform/shm/names.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/ui/message_queue.h"
#include "shell/main_window.h"
#include "shell/ui_notice_sink.h"
#include "shell/worker.h"
#include "support/log_capture.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_loop.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

using namespace platform::audio;
using platform::EventReset;
namespace ui = platform::ui;
using Bytes = std::vector<uint8_t>;

constexpr HResult kBufferSizeNotAligned = static_cast<HResult>(0x88890019);

intptr_t quiet_proc(ui::Window, uint32_t, uintptr_t, intptr_t) { return 0; }

// Real-time wait (bounded) for a condition another thread brings about.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

FakeEndpointState speaker(const std::string& id, uint32_t rate, uint16_t channels,
                          const std::string& name = "Speakers (Onboard)")
{
    FakeEndpointState s;
    s.id = id;
    s.name = name;
    FakeStoredFormatSystem::store_formats_for(s, channels, rate);
    return s;
}

// An engine whose buffers come back holding what was played before, as a real engine's memory does.
class DirtyStream : public AudioStream {
public:
    explicit DirtyStream(std::unique_ptr<AudioStream> inner) : inner_(std::move(inner)) {}
    HResult mix_format(WaveFormat& f) override { return inner_->mix_format(f); }
    HResult initialize(const WaveFormat& f, int64_t b) override { return inner_->initialize(f, b); }
    HResult buffer_size(uint32_t& f) override { return inner_->buffer_size(f); }
    HResult device_period(int64_t& d, int64_t& m) override { return inner_->device_period(d, m); }
    HResult set_event(const platform::Event& e) override { return inner_->set_event(e); }
    HResult start() override { return inner_->start(); }
    HResult stop() override { return inner_->stop(); }
    HResult padding(uint32_t& f) override { return inner_->padding(f); }
    HResult get_buffer(uint32_t frames, std::span<uint8_t>& data) override
    {
        const HResult hr = inner_->get_buffer(frames, data);
        if (!failed(hr))
            std::fill(data.begin(), data.end(), uint8_t{0x5A});
        return hr;
    }
    HResult release_buffer(uint32_t frames, bool silent) override { return inner_->release_buffer(frames, silent); }
    HResult get_capture_buffer(std::span<const uint8_t>& d, uint32_t& f, uint32_t& fl) override
    {
        return inner_->get_capture_buffer(d, f, fl);
    }
    HResult release_capture_buffer(uint32_t f) override { return inner_->release_capture_buffer(f); }
    HResult register_session_listener(SessionListener* l) override { return inner_->register_session_listener(l); }
    HResult unregister_session_listener(SessionListener* l) override { return inner_->unregister_session_listener(l); }

private:
    std::unique_ptr<AudioStream> inner_;
};

class DirtyEndpoint : public Endpoint {
public:
    explicit DirtyEndpoint(std::unique_ptr<Endpoint> inner) : inner_(std::move(inner)) {}
    std::string id() const override { return inner_->id(); }
    Flow flow() const override { return inner_->flow(); }
    HResult open_properties() override { return inner_->open_properties(); }
    HResult friendly_name(std::string& n) override { return inner_->friendly_name(n); }
    HResult state(uint32_t& s) override { return inner_->state(s); }
    HResult activate(std::unique_ptr<AudioStream>& stream) override
    {
        std::unique_ptr<AudioStream> inner;
        const HResult hr = inner_->activate(inner);
        if (!failed(hr))
            stream = std::make_unique<DirtyStream>(std::move(inner));
        return hr;
    }

private:
    std::unique_ptr<Endpoint> inner_;
};

class DirtyEngine : public EndpointSystem {
public:
    explicit DirtyEngine(FakeEndpointSystem& inner) : inner_(inner) {}
    HResult default_endpoint(Flow flow, Role role, std::unique_ptr<Endpoint>& e) override
    {
        return wrap(inner_.default_endpoint(flow, role, e), e);
    }
    HResult endpoint(std::string_view id, std::unique_ptr<Endpoint>& e) override { return wrap(inner_.endpoint(id, e), e); }
    HResult register_listener(EndpointListener* l) override { return inner_.register_listener(l); }
    HResult unregister_listener(EndpointListener* l) override { return inner_.unregister_listener(l); }

private:
    static HResult wrap(HResult hr, std::unique_ptr<Endpoint>& e)
    {
        if (!failed(hr) && e)
            e = std::make_unique<DirtyEndpoint>(std::move(e));
        return hr;
    }
    FakeEndpointSystem& inner_;
};

// Mono samples of one PB slot: a ramp from start.
Bytes ramp(size_t samples, int16_t start)
{
    Bytes b(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<uint16_t>(start + static_cast<int16_t>(i));
        b[2 * i] = static_cast<uint8_t>(v);
        b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return b;
}

// A mono slot as the stream plays it: every sample in each channel of its frame, then silence.
Bytes as_played(const Bytes& mono, uint32_t channels, size_t unit)
{
    Bytes out;
    for (size_t i = 0; i + 1 < mono.size(); i += 2)
        for (uint32_t c = 0; c < channels; ++c)
            out.insert(out.end(), {mono[i], mono[i + 1]});
    out.resize(unit, 0);
    return out;
}

void store_slot(const Bytes& data)
{
    ASSERT_EQ(g_pb_ring.put(usbip_header{}, data), pb_store_result::stored);
}

size_t consumed_slots()
{
    return g_pb_ring.fill().waiting;
}

// The worker's side: its events, the main window, the endpoint system and a virtual clock; the
// thread under test is started and stopped as the worker does.
class RerouteRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = install_endpoint_system(&system_);
        main_ = ui::create_window(quiet_proc, "main");
        g_main_hwnd = main_;
        install_ui_notices();
        audio_rings_reset();
        reset_media_flags();
        reset_device_streams();
        clock_.emplace();
    }
    void TearDown() override
    {
        stop();
        clock_.reset();
        install_endpoint_system(previous_);
        g_main_hwnd = ui::Window{};
        ui::destroy_window(main_);
        audio_rings_reset();
        reset_media_flags();
        reset_device_streams();
    }

    void start()
    {
        log_.clear();
        thread_ = platform::start_thread([] { audio_render_shared_mode_thread(nullptr); }, "render");
        ASSERT_TRUE(thread_);
        ASSERT_TRUE(eventually([&] { return ready_.wait(0) == platform::kWaitObject0; }));
        // The running line follows readiness only by the set-up's last lines.
        ASSERT_TRUE(clock_->wait_blocked(1));
    }
    // As the worker's clean-up: shutdown event and gate together.
    void stop()
    {
        if (!thread_)
            return;
        shutdown_.set();
        gate_.set();
        ASSERT_TRUE(eventually([&] {
            clock_->advance(10);  // the end steps' pause
            return thread_.ended();
        }));
        thread_.close();
        shutdown_.reset();
        gate_.reset();
    }
    // One engine event handled: the unit is announced and the thread waits again.
    bool unit_done()
    {
        return eventually([&] { return complete_.wait(0) == platform::kWaitObject0; }) && clock_->wait_blocked(1);
    }
    // The host opens the gate of a failed thread: it then waits for its next pace.
    void open_gate_paced()
    {
        gate_.set();
        ASSERT_TRUE(eventually([&] { return clock_->pending_deadlines() >= 1; }));
    }
    // One failed-mode pace.
    void tick()
    {
        clock_->advance(REROUTE_FAILED_UNIT_MS);
        ASSERT_TRUE(clock_->wait_blocked(1));
    }
    std::vector<uint32_t> posted()
    {
        ui::Message m;
        while (ui::peek_message(m))
            posted_.push_back(m.id);
        return posted_;
    }

    test_support::LogCapture log_{DUVO_DBG_DBG};
    FakeEndpointSystem system_;
    EndpointSystem* previous_ = nullptr;
    ui::Window main_;
    std::optional<platform::VirtualClock> clock_;
    std::vector<uint32_t> posted_;
    platform::Event ready_ = platform::create_event(EventReset::kAuto, false, AUD_RENDER_DONE_EVENT_NAME);
    platform::Event shutdown_ = platform::create_event(EventReset::kManual, false, PB_SHUTDOWN_EVENT_NAME);
    platform::Event gate_ = platform::create_event(EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    platform::Event complete_ = platform::create_event(EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME);
    platform::Thread thread_;
};

// Each engine event takes one ring unit into the head of all free frames; the rest, and a slot
// shorter than the unit, play as silence whatever the engine's memory held.
TEST_F(RerouteRender, PlaysOneRingUnitPerEngineEventInTheStreamsFormat)
{
    DirtyEngine dirty(system_);
    install_endpoint_system(&dirty);
    struct Case {
        uint32_t rate;
        uint16_t channels;
        size_t unit;
    };
    int n = 0;
    for (const Case c : {Case{48000, 2, 1920}, Case{16000, 1, 320}, Case{48000, 4, 3840}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const std::string id = "spk" + std::to_string(++n);
        audio_rings_reset();
        system_.add_endpoint(Flow::kRender, speaker(id, c.rate, c.channels));
        start();
        EXPECT_TRUE(log_.has("Audio Render Thread is Running ............. " + std::to_string(c.unit)));
        EXPECT_EQ(g_device_streams.pb_rate.load(), c.rate);
        EXPECT_TRUE(posted().empty());
        const std::optional<WaveFormat> f = system_.stream_format(id);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->format_tag, kFormatTagExtensible);
        EXPECT_EQ(f->channels, c.channels);
        EXPECT_EQ(f->samples_per_sec, c.rate);
        EXPECT_EQ(f->bits_per_sample, 16);
        EXPECT_EQ(f->valid_bits_per_sample, 16);
        EXPECT_EQ(f->block_align, 2 * c.channels);
        EXPECT_EQ(f->avg_bytes_per_sec, 2u * c.channels * c.rate);
        EXPECT_EQ(f->subformat, kSubtypePcm);
        EXPECT_TRUE(system_.stream_started(id));

        const size_t samples = c.rate / 100;
        const Bytes a = ramp(samples, 100);
        const Bytes b = ramp(samples / 2, -300);  // half a unit
        store_slot(a);
        store_slot(b);
        const uint32_t unit_frames = static_cast<uint32_t>(samples);
        gate_.set();
        system_.engine_render(id, 0);  // first event: the whole 30 ms buffer is free
        ASSERT_TRUE(unit_done());
        const Bytes silence(c.unit, 0);
        const Bytes want[] = {as_played(a, c.channels, c.unit), silence, silence, as_played(b, c.channels, c.unit),
                              silence};
        for (size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(system_.engine_render(id, unit_frames), want[i]);
            ASSERT_TRUE(unit_done());
        }
        EXPECT_EQ(consumed_slots(), 2u);  // both wait for the device loop's acknowledgement
        stop();
    }
    install_endpoint_system(&system_);
}

TEST_F(RerouteRender, AnEmptyRingPlaysSilenceAndIsLoggedOnceIn101Reads)
{
    system_.add_endpoint(Flow::kRender, speaker("spk", 48000, 1));
    start();
    gate_.set();
    Bytes played;
    for (int i = 0; i < 200; ++i) {  // 2 s of streaming
        const Bytes p = system_.engine_render("spk", 480);
        played.insert(played.end(), p.begin(), p.end());
        ASSERT_TRUE(unit_done()) << i;
    }
    EXPECT_EQ(played, Bytes(played.size(), 0));
    EXPECT_EQ(log_.count("PB RB Empty read_index -1"), 1u);
}

TEST_F(RerouteRender, TooFewFreeFramesTakeNothingFromTheRing)
{
    system_.add_endpoint(Flow::kRender, speaker("spk", 48000, 1));
    start();
    store_slot(ramp(480, 1));
    gate_.set();
    system_.engine_render("spk", 0);
    ASSERT_TRUE(unit_done());
    EXPECT_EQ(consumed_slots(), 1u);
    store_slot(ramp(480, 2));
    // Half a unit played leaves half a unit free: nothing is taken, nothing announced.
    system_.engine_render("spk", 240);
    ASSERT_TRUE(eventually([&] { return log_.has("Render: not enough frames available"); }));
    ASSERT_TRUE(clock_->wait_blocked(1));
    EXPECT_FALSE(complete_.is_set());
    EXPECT_EQ(consumed_slots(), 1u);
}

// Without a usable speaker the host's stream still runs: one slot taken and dropped per 10 ms.
TEST_F(RerouteRender, WithoutASpeakerTheHostIsPacedEvery10ms)
{
    start();  // no render endpoint at all
    EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_NO_SPEAKER});
    EXPECT_TRUE(log_.has("dummy 0x80070490"));
    EXPECT_TRUE(log_.has("Audio Render Thread is Running ............. 960"));
    store_slot(ramp(480, 1));
    store_slot(ramp(480, 2));

    tick();  // gate closed: nothing happens
    EXPECT_FALSE(complete_.is_set());
    open_gate_paced();
    for (size_t want : {1u, 2u, 2u}) {
        tick();
        EXPECT_EQ(complete_.wait(0), platform::kWaitObject0);
        EXPECT_EQ(consumed_slots(), want);
    }
    gate_.reset();
    tick();  // the wait under way ends with one more pace
    complete_.reset();
    tick();
    EXPECT_FALSE(complete_.is_set());
    EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_NO_SPEAKER});  // warned once
}

TEST_F(RerouteRender, SetUpFailuresWarnOnceAndRunFailed)
{
    // No format service to ask, and no service manager to ask about it.
    const std::string prefix = platform::shm::name_prefix();
    platform::shm::set_name_prefix("kxrr" + std::to_string(::getpid()) + "_");
    platform::service::set_service_manager_program("/nonexistent/service-manager");
    struct Case {
        const char* what;
        std::function<void(FakeEndpointSystem&)> arrange;
        uint32_t message;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {"the phone's own endpoint",
         [](FakeEndpointSystem& s) { s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2, "Speakers (Dravona MRQ Phone)")); },
         IDM_NO_SPEAKER, {"dummy 0x80004005"}},
        {"a rate the service cannot change",
         [](FakeEndpointSystem& s) { s.add_endpoint(Flow::kRender, speaker("spk", 44100, 2)); },
         IDM_SPEAKER_CONFIG_FAILED, {"AUDCLNT_E_UNSUPPORTED_FORMAT", "dummy 0x88890008"}},
        {"a stream format the engine refuses",
         [](FakeEndpointSystem& s) {
             FakeEndpointState st = speaker("spk", 48000, 2);
             st.accepted_rates = {44100};
             s.add_endpoint(Flow::kRender, st);
         },
         IDM_SPEAKER_CONFIG_FAILED,
         {"Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr -2004287480",
          "Render Init Failed: 0x88890008"}},
        {"an endpoint that cannot make the stream",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kInitialize, kEndpointCreateFailed);
         },
         IDM_SPEAKER_CONFIG_FAILED, {"Render Init Failed: 0x8889000f"}},
        {"an unaligned buffer",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kInitialize, kBufferSizeNotAligned);
         },
         IDM_NO_SPEAKER, {"AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: Need to handle this", "Render Init Failed: 0x88890019"}},
        {"no session control",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kSessionControl, kFail);
         },
         IDM_NO_SPEAKER, {"\nUnable to retrieve session control: 80004005\n"}},
        {"no session notifications",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kRegisterSession, kFail);
         },
         IDM_NO_SPEAKER, {"\nUnable to register for stream switch notifications: 80004005\n"}},
        {"no buffer size",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kBufferSize, kFail);
         },
         IDM_NO_SPEAKER, {"hr=0x80004005"}},
        {"no device period",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kDevicePeriod, kFail);
         },
         IDM_NO_SPEAKER, {"Unable to retrieve device period: 80004005"}},
        {"no event handle",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kSetEvent, kFail);
         },
         IDM_NO_SPEAKER, {"hr=0x80004005"}},
        {"no start",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
             s.fault("spk", FakeCall::kStart, kFail);
         },
         IDM_NO_SPEAKER, {"0x80004005"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEndpointSystem sys;
        install_endpoint_system(&sys);
        c.arrange(sys);
        posted_.clear();
        audio_rings_reset();
        start();
        EXPECT_EQ(posted(), std::vector<uint32_t>{c.message});
        for (const char* line : c.lines)
            EXPECT_TRUE(log_.has(line)) << line;
        EXPECT_TRUE(log_.has("Audio Render Thread is Running ............. 960"));
        EXPECT_EQ(sys.stream_count("spk"), 0u);  // the stream is given up
        store_slot(ramp(480, 1));
        open_gate_paced();
        tick();
        EXPECT_EQ(complete_.wait(0), platform::kWaitObject0);
        EXPECT_EQ(consumed_slots(), 1u);
        stop();
        EXPECT_EQ(sys.listener_count(), 0u);
        install_endpoint_system(&system_);
    }
    platform::service::set_service_manager_program("systemctl");
    platform::shm::set_name_prefix(prefix);
}

// A speaker lost while running is given up for good: the user is told once, the host's stream runs
// on in the failed mode.
TEST_F(RerouteRender, ALostSpeakerIsGivenUpForGood)
{
    struct Case {
        const char* what;
        bool host_streams;
        std::function<void(FakeEndpointSystem&)> lose;  // on a thread of its own
        const char* line;
    };
    const Case cases[] = {
        {"unplugged during playback", true, [](FakeEndpointSystem& s) { s.remove_endpoint("spk"); },
         "RENDER: Audio session disconnected (reason: device removed)"},
        {"session lost while the host is idle", false,
         [](FakeEndpointSystem& s) { s.session_disconnect("spk", kDisconnectFormatChanged); },
         "RENDER: Audio session disconnected (reason: format changed)"},
        {"padding reports the device invalidated", true,
         [](FakeEndpointSystem& s) {
             s.fault("spk", FakeCall::kPadding, kDeviceInvalidated);
             s.engine_render("spk", 0);
         },
         "RENDER: AUDCLNT_E_DEVICE_INVALIDATED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEndpointSystem sys;
        install_endpoint_system(&sys);
        sys.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
        posted_.clear();
        audio_rings_reset();
        g_media_flags.spk_active = c.host_streams ? 1 : 0;
        start();
        if (c.host_streams)
            gate_.set();

        std::atomic<bool> lost{false};
        std::thread loser([&] {
            c.lose(sys);
            lost = true;
        });
        ASSERT_TRUE(eventually([&] { return posted() == std::vector<uint32_t>{IDM_SPEAKER_NOT_AVAILABLE}; }));
        // The notifier's hold on the gate may begin after the message is seen: time moves on until it ends.
        ASSERT_TRUE(eventually([&] {
            clock_->advance(kDisconnectGateOpenMs);
            return lost.load();
        }));
        loser.join();
        EXPECT_TRUE(log_.has(c.line));
        EXPECT_TRUE(log_.has("pb event set pick device"));

        // Failed mode: a slot per 10 ms, and a speaker that comes back is not picked up.
        sys.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
        store_slot(ramp(480, 1));
        open_gate_paced();
        tick();
        EXPECT_EQ(consumed_slots(), 1u);
        EXPECT_EQ(sys.stream_count("spk"), 1u);  // the lost stream, kept to the end
        EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_SPEAKER_NOT_AVAILABLE});
        stop();
        EXPECT_EQ(sys.stream_count("spk"), 0u);
        install_endpoint_system(&system_);
    }
}

// A stream call that fails while playing is named by its code; a code that means the speaker went
// away gives the speaker up, any other leaves the stream running.
TEST_F(RerouteRender, AFailedStreamCallIsNamedAndOnlyAGoneSpeakerIsGivenUp)
{
    struct Case {
        FakeCall call;
        HResult hr;
        const char* line;
        bool gone;
    };
    const Case cases[] = {
        {FakeCall::kPadding, kNotInitialized, "RENDER: AUDCLNT_E_NOT_INITIALIZED", true},
        {FakeCall::kPadding, kPointer, "RENDER: E_POINTER", false},
        {FakeCall::kPadding, kFail, "RENDER: GetCurrentPadding unknown error", false},
        {FakeCall::kGetBuffer, kServiceNotRunning, "RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
        {FakeCall::kGetBuffer, kOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER", false},
        {FakeCall::kGetBuffer, kFail, "RENDER: GetBuffer unknown error", false},
        {FakeCall::kReleaseBuffer, kDeviceInvalidated, "RENDER: AUDCLNT_E_DEVICE_INVALIDATED", true},
        {FakeCall::kReleaseBuffer, kInvalidSize, "RENDER: AUDCLNT_E_INVALID_SIZE", false},
        {FakeCall::kReleaseBuffer, kFail, "RENDER: GetBuffer unknown error", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string id = "spk" + std::to_string(++n);
        system_.add_endpoint(Flow::kRender, speaker(id, 48000, 2));
        posted_.clear();
        start();
        gate_.set();
        system_.fault(id, c.call, c.hr);
        system_.engine_render(id, 0);
        ASSERT_TRUE(eventually([&] { return log_.has(c.line); }));
        if (c.gone) {
            EXPECT_TRUE(eventually([&] { return posted() == std::vector<uint32_t>{IDM_SPEAKER_NOT_AVAILABLE}; }));
        } else {
            ASSERT_TRUE(clock_->wait_blocked(1));
            EXPECT_TRUE(posted().empty());
            EXPECT_FALSE(log_.has("pb event set pick device"));
        }
        stop();
    }
}

TEST_F(RerouteRender, EndsOnItsShutdownEventOrAStopRequestAndLetsGoOfEverything)
{
    system_.add_endpoint(Flow::kRender, speaker("spk", 48000, 2));
    for (const bool by_event : {true, false}) {
        SCOPED_TRACE(by_event ? "shutdown event" : "stop request");
        start();
        EXPECT_EQ(system_.listener_count(), 1u);
        EXPECT_EQ(system_.stream_count("spk"), 1u);
        if (by_event) {
            stop();
        } else {
            thread_.request_stop();  // the gate stays closed: the host does not stream
            ASSERT_TRUE(eventually([&] {
                clock_->advance(10);
                return thread_.ended();
            }));
            thread_.close();
        }
        EXPECT_TRUE(log_.has(by_event ? "Received Render Thread Shutdown evnet ...." : "Render thread asked to stop"));
        EXPECT_TRUE(log_.has(": audio render thread Exit ............. "));
        EXPECT_EQ(system_.listener_count(), 0u);
        EXPECT_EQ(system_.stream_count("spk"), 0u);
        EXPECT_FALSE(platform::open_event(PB_PICK_DEVICE_EVENT_NAME).valid());  // the object is gone
    }
}

// Uses up every free descriptor, so the next event cannot be made, as on a system out of handles.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &low);
        fds_.reserve(1024);
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base >= 0)
            fds_.push_back(base);
        for (int fd; base >= 0 && (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;)
            fds_.push_back(fd);
    }
    ~NoFreeDescriptors()
    {
        for (int fd : fds_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

std::vector<platform::Event> make_all_but(const char* missing)
{
    struct Named {
        const char* name;
        EventReset reset;
    };
    // A run under the sanitizers checks an object's type with a descriptor the first time it meets
    // the type: let it meet the notification object while descriptors are still there.
    AudioDeviceNotificationClient{2};
    std::vector<platform::Event> out;
    for (const Named n : {Named{PB_COMPLETE_EVENT_NAME, EventReset::kAuto}, Named{AUD_RENDER_DONE_EVENT_NAME, EventReset::kAuto},
                          Named{PB_START_STOP_EVENT_NAME, EventReset::kManual}, Named{PB_SHUTDOWN_EVENT_NAME, EventReset::kManual},
                          Named{PB_PICK_DEVICE_EVENT_NAME, EventReset::kAuto}})
        if (missing == nullptr || std::string(n.name) != missing)
            out.push_back(platform::create_event(n.reset, false, n.name));
    return out;
}

// Events the thread cannot do without end the process, with a failure code.
TEST(RerouteRenderDeathTest, MissingKernelObjectsEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* missing;  // nullptr: only the unnamed samples-ready event is new
        const char* message;
    };
    const Case cases[] = {
        {AUD_RENDER_DONE_EVENT_NAME, "Failed to create th1 event"},
        {PB_START_STOP_EVENT_NAME, "Failed to create pb start stop event"},
        {PB_SHUTDOWN_EVENT_NAME, "Unable to create shutdown event: "},
        {nullptr, "Unable to create samples ready event: "},
        {PB_PICK_DEVICE_EVENT_NAME, "Unable to create KALVEX_VUSB_PB_PICK_DEVICE event: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                LOG_LEVEL = DUVO_DBG_WRN;
                g_log_file = stderr;
                const std::vector<platform::Event> kept = make_all_but(c.missing);
                NoFreeDescriptors none;
                audio_render_shared_mode_thread(nullptr);
            },
            testing::ExitedWithCode(EXIT_FAILURE), c.message);
    }
}

// Without its completion event the thread ends alone, and still lets the worker go on.
TEST(RerouteRenderSetUp, WithoutItsCompletionEventTheThreadEndsReportingReadiness)
{
    test_support::LogCapture log(DUVO_DBG_DBG);
    const std::vector<platform::Event> kept = make_all_but(PB_COMPLETE_EVENT_NAME);
    {
        NoFreeDescriptors none;
        EXPECT_EQ(audio_render_shared_mode_thread("x"), 0u);
    }
    EXPECT_EQ(platform::open_event(AUD_RENDER_DONE_EVENT_NAME).wait(0), platform::kWaitObject0);
    EXPECT_TRUE(log.has("Audio Render Thread(in shared mode) Launched x"));
    EXPECT_TRUE(log.has("Cannot create new events"));
    EXPECT_TRUE(log.has(": audio render thread Exit ............. "));
    EXPECT_FALSE(log.has("Render initialization is done"));
}

}  // namespace
