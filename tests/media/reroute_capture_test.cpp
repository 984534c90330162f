#include "media/reroute_capture.h"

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
#include "media/capture_pacing.h"
#include "media/endpoint_notifications.h"
#include "media/reroute_render.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/ui/message_queue.h"
#include "shell/main_window.h"
#include "shell/ui_notice_sink.h"
#include "shell/worker.h"
#include "support/log_capture.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/stream_state.h"

namespace {

using namespace platform::audio;
using platform::EventReset;
namespace ui = platform::ui;
using Bytes = std::vector<uint8_t>;

intptr_t quiet_proc(ui::Window, uint32_t, uintptr_t, intptr_t) { return 0; }

bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

FakeEndpointState microphone(const std::string& id, uint32_t rate, uint16_t channels,
                             const std::string& name = "Microphone (Onboard)")
{
    FakeEndpointState s;
    s.id = id;
    s.name = name;
    FakeStoredFormatSystem::store_formats_for(s, channels, rate);
    return s;
}

// frames interleaved frames; channel c of frame f holds start + f * 16 + c.
Bytes recording(size_t frames, uint16_t channels, int16_t start)
{
    Bytes b;
    for (size_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c) {
            const auto v = static_cast<uint16_t>(start + static_cast<int16_t>(f * 16 + c));
            b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
    return b;
}

// Channel 0 of every frame.
Bytes first_channel(const Bytes& interleaved, uint16_t channels)
{
    Bytes out;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2u * channels)
        out.insert(out.end(), {interleaved[i], interleaved[i + 1]});
    return out;
}

// An engine that can wake its stream with nothing recorded, as a real engine sometimes does.
class WakingStream : public AudioStream {
public:
    explicit WakingStream(std::unique_ptr<AudioStream> inner) : inner_(std::move(inner)) {}
    HResult mix_format(WaveFormat& f) override { return inner_->mix_format(f); }
    HResult initialize(const WaveFormat& f, int64_t b) override { return inner_->initialize(f, b); }
    HResult buffer_size(uint32_t& f) override { return inner_->buffer_size(f); }
    HResult device_period(int64_t& d, int64_t& m) override { return inner_->device_period(d, m); }
    HResult set_event(const platform::Event& e) override
    {
        event_ = e.duplicate();
        return inner_->set_event(e);
    }
    HResult start() override { return inner_->start(); }
    HResult stop() override { return inner_->stop(); }
    HResult padding(uint32_t& f) override { return inner_->padding(f); }
    HResult get_buffer(uint32_t frames, std::span<uint8_t>& data) override { return inner_->get_buffer(frames, data); }
    HResult release_buffer(uint32_t frames, bool silent) override { return inner_->release_buffer(frames, silent); }
    HResult get_capture_buffer(std::span<const uint8_t>& d, uint32_t& f, uint32_t& fl) override
    {
        return inner_->get_capture_buffer(d, f, fl);
    }
    HResult release_capture_buffer(uint32_t f) override
    {
        ++releases;
        return inner_->release_capture_buffer(f);
    }
    HResult register_session_listener(SessionListener* l) override { return inner_->register_session_listener(l); }
    HResult unregister_session_listener(SessionListener* l) override { return inner_->unregister_session_listener(l); }

    void wake() { event_.set(); }
    // The thread has not yet taken the last wake.
    bool wake_pending() const { return event_.is_set(); }
    std::atomic<int> releases{0};

private:
    std::unique_ptr<AudioStream> inner_;
    platform::Event event_;
};

class WakingEngine : public EndpointSystem {
public:
    explicit WakingEngine(FakeEndpointSystem& inner) : inner_(inner) {}
    HResult default_endpoint(Flow flow, Role role, std::unique_ptr<Endpoint>& e) override
    {
        const HResult hr = inner_.default_endpoint(flow, role, e);
        if (!failed(hr) && e)
            e = std::make_unique<WakingEndpoint>(std::move(e), *this);
        return hr;
    }
    HResult endpoint(std::string_view id, std::unique_ptr<Endpoint>& e) override { return inner_.endpoint(id, e); }
    HResult register_listener(EndpointListener* l) override { return inner_.register_listener(l); }
    HResult unregister_listener(EndpointListener* l) override { return inner_.unregister_listener(l); }

