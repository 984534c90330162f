// Runs against a reachable PulseAudio (or PipeWire) server and skips without one. Each test makes
// its own null sink, so the server's own devices are left alone.
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/endpoints.h"

namespace {

using namespace platform::audio;

// The test's own control connection: loads and unloads null sinks, sets the default sink.
class PulseControl {
public:
    PulseControl()
    {
        loop_ = pa_threaded_mainloop_new();
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kx-test");
        pa_context_set_state_callback(ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            while (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) && pa_context_get_state(ctx_) != PA_CONTEXT_READY)
                pa_threaded_mainloop_wait(loop_);
        }
        ready_ = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop_);
    }
    ~PulseControl()
    {
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        pa_threaded_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }

    uint32_t load_null_sink(const std::string& name, const std::string& description, uint32_t rate)
    {
        return load_module("module-null-sink", "sink_name=" + name + " rate=" + std::to_string(rate) +
                                                   " sink_properties=device.description=" + description);
    }
    uint32_t load_sine_source(const std::string& name, uint32_t hz)
    {
        return load_module("module-sine-source", "source_name=" + name + " rate=48000 frequency=" + std::to_string(hz));
    }
    uint32_t load_module(const char* module, const std::string& args)
    {
        struct Out {
            pa_threaded_mainloop* loop;
            uint32_t index = PA_INVALID_INDEX;
        } out{loop_};
        run([&] {
            return pa_context_load_module(ctx_, module, args.c_str(), [](pa_context*, uint32_t idx, void* u) {
                auto* o = static_cast<Out*>(u);
                o->index = idx;
                pa_threaded_mainloop_signal(o->loop, 0);
            }, &out);
        });
        return out.index;
    }
    void unload(uint32_t module)
    {
        Done done{loop_};
        run([&] { return pa_context_unload_module(ctx_, module, success_cb, &done); });
    }
    // A PipeWire server keeps a view of the objects per client: this connection may not know a sink
    // the server has just announced to another, and refuses it until it does. A few more tries.
    bool set_default_sink(const std::string& name)
    {
        for (int i = 0; i < 500; ++i) {
            Done done{loop_};
            run([&] { return pa_context_set_default_sink(ctx_, name.c_str(), success_cb, &done); });
            if (done.ok) return true;
            ::usleep(10000);
        }
        return false;
    }

private:
    struct Done {
        pa_threaded_mainloop* loop;
        bool ok = false;
    };
    static void success_cb(pa_context*, int success, void* u)
    {
        auto* d = static_cast<Done*>(u);
        d->ok = success != 0;
        pa_threaded_mainloop_signal(d->loop, 0);
    }
    // Every call into the context happens under the loop's lock, as the threaded loop requires.
    template <class Start>
    void run(Start start)
    {
        pa_threaded_mainloop_lock(loop_);
        pa_operation* op = start();
        while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        if (op != nullptr) pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

    pa_threaded_mainloop* loop_;
    pa_context* ctx_;
    bool ready_ = false;
};

// Records endpoint events; waits (bounded, real time) for the server's to arrive.
class Events : public EndpointListener, public SessionListener {
public:
    void on_state_changed(std::string_view id, uint32_t state) override { add("state " + std::string(id) + " " + std::to_string(state)); }
    void on_added(std::string_view id) override { add("added " + std::string(id)); }
    void on_removed(std::string_view id) override { add("removed " + std::string(id)); }
    void on_default_changed(Flow flow, Role role, std::string_view id) override
    {
        add("default " + std::to_string(static_cast<int>(flow)) + std::to_string(static_cast<int>(role)) + " " + std::string(id));
    }
    void on_property_changed(std::string_view) override {}
    void on_session_state_changed(uint32_t state) override { add("session " + std::to_string(state)); }
    void on_session_disconnected(uint32_t reason) override { add("disconnected " + std::to_string(reason)); }

    bool wait_for(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(lock_);
        return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
    }

    std::string dump()
    {
        std::lock_guard lock(lock_);
        std::string out;
        for (const std::string& s : seen_) out += s + "; ";
        return out;
    }

private:
    void add(std::string s)
    {
        std::lock_guard lock(lock_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// The tests of this file that run at once in other processes take turns on the server. PipeWire
// 1.4's PulseAudio layer, while other clients load and unload sinks, can go on telling one client
// the old default sink for many seconds after the session manager has chosen the new one (a fresh
// client is told the new one).
class ServerTurn {
public:
    ServerTurn()
    {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kx-pulse-endpoints-test.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ServerTurn()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ServerTurn(const ServerTurn&) = delete;
    ServerTurn& operator=(const ServerTurn&) = delete;

private:
    int fd_ = -1;
};

class PulseEndpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (failed(machine_endpoint_system(system_, reason)) || !control_.ready())
            GTEST_SKIP() << "No PulseAudio server reachable (" << reason << "); start one to run these tests";
        sink_ = "kxtest" + std::to_string(::getpid());
        id_ = "sink:" + sink_;
    }
    void TearDown() override
    {
        if (module_ != PA_INVALID_INDEX) control_.unload(module_);
    }
    // The new sink and its monitor, once the system sees them: a PipeWire server announces a new
    // device a moment after the module has loaded.
    void make_sink(uint32_t rate)
    {
        module_ = control_.load_null_sink(sink_, "KxTest_Speakers", rate);
        if (module_ == PA_INVALID_INDEX) return;
        std::unique_ptr<Endpoint> probe;
        for (int i = 0; i < 500; ++i) {
            if (system_->endpoint(id_, probe) == kOk && system_->endpoint("source:" + sink_ + ".monitor", probe) == kOk)
                return;
            ::usleep(10000);
        }
    }

    ServerTurn turn_;  // first in, last out
    PulseControl control_;
    EndpointSystem* system_ = nullptr;
    std::string sink_, id_;
    uint32_t module_ = PA_INVALID_INDEX;
};

TEST_F(PulseEndpoints, DevicesAppearWithNamesStatesAndDefaults)
{
    Events events;
    ASSERT_EQ(system_->register_listener(&events), kOk);
    make_sink(44100);
    ASSERT_NE(module_, PA_INVALID_INDEX);
    EXPECT_TRUE(events.wait_for("added " + id_)) << events.dump();
    EXPECT_TRUE(events.wait_for("state " + id_ + " 1")) << events.dump();
    // A PipeWire server's session manager may still settle the new sink and keep its own choice: ask again.
    bool made_default = false;
    for (int i = 0; i < 5 && !made_default; ++i) {
        ASSERT_TRUE(control_.set_default_sink(sink_));
        made_default = events.wait_for("default 00 " + id_, std::chrono::seconds(2));
    }
    EXPECT_TRUE(made_default) << events.dump();

    std::unique_ptr<Endpoint> ep;
    ASSERT_EQ(system_->default_endpoint(Flow::kRender, Role::kConsole, ep), kOk);
    EXPECT_EQ(ep->id(), id_);
    EXPECT_EQ(ep->open_properties(), kOk);
    std::string name;
    ASSERT_EQ(ep->friendly_name(name), kOk);
    EXPECT_EQ(name, "KxTest_Speakers");
    uint32_t state = 0;
    ASSERT_EQ(ep->state(state), kOk);
    EXPECT_EQ(state, kStateActive);
    std::unique_ptr<AudioStream> stream;
    ASSERT_EQ(ep->activate(stream), kOk);
    WaveFormat mix;
    ASSERT_EQ(stream->mix_format(mix), kOk);
    EXPECT_EQ(mix.samples_per_sec, 44100u);
    EXPECT_EQ(mix.format_tag, kFormatTagExtensible);

    std::unique_ptr<Endpoint> none;
    EXPECT_EQ(system_->endpoint("sink:kx-no-such-sink", none), kNotFound);
    EXPECT_EQ(system_->endpoint("nonsense", none), kNotFound);

    control_.unload(module_);
    module_ = PA_INVALID_INDEX;
    EXPECT_TRUE(events.wait_for("state " + id_ + " 4"));
    EXPECT_TRUE(events.wait_for("removed " + id_));
    EXPECT_EQ(ep->state(state), kOk);
    EXPECT_EQ(state, kStateNotPresent);
    EXPECT_EQ(system_->unregister_listener(&events), kOk);
}

TEST_F(PulseEndpoints, RenderAndCaptureStreamsRunInTenMillisecondSteps)
{
    make_sink(48000);
    ASSERT_NE(module_, PA_INVALID_INDEX);
    std::unique_ptr<Endpoint> spk, mon;
    ASSERT_EQ(system_->endpoint(id_, spk), kOk);
    ASSERT_EQ(system_->endpoint("source:" + sink_ + ".monitor", mon), kOk);
    std::unique_ptr<AudioStream> render, capture;
    ASSERT_EQ(spk->activate(render), kOk);
    ASSERT_EQ(mon->activate(capture), kOk);
    const WaveFormat pcm = make_extensible_format(2, 48000, false);
    platform::Event render_ready = platform::create_event(platform::EventReset::kAuto, false);
    platform::Event capture_ready = platform::create_event(platform::EventReset::kAuto, false);

    ASSERT_EQ(render->initialize(pcm, 300000), kOk);
    EXPECT_EQ(render->initialize(pcm, 300000), kAlreadyInitialized);
    EXPECT_EQ(render->start(), kEventHandleNotSet);
    ASSERT_EQ(render->set_event(render_ready), kOk);
    ASSERT_EQ(capture->initialize(pcm, 0), kOk);
    ASSERT_EQ(capture->set_event(capture_ready), kOk);
    uint32_t buffer = 0;
    ASSERT_EQ(render->buffer_size(buffer), kOk);
    EXPECT_EQ(buffer, 1440u);
    int64_t def = 0, min = 0;
    ASSERT_EQ(render->device_period(def, min), kOk);
    EXPECT_EQ(def, 100000);

    ASSERT_EQ(capture->start(), kOk);
    ASSERT_EQ(render->start(), kOk);
    EXPECT_EQ(render->start(), kNotStopped);
    std::span<const uint8_t> cdata;
    uint32_t frames = 0, flags = 0;
    EXPECT_EQ(render->get_capture_buffer(cdata, frames, flags), kWrongEndpointType);

    // The render side wakes every 10 ms on its own engine clock; the monitor may take a while to
    // deliver its first periods on a busy machine.
    int packets = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && packets < 5) {
        if (render_ready.wait(1000) == platform::kWaitObject0) {
            uint32_t padding = 0;
            ASSERT_EQ(render->padding(padding), kOk);
            ASSERT_LE(padding, buffer);
            std::span<uint8_t> out;
            ASSERT_EQ(render->get_buffer(buffer - padding, out), kOk);
            ASSERT_EQ(render->release_buffer(buffer - padding, false), kOk);
        }
        while (capture->get_capture_buffer(cdata, frames, flags) == kOk) {
            EXPECT_EQ(frames, 480u);  // 10 ms
            EXPECT_EQ(cdata.size(), 480u * 4);
            ASSERT_EQ(capture->release_capture_buffer(frames), kOk);
            ++packets;
        }
        capture_ready.wait(20);
    }
    EXPECT_GE(packets, 5);
    EXPECT_EQ(render->stop(), kOk);
    EXPECT_EQ(capture->stop(), kOk);
}

TEST_F(PulseEndpoints, AStreamWhoseDeviceGoesIsDisconnected)
{
    make_sink(48000);
    ASSERT_NE(module_, PA_INVALID_INDEX);
    std::unique_ptr<Endpoint> spk;
    ASSERT_EQ(system_->endpoint(id_, spk), kOk);
    std::unique_ptr<AudioStream> render;
    ASSERT_EQ(spk->activate(render), kOk);
    ASSERT_EQ(render->initialize(make_extensible_format(2, 48000, true), 0), kOk);
    Events events;
    ASSERT_EQ(render->register_session_listener(&events), kOk);
    ASSERT_EQ(render->set_event(platform::create_event(platform::EventReset::kAuto, false)), kOk);
    ASSERT_EQ(render->start(), kOk);
    EXPECT_TRUE(events.wait_for("session 1"));

    control_.unload(module_);
    module_ = PA_INVALID_INDEX;
    EXPECT_TRUE(events.wait_for("disconnected 0"));
    uint32_t padding = 0;
    EXPECT_EQ(render->padding(padding), kDeviceInvalidated);
    EXPECT_EQ(render->unregister_session_listener(&events), kOk);
}

// The frequency of a clean tone from its rising zero crossings; 0 for silence.
double tone_hz(std::span<const int16_t> samples, uint32_t rate)
{
    int rising = 0;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (rising++ == 0) first = i;
            last = i;
        }
    }
    if (rising < 2) return 0;
    return static_cast<double>(rising - 1) * rate / static_cast<double>(last - first);
}