    std::atomic<WakingStream*> stream{nullptr};

private:
    class WakingEndpoint : public Endpoint {
    public:
        WakingEndpoint(std::unique_ptr<Endpoint> inner, WakingEngine& engine) : inner_(std::move(inner)), engine_(engine) {}
        std::string id() const override { return inner_->id(); }
        Flow flow() const override { return inner_->flow(); }
        HResult open_properties() override { return inner_->open_properties(); }
        HResult friendly_name(std::string& n) override { return inner_->friendly_name(n); }
        HResult state(uint32_t& s) override { return inner_->state(s); }
        HResult activate(std::unique_ptr<AudioStream>& stream) override
        {
            std::unique_ptr<AudioStream> inner;
            const HResult hr = inner_->activate(inner);
            if (!failed(hr)) {
                auto waking = std::make_unique<WakingStream>(std::move(inner));
                engine_.stream = waking.get();
                stream = std::move(waking);
            }
            return hr;
        }

    private:
        std::unique_ptr<Endpoint> inner_;
        WakingEngine& engine_;
    };

    FakeEndpointSystem& inner_;
};

struct Entry {
    bool filled = false;
    size_t length = 0;
    uint16_t format = 0;
    Bytes data;
};

Entry cp_entry(size_t slot)
{
    const cp_ring_slot& s = g_cp_ring.peek(slot);
    const size_t length = static_cast<size_t>(std::max<int16_t>(s.length, 0));
    return Entry{s.filled != 0, length, s.format, Bytes(s.data.begin(), s.data.begin() + static_cast<ptrdiff_t>(length))};
}

// Every slot holds an older entry's bytes, and the next unit goes into slot next.
void stale_cp_ring(size_t next)
{
    const Bytes old(CP_SLOT_BYTES, 0x77);
    for (size_t i = 0; i < RING_SLOTS; ++i)
        g_cp_ring.put(old, CP_FORMAT_MONO);
    g_cp_ring.restart_positions();
    for (size_t i = 0; i < next; ++i)
        g_cp_ring.put(old, CP_FORMAT_MONO);
}

int cp_written()
{
    return g_cp_ring.fill().write;
}

void request()
{
    ASSERT_TRUE(isoch_in_append(usbip_header{}));
}

class RerouteCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = install_endpoint_system(&system_);
        main_ = ui::create_window(quiet_proc, "main");
        g_main_hwnd = main_;
        install_ui_notices();
        reset();
        clock_.emplace();
    }
    void TearDown() override
    {
        stop();
        clock_.reset();
        install_endpoint_system(previous_);
        g_main_hwnd = ui::Window{};
        ui::destroy_window(main_);
        reset();
    }
    static void reset()
    {
        reset_request_lists();
        audio_rings_reset();
        g_cp_ring.restart_positions();
        reset_media_flags();
        reset_device_streams();
    }

    void start()
    {
        log_.clear();
        posted_.clear();
        thread_ = platform::start_thread([] { audio_capture_shared_mode_thread(nullptr); }, "capture");
        ASSERT_TRUE(thread_);
        ASSERT_TRUE(eventually([&] { return ready_.wait(0) == platform::kWaitObject0; }));
        ASSERT_TRUE(clock_->wait_blocked(1));
    }
    void stop()
    {
        if (!thread_)
            return;
        shutdown_.set();
        gate_.set();
        ASSERT_TRUE(eventually([&] { return thread_.ended(); }));
        thread_.close();
        shutdown_.reset();
        gate_.reset();
    }
    bool unit_done()
    {
        return eventually([&] { return complete_.wait(0) == platform::kWaitObject0; }) && clock_->wait_blocked(1);
    }
    void open_gate_paced()
    {
        gate_.set();
        ASSERT_TRUE(eventually([&] { return clock_->pending_deadlines() >= 1; }));
    }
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
    platform::Event ready_ = platform::create_event(EventReset::kAuto, false, AUD_CAPTURE_DONE_EVENT_NAME);
    platform::Event shutdown_ = platform::create_event(EventReset::kManual, false, CP_SHUTDOWN_EVENT_NAME);
    platform::Event gate_ = platform::create_event(EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    platform::Event complete_ = platform::create_event(EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME);
    platform::Thread thread_;
};