// The longest stretch without a dropout: no run of a millisecond or more of exact zeros (what the
// sink plays while a stream has run dry) and no step between neighbours larger than max_step (where
// packets were lost). A loaded machine may cause either; between them the tone is whole.
std::span<const int16_t> longest_unbroken(std::span<const int16_t> s, int max_step)
{
    constexpr size_t kSilentRun = 48;
    size_t best_from = 0, best_len = 0, from = 0, zeros = 0;
    auto close_at = [&](size_t end) {
        if (end > from && end - from > best_len) {
            best_from = from;
            best_len = end - from;
        }
    };
    for (size_t i = 0; i < s.size(); ++i) {
        zeros = s[i] == 0 ? zeros + 1 : 0;
        if (zeros == kSilentRun) {
            close_at(i + 1 - kSilentRun);
        } else if (i > 0 && std::abs(s[i] - s[i - 1]) > max_step) {
            close_at(i);
            from = i;
        }
        if (zeros >= kSilentRun)
            from = i + 1;
    }
    close_at(s.size());
    return s.subspan(best_from, best_len);
}

// Captures about seconds of 16-bit audio from a started capture stream (the first channel of each
// frame), draining every packet the engine has on each wake. most_waiting: the most frames found
// waiting for the reader when it woke.
std::vector<int16_t> record(AudioStream& capture, const platform::Event& ready, uint16_t channels, double seconds,
                            const std::function<void()>& on_wake = {}, uint32_t* most_waiting = nullptr)
{
    std::vector<int16_t> out;
    const size_t wanted = static_cast<size_t>(seconds * 48000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        ready.wait(20);
        if (on_wake) on_wake();
        uint32_t waiting = 0;
        EXPECT_EQ(capture.padding(waiting), kOk);
        if (most_waiting != nullptr) *most_waiting = std::max(*most_waiting, waiting);
        std::span<const uint8_t> data;
        uint32_t frames = 0, flags = 0;
        while (capture.get_capture_buffer(data, frames, flags) == kOk) {
            EXPECT_EQ(frames, 480u);  // 10 ms
            for (uint32_t f = 0; f < frames; ++f) {
                int16_t s = 0;
                if ((flags & kCaptureSilent) == 0) std::memcpy(&s, data.data() + f * channels * 2u, sizeof s);
                out.push_back(s);
            }
            EXPECT_EQ(capture.release_capture_buffer(frames), kOk);
        }
    }
    return out;
}

TEST_F(PulseEndpoints, APlayedToneComesBackFromTheSinksMonitor)
{
    make_sink(48000);
    ASSERT_NE(module_, PA_INVALID_INDEX);
    std::unique_ptr<Endpoint> spk, mon;
    ASSERT_EQ(system_->endpoint(id_, spk), kOk);
    ASSERT_EQ(system_->endpoint("source:" + sink_ + ".monitor", mon), kOk);
    std::unique_ptr<AudioStream> render, capture;
    ASSERT_EQ(spk->activate(render), kOk);
    ASSERT_EQ(mon->activate(capture), kOk);
    const WaveFormat pcm = make_extensible_format(2, 48000, false);
    platform::Event render_ready = platform::create_event(platform::EventReset::kAuto, false);
    platform::Event capture_ready = platform::create_event(platform::EventReset::kAuto, false);
    // Two seconds queued ahead, so that a test thread the machine holds back does not leave the
    // sink without the tone.
    ASSERT_EQ(render->initialize(pcm, 20'000'000), kOk);
    ASSERT_EQ(render->set_event(render_ready), kOk);
    ASSERT_EQ(capture->initialize(pcm, 0), kOk);
    ASSERT_EQ(capture->set_event(capture_ready), kOk);
    uint32_t buffer = 0;
    ASSERT_EQ(render->buffer_size(buffer), kOk);

    constexpr double kAmplitude = 8000;
    double phase = 0;
    auto feed = [&] {
        uint32_t padding = 0;
        if (render->padding(padding) != kOk || padding >= buffer) return;
        std::span<uint8_t> out;
        if (render->get_buffer(buffer - padding, out) != kOk) return;
        for (size_t i = 0; i + 4 <= out.size(); i += 4) {
            const auto s = static_cast<int16_t>(std::lround(kAmplitude * std::sin(phase)));
            std::memcpy(out.data() + i, &s, 2);
            std::memcpy(out.data() + i + 2, &s, 2);
            phase = std::fmod(phase + 2 * std::numbers::pi * 440 / 48000, 2 * std::numbers::pi);
        }
        EXPECT_EQ(render->release_buffer(buffer - padding, false), kOk);
    };
    ASSERT_EQ(capture->start(), kOk);
    feed();
    ASSERT_EQ(render->start(), kOk);
    // The monitor starts with what the sink played before the tone: the first half second is not
    // judged. A loaded machine may break the tone (the sink runs dry, packets are lost), so the
    // test listens, a second at a time, until it has heard a quarter of a second of the tone
    // without a break. A 440 Hz tone moves by at most 2 pi 440 / 48000 of its amplitude from one
    // sample to the next.
    const int max_step = static_cast<int>(2 * kAmplitude * 2 * std::numbers::pi * 440 / 48000);
    constexpr size_t kSkipped = 24000, kWhole = 12000;
    std::vector<int16_t> heard;
    std::span<const int16_t> whole;
    for (int second = 0; second < 30 && whole.size() < kWhole; ++second) {
        const std::vector<int16_t> more = record(*capture, capture_ready, 2, 1.0, [&] {
            if (render_ready.wait(0) == platform::kWaitObject0) feed();
        });
        ASSERT_FALSE(more.empty()) << "the monitor gave nothing for 10 s";
        heard.insert(heard.end(), more.begin(), more.end());
        if (heard.size() > kSkipped) whole = longest_unbroken(std::span(heard).subspan(kSkipped), max_step);
    }
    EXPECT_EQ(render->stop(), kOk);
    EXPECT_EQ(capture->stop(), kOk);
    ASSERT_GE(whole.size(), kWhole) << "of " << heard.size() << " samples heard";
    EXPECT_NEAR(tone_hz(whole, 48000), 440.0, 5.0);
}