TEST_F(RerouteCapture, WritesEachPacketAsOneCpEntryInTheStreamsFormat)
{
    struct Case {
        uint32_t rate;
        uint16_t channels;
        size_t unit;
        uint16_t format;
    };
    int n = 0;
    // Wider than stereo: the ring knows mono and stereo, so the first channel goes in as mono.
    for (const Case c : {Case{48000, 2, 1920, CP_FORMAT_STEREO}, Case{16000, 1, 320, CP_FORMAT_MONO},
                         Case{48000, 4, 960, CP_FORMAT_MONO}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const std::string id = "mic" + std::to_string(++n);
        reset();
        system_.add_endpoint(Flow::kCapture, microphone(id, c.rate, c.channels));
        start();
        EXPECT_TRUE(log_.has("Audio Capture thread is running .......... " + std::to_string(c.unit)));
        EXPECT_EQ(g_device_streams.cp_rate.load(), c.rate);
        EXPECT_TRUE(posted().empty());
        const std::optional<WaveFormat> f = system_.stream_format(id);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->channels, c.channels);
        EXPECT_EQ(f->samples_per_sec, c.rate);
        EXPECT_EQ(f->bits_per_sample, 16);
        EXPECT_EQ(f->block_align, 2 * c.channels);
        EXPECT_EQ(f->subformat, kSubtypePcm);
        EXPECT_TRUE(system_.stream_started(id));

        request();
        gate_.set();
        const Bytes packet = recording(c.rate / 100, c.channels, 7);
        system_.engine_capture(id, packet, 0);
        ASSERT_TRUE(unit_done());
        const Entry e = cp_entry(0);
        EXPECT_TRUE(e.filled);
        EXPECT_EQ(e.length, c.unit);
        EXPECT_EQ(e.format, c.format);
        EXPECT_EQ(e.data, c.channels <= 2 ? packet : first_channel(packet, c.channels));
        EXPECT_EQ(cp_written(), 1);
        stop();
        EXPECT_EQ(system_.listener_count(), 0u);
        EXPECT_EQ(system_.stream_count(id), 0u);
        EXPECT_TRUE(log_.has(": Capture thread Exit ............. "));
    }
}

// A burst of packets that wait together is taken one packet per wake, in order: each entry comes
// with its own completion, so the entries the host has not taken (the CP ring's fill) go back to
// their steady level as soon as the burst has passed.
TEST_F(RerouteCapture, ABurstOfPacketsLeavesTheRingAtItsSteadyFill)
{
    system_.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
    start();
    request();
    std::vector<Bytes> packets;
    for (int16_t i = 0; i < 15; ++i)
        packets.push_back(recording(480, 1, static_cast<int16_t>(100 * i)));
    for (size_t i = 0; i < 10; ++i)  // the gate is closed: the burst piles up in the engine
        system_.engine_capture("mic", packets[i], 0);
    gate_.set();

    // The host's side: one entry taken for each completion, as the device loop does.
    int taken = 0;
    const auto fill = [&] { return cp_written() - taken; };
    ASSERT_TRUE(unit_done());
    ++taken;
    EXPECT_EQ(fill(), 0);
    for (size_t i = 10; i < packets.size(); ++i) {  // one packet per period from now on
        system_.engine_capture("mic", packets[i], 0);
        ASSERT_TRUE(unit_done());
        ++taken;
        EXPECT_EQ(fill(), 0) << "after period " << i;
    }
    for (int i = 0; i < taken; ++i)
        EXPECT_EQ(cp_entry(static_cast<size_t>(i)).data, packets[static_cast<size_t>(i)]) << i;
    EXPECT_FALSE(log_.has("CAPTURE:"));
}

// Whatever the packet holds, the entry is one whole unit: data, then zeros, never an older entry's bytes.
TEST_F(RerouteCapture, EveryEntryIsAWholeUnitOfItsPacketThenSilence)
{
    struct Case {
        const char* what;
        Bytes packet;
        uint32_t flags;
        Bytes want;
    };
    const Bytes full = recording(480, 1, 11);
    const Bytes half = recording(240, 1, 22);
    Bytes half_then_zeros = half;
    half_then_zeros.resize(960, 0);
    const Case cases[] = {
        {"a full packet", full, 0, full},
        {"a packet flagged silent", full, kCaptureSilent, Bytes(960, 0)},
        {"a packet shorter than the unit", half, 0, half_then_zeros},
        {"a packet without frames", {}, 0, Bytes(960, 0)},
        {"a packet longer than the unit", recording(600, 1, 33), 0, recording(480, 1, 33)},
    };
    system_.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
    start();
    gate_.set();
    size_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stale_cp_ring(slot);  // an older entry's bytes
        request();
        system_.engine_capture("mic", c.packet, c.flags);
        ASSERT_TRUE(unit_done());
        const Entry e = cp_entry(slot++);
        EXPECT_EQ(e.length, 960u);
        EXPECT_EQ(e.data, c.want);
    }
}

// A wake with nothing recorded still gives a pending request its unit, of silence; nothing is given
// back, as nothing was taken.
// While the device loop has not taken the last unit's completion, a wake takes no packet: a second
// signal would merge with the first and leave an entry the host never gets.
TEST_F(RerouteCapture, NoUnitBeforeTheHostTookTheLastCompletion)
{
    WakingEngine engine(system_);
    install_endpoint_system(&engine);
    system_.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
    start();
    WakingStream* stream = engine.stream.load();
    ASSERT_NE(stream, nullptr);
    gate_.set();
    request();
    const Bytes first = recording(480, 1, 100);
    const Bytes second = recording(480, 1, 200);
    system_.engine_capture("mic", first, 0);
    ASSERT_TRUE(eventually([] { return cp_written() == 1; }));
    ASSERT_TRUE(clock_->wait_blocked(1));

    system_.engine_capture("mic", second, 0);  // the completion of the first is still pending
    ASSERT_TRUE(eventually([&] { return !stream->wake_pending(); }));
    ASSERT_TRUE(clock_->wait_blocked(1));
    EXPECT_EQ(cp_written(), 1);
    EXPECT_EQ(stream->releases.load(), 1);

    ASSERT_TRUE(unit_done());  // the host takes it
    stream->wake();
    ASSERT_TRUE(unit_done());
    EXPECT_EQ(cp_written(), 2);
    EXPECT_EQ(cp_entry(1).data, second);
    stop();  // before the engine goes
    install_endpoint_system(&system_);
}

TEST_F(RerouteCapture, AWakeWithoutAPacketWritesASilentUnit)
{
    WakingEngine engine(system_);
    install_endpoint_system(&engine);
    system_.add_endpoint(Flow::kCapture, microphone("mic", 16000, 1));
    start();
    WakingStream* stream = engine.stream.load();
    ASSERT_NE(stream, nullptr);
    gate_.set();
    stale_cp_ring(0);
    request();
    stream->wake();
    ASSERT_TRUE(unit_done());
    const Entry e = cp_entry(0);
    EXPECT_EQ(e.length, 320u);
    EXPECT_EQ(e.data, Bytes(320, 0));
    EXPECT_EQ(stream->releases.load(), 0);
    EXPECT_FALSE(log_.has("CAPTURE:"));
    stop();
    install_endpoint_system(&system_);
}

TEST_F(RerouteCapture, WithoutAPendingRequestPacketsAreTakenAndDropped)
{
    LOG_LEVEL = DUVO_DBG_DUMP;
    system_.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
    start();
    gate_.set();
    system_.engine_capture("mic", recording(480, 1, 1), 0);
    ASSERT_TRUE(eventually([&] { return log_.has("CAPTURE: no microphone request pending, 480 frames dropped"); }));
    EXPECT_FALSE(complete_.is_set());
    EXPECT_EQ(cp_written(), 0);

    request();
    const Bytes next = recording(480, 1, 2);
    system_.engine_capture("mic", next, 0);
    ASSERT_TRUE(unit_done());
    EXPECT_EQ(cp_entry(0).data, next);  // the dropped packet was given back: the next one is read
    EXPECT_EQ(cp_written(), 1);
}