// The sine source hands over a second or more at a time: read as the re-route capture thread reads
// it, the stream must give one period's packet per period and lose nothing of the block.
TEST_F(PulseEndpoints, ASourcesToneReachesTheReaderOnePeriodAtATime)
{
    const std::string name = "kxsine" + std::to_string(::getpid());
    module_ = control_.load_sine_source(name, 1000);
    ASSERT_NE(module_, PA_INVALID_INDEX);
    std::unique_ptr<Endpoint> mic;
    ASSERT_EQ(system_->endpoint("source:" + name, mic), kOk);
    std::unique_ptr<AudioStream> capture;
    ASSERT_EQ(mic->activate(capture), kOk);
    WaveFormat mix;
    ASSERT_EQ(capture->mix_format(mix), kOk);
    EXPECT_EQ(mix.samples_per_sec, 48000u);
    EXPECT_EQ(mix.channels, 1u);
    // As the re-route capture thread opens it: a 30 ms buffer, three packets.
    ASSERT_EQ(capture->initialize(make_extensible_format(1, 48000, false), 300000), kOk);
    const platform::Event ready = platform::create_event(platform::EventReset::kAuto, false);
    ASSERT_EQ(capture->set_event(ready), kOk);
    ASSERT_EQ(capture->start(), kOk);

    // Two seconds of audio, enough to span more than one of the source's blocks.
    uint32_t most_waiting = 0;
    const std::vector<int16_t> heard = record(*capture, ready, 1, 2.0, {}, &most_waiting);
    EXPECT_EQ(capture->stop(), kOk);
    // Handed a block at once the reader would find a hundred packets waiting, or, kept to the
    // buffer, lose all but three of each block and fall far behind the two seconds.
    ASSERT_GE(heard.size(), 96000u);
    uint32_t buffer = 0;
    ASSERT_EQ(capture->buffer_size(buffer), kOk);
    EXPECT_LE(most_waiting, buffer);
    EXPECT_NEAR(tone_hz(std::span(heard).last(12000), 48000), 1000.0, 5.0);
}

}  // namespace