TEST_F(RerouteCapture, WithoutAMicrophoneSilentUnitsArePacedWhileRequestsPend)
{
    start();  // no capture endpoint at all
    EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_NO_MIC});
    EXPECT_TRUE(log_.has("dummy audio_capture_shared_mode_thread"));
    EXPECT_TRUE(log_.has("Audio Capture thread is running .......... 960"));
    open_gate_paced();
    tick();
    EXPECT_FALSE(complete_.is_set());
    EXPECT_EQ(cp_written(), 0);
    request();
    for (int i = 1; i <= 2; ++i) {
        tick();
        EXPECT_EQ(complete_.wait(0), platform::kWaitObject0);
        EXPECT_EQ(cp_written(), i);
        const Entry e = cp_entry(static_cast<size_t>(i - 1));
        EXPECT_EQ(e.length, 960u);
        EXPECT_EQ(e.format, CP_FORMAT_MONO);
        EXPECT_EQ(e.data, Bytes(960, 0));
    }
    EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_NO_MIC});
}

// A microphone lost while the host streams: the user is told once, silent units keep the stream's size.
TEST_F(RerouteCapture, ALostMicrophoneLeavesSilentUnitsOfTheStreamsSize)
{
    system_.add_endpoint(Flow::kCapture, microphone("mic", 48000, 2));
    g_media_flags.mic_active = 1;
    start();
    gate_.set();
    request();
    std::atomic<bool> lost{false};
    std::thread loser([&] {
        system_.remove_endpoint("mic");
        lost = true;
    });
    ASSERT_TRUE(eventually([&] { return posted() == std::vector<uint32_t>{IDM_MIC_NOT_AVAILABLE}; }));
    // The notifier's hold on the gate may begin after the message is seen: time moves on until it ends.
    ASSERT_TRUE(eventually([&] {
        clock_->advance(kDisconnectGateOpenMs);
        return lost.load();
    }));
    loser.join();
    EXPECT_TRUE(log_.has("cp event set pick device"));
    open_gate_paced();
    tick();
    const Entry e = cp_entry(static_cast<size_t>(cp_written() - 1));
    EXPECT_EQ(e.length, 1920u);
    EXPECT_EQ(e.format, CP_FORMAT_STEREO);
    EXPECT_EQ(e.data, Bytes(1920, 0));
    EXPECT_EQ(posted(), std::vector<uint32_t>{IDM_MIC_NOT_AVAILABLE});
}

// A stream call that fails while recording is named by its code; a code that means the microphone
// went away gives the microphone up, any other leaves the stream running.
TEST_F(RerouteCapture, AFailedStreamCallIsNamedAndOnlyAGoneMicrophoneIsGivenUp)
{
    struct Case {
        FakeCall call;
        HResult hr;
        const char* line;
        bool gone;
    };
    const Case cases[] = {
        {FakeCall::kGetCaptureBuffer, kDeviceInvalidated, "CAPTURE: AUDCLNT_E_DEVICE_INVALIDATED", true},
        {FakeCall::kGetCaptureBuffer, kBufferOperationPending, "CAPTURE: AUDCLNT_E_BUFFER_OPERATION_PENDING", false},
        {FakeCall::kGetCaptureBuffer, kPointer, "CAPTURE: E_POINTER(in parameters are NULL)", false},
        {FakeCall::kGetCaptureBuffer, kFail, "CAPTURE: 0x80004005", false},
        {FakeCall::kReleaseCaptureBuffer, kServiceNotRunning, "CAPTURE: AUDCLNT_E_SERVICE_NOT_RUNNING", true},
        {FakeCall::kReleaseCaptureBuffer, kInvalidSize, "CAPTURE: AUDCLNT_E_INVALID_SIZE", false},
        {FakeCall::kReleaseCaptureBuffer, kFail, "Failed to release the buffer", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string id = "mic" + std::to_string(++n);
        system_.add_endpoint(Flow::kCapture, microphone(id, 48000, 1));
        reset();
        start();
        gate_.set();
        system_.fault(id, c.call, c.hr);
        system_.engine_capture(id, recording(480, 1, 1), 0);
        ASSERT_TRUE(eventually([&] { return log_.has(c.line); }));
        if (c.gone) {
            EXPECT_TRUE(eventually([&] { return posted() == std::vector<uint32_t>{IDM_MIC_NOT_AVAILABLE}; }));
        } else {
            ASSERT_TRUE(clock_->wait_blocked(1));
            EXPECT_TRUE(posted().empty());
            EXPECT_FALSE(log_.has("cp event set pick device"));
        }
        stop();
    }
}

TEST_F(RerouteCapture, SetUpFailuresWarnOnceAndRunFailed)
{
    struct Case {
        const char* what;
        std::function<void(FakeEndpointSystem&)> arrange;
        uint32_t message;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"the phone's own endpoint",
         [](FakeEndpointSystem& s) { s.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1, "Mic (Dravona MRQ Phone)")); },
         IDM_NO_MIC, "0x80004005"},
        {"a stream format the engine refuses",
         [](FakeEndpointSystem& s) {
             FakeEndpointState st = microphone("mic", 48000, 1);
             st.accepted_rates = {44100};
             s.add_endpoint(Flow::kCapture, st);
         },
         IDM_MIC_CONFIG_FAILED, "Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {"no start",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
             s.fault("mic", FakeCall::kStart, kFail);
         },
         IDM_NO_MIC, "0x80004005"},
        {"no session control",
         [](FakeEndpointSystem& s) {
             s.add_endpoint(Flow::kCapture, microphone("mic", 48000, 1));
             s.fault("mic", FakeCall::kSessionControl, kFail);
         },
         IDM_NO_MIC, "Unable to retrieve session control: 80004005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEndpointSystem sys;
        install_endpoint_system(&sys);
        c.arrange(sys);
        reset();
        start();
        EXPECT_EQ(posted(), std::vector<uint32_t>{c.message});
        EXPECT_TRUE(log_.has(c.line));
        EXPECT_TRUE(log_.has("Audio Capture thread is running .......... 960"));
        EXPECT_EQ(sys.stream_count("mic"), 0u);
        stop();
        EXPECT_EQ(sys.listener_count(), 0u);
        install_endpoint_system(&system_);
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
    for (const Named n : {Named{CP_COMPLETE_EVENT_NAME, EventReset::kAuto}, Named{AUD_CAPTURE_DONE_EVENT_NAME, EventReset::kAuto},
                          Named{CP_START_STOP_EVENT_NAME, EventReset::kManual}, Named{CP_SHUTDOWN_EVENT_NAME, EventReset::kManual},
                          Named{CP_PICK_DEVICE_EVENT_NAME, EventReset::kAuto}})
        if (missing == nullptr || std::string(n.name) != missing)
            out.push_back(platform::create_event(n.reset, false, n.name));
    return out;
}

TEST(RerouteCaptureDeathTest, MissingNamedEventsEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* missing;
        const char* message;
    };
    const Case cases[] = {
        {CP_COMPLETE_EVENT_NAME, "Cannot create cp_complete events"},
        {AUD_CAPTURE_DONE_EVENT_NAME, "Failed to create th2 event"},
        {CP_START_STOP_EVENT_NAME, "Failed to create cp start stop event"},
        {CP_SHUTDOWN_EVENT_NAME, "Unable to create shutdown event: "},
        {CP_PICK_DEVICE_EVENT_NAME, "Unable to create KALVEX_VUSB_CP_PICK_DEVICE event: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                LOG_LEVEL = DUVO_DBG_WRN;
                g_log_file = stderr;
                const std::vector<platform::Event> kept = make_all_but(c.missing);
                NoFreeDescriptors none;
                audio_capture_shared_mode_thread(nullptr);
            },
            testing::ExitedWithCode(EXIT_FAILURE), c.message);
    }
}

// Without its samples-ready event the thread ends alone, and still lets the worker go on.
TEST(RerouteCaptureSetUp, WithoutASamplesReadyEventTheThreadEndsReportingReadiness)
{
    test_support::LogCapture log(DUVO_DBG_DBG);
    const std::vector<platform::Event> kept = make_all_but(nullptr);
    {
        NoFreeDescriptors none;
        EXPECT_EQ(audio_capture_shared_mode_thread(nullptr), 0u);
    }
    EXPECT_EQ(platform::open_event(AUD_CAPTURE_DONE_EVENT_NAME).wait(0), platform::kWaitObject0);
    EXPECT_TRUE(log.has("Audio Capture Thread (in shared mode) Launched NULL "));
    EXPECT_TRUE(log.has("Unable to create samples ready event: "));
    EXPECT_TRUE(log.has(": Capture thread Exit ............. "));
    EXPECT_FALSE(log.has("Capture thread initialization is done"));
}

}  // namespace
