// The endpoint system on PulseAudio (PipeWire serves the same protocol), through libpulse's
// threaded main loop. Sinks are render endpoints and sources capture endpoints, with the ids
// "sink:<name>" and "source:<name>"; descriptions are the friendly names and a device's sample
// spec is its mix format. Streams run with 10 ms fragments and a 30 ms target; captured audio is
// re-blocked into 10 ms packets and handed to the reader one per period, as an engine does, also
// when the server delivers it in longer bursts. Notifications are delivered on a thread of their
// own, so a listener may block and may call back into the system.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/audio/capture_pacer.h"
#include "platform/audio/endpoints.h"
#include "platform/audio/pulse_format.h"
#include "platform/audio/render_steer.h"
#include "platform/log/log.h"

namespace platform::audio {

namespace {

constexpr std::string_view kSinkPrefix = "sink:";
constexpr std::string_view kSourcePrefix = "source:";
constexpr uint32_t kFragmentMs = 10;
constexpr uint32_t kTargetMs = 30;
// How often a fed render stream tells (at the debug level) what waited for the sink.
constexpr pa_usec_t kSteerReportUs = 10'000'000;
constexpr pa_usec_t kOperationTimeoutUs = 5'000'000;
// Captured packets held back to be paced: 3 s, beyond the longest burst a source gives at once.
constexpr size_t kMaxHeldPackets = 300;
// How long packets must wait without a break before the pacer lets the surplus go.
constexpr uint64_t kPacerWindowUs = 3'000'000;

std::string id_of(Flow flow, const std::string& name)
{
    return std::string(flow == Flow::kRender ? kSinkPrefix : kSourcePrefix) + name;
}

bool split_id(std::string_view id, Flow& flow, std::string& name)
{
    if (id.starts_with(kSinkPrefix)) {
        flow = Flow::kRender;
        name = id.substr(kSinkPrefix.size());
    } else if (id.starts_with(kSourcePrefix)) {
        flow = Flow::kCapture;
        name = id.substr(kSourcePrefix.size());
    } else {
        return false;
    }
    return !name.empty();
}

// What a sink or source query gives.
struct DeviceInfo {
    bool found = false;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    bool unplugged = false;
    uint32_t index = PA_INVALID_INDEX;

    uint32_t state() const { return !found ? kStateNotPresent : unplugged ? kStateUnplugged : kStateActive; }
};

// Main-loop lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

class PulseSystem;

class PulseStream : public AudioStream {
public:
    PulseStream(PulseSystem& sys, Flow flow, std::string device);
    ~PulseStream() override;

    HResult mix_format(WaveFormat& format) override;
    HResult initialize(const WaveFormat& format, int64_t buffer_100ns) override;
    HResult buffer_size(uint32_t& frames) override;
    HResult device_period(int64_t& default_100ns, int64_t& minimum_100ns) override
    {
        default_100ns = kFragmentMs * 10000;
        minimum_100ns = kFragmentMs * 10000;
        return kOk;
    }
    HResult set_event(const Event& samples_ready) override;
    HResult start() override { return cork(false); }
    HResult stop() override { return cork(true); }
    HResult padding(uint32_t& frames) override;
    HResult get_buffer(uint32_t frames, std::span<uint8_t>& data) override;
    HResult release_buffer(uint32_t frames, bool silent) override;
    HResult get_capture_buffer(std::span<const uint8_t>& data, uint32_t& frames, uint32_t& flags) override;
    HResult release_capture_buffer(uint32_t frames) override;
    HResult register_session_listener(SessionListener* listener) override;
    HResult unregister_session_listener(SessionListener* listener) override;

    // Main-loop side (main loop locked).
    void on_server_lost() { lose(kDisconnectServerShutdown); }
    // A server may move a stream whose device went instead of ending it (PipeWire's does, whatever
    // the stream asked): it is lost as its device is.
    void on_device_removed(const std::string& id)
    {
        if (id == id_of(flow_, device_)) lose(kDisconnectDeviceRemoval);
    }
    bool has_listener(SessionListener* l) const { return listener_ == l; }

private:
    HResult cork(bool corked);
    HResult usable_state() const;  // main loop locked
    void on_state();
    void on_write();
    void on_read();
    void release_due();
    void drain_to_server();
    uint64_t engine_played() const;
    uint32_t render_padding() const;
    double waiting_for_sink_ms() const;
    void engine_tick();
    void report_steer();
    void trim_queue();
    void lose(uint32_t reason);

    PulseSystem& sys_;
    Flow flow_;
    std::string device_;
    pa_stream* stream_ = nullptr;
    WaveFormat format_;
    size_t frame_bytes_ = 0;
    size_t packet_bytes_ = 0;
    uint32_t buffer_frames_ = 0;
    Event ready_;
    bool closing_ = false;
    bool lost_ = false;
    // Render: what the caller queued and the server has not taken yet.
    std::deque<uint8_t> queued_;
    // Render: an engine clock of the stream's own, as a device's engine runs one, that plays one
    // period about every kFragmentMs and wakes the thread once per period, whatever sizes and times
    // the server asks for data at (a graph-based server asks for its own period's worth). Its
    // periods are steered to the sink's clock: what waits for the sink stays at the target.
    bool engine_running_ = false;
    pa_usec_t engine_next_ = 0;  // when the next period starts
    RenderSteer steer_{kFragmentMs * 1000, kTargetMs};
    uint64_t written_at_tick_ = 0;
    uint64_t engine_written_ = 0;  // frames released, on the engine's time line
    uint64_t engine_periods_ = 0;
    pa_usec_t report_at_ = 0;
    // Render, for the steer's report: frames released and periods played when it was last made, and
    // the times since then that the server found nothing of the stream to play.
    uint64_t released_ = 0;
    uint64_t released_at_report_ = 0;
    uint64_t periods_at_report_ = 0;
    uint32_t underflows_ = 0;
    uint32_t rate_ = 0;
    pa_time_event* engine_timer_ = nullptr;
    std::vector<uint8_t> scratch_;
    uint32_t held_frames_ = 0;
    bool held_ = false;
    // Capture: a packet being filled, the 10 ms packets held back by the pacer, and those released
    // to the reader (no more than the stream's buffer holds; older ones are dropped).
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t flags = 0;
    };
    Packet partial_;
    std::deque<Packet> held_packets_;
    std::deque<Packet> packets_;
    size_t max_packets_ = 1;
    Packet current_;
    CapturePacer pacer_{kFragmentMs * 1000, kPacerWindowUs};
    pa_time_event* pace_timer_ = nullptr;
    SessionListener* listener_ = nullptr;
};

class PulseSystem : public EndpointSystem {
public:
    PulseSystem() = default;
    ~PulseSystem() override;
    PulseSystem(const PulseSystem&) = delete;
    PulseSystem& operator=(const PulseSystem&) = delete;

    HResult connect(std::string& reason);

    HResult default_endpoint(Flow flow, Role role, std::unique_ptr<Endpoint>& endpoint) override;
    HResult endpoint(std::string_view id, std::unique_ptr<Endpoint>& endpoint) override;
    HResult register_listener(EndpointListener* listener) override;
    HResult unregister_listener(EndpointListener* listener) override;

    // A device by name or index (not from the main-loop thread).
    HResult query(Flow flow, const std::string& name, uint32_t index, DeviceInfo& info);
    HResult list(Flow flow, std::vector<DeviceInfo>& all);
    HResult server_defaults(std::string& sink, std::string& source);

    pa_threaded_mainloop* loop() { return loop_; }
    pa_context* context() { return context_; }
    bool usable() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // Waits (main loop locked) for an operation; false on time-out or a lost server.
    bool wait(pa_operation* op);
    bool wait_stream_ready(pa_stream* s);

    void post(std::function<void()> call);
    // A session notification, delivered only while the stream still has that listener.
    void post_to_session(PulseStream* stream, SessionListener* listener, std::function<void(SessionListener&)> call);
    void attach(PulseStream* s) { streams_.push_back(s); }  // main loop locked
    void detach(PulseStream* s) { std::erase(streams_, s); }
    std::recursive_mutex& delivery() { return delivery_; }

private:
    void on_context_state();
    void on_subscription(pa_subscription_event_type_t type, uint32_t index);
    // Notifier-thread side.
    void take_inventory();
    void device_event(Flow flow, uint32_t index, bool removed);
    void defaults_event();
    void to_listeners(const std::function<void(EndpointListener&)>& call);
    void notifier();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<PulseStream*> streams_;  // main loop locked

    // Notifier thread only: known devices by index with their id and state, and the defaults.
    std::map<std::pair<Flow, uint32_t>, std::pair<std::string, uint32_t>> devices_;
    std::string default_sink_, default_source_;

    std::recursive_mutex delivery_;  // held while a notification is delivered
    std::mutex listeners_lock_;
    std::set<EndpointListener*> listeners_;
    std::mutex queue_lock_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread notifier_;
};

class PulseEndpoint : public Endpoint {
public:
    PulseEndpoint(PulseSystem& sys, Flow flow, std::string name) : sys_(sys), flow_(flow), name_(std::move(name)) {}

    std::string id() const override { return id_of(flow_, name_); }
    Flow flow() const override { return flow_; }
    HResult open_properties() override
    {
        DeviceInfo info;
        const HResult hr = sys_.query(flow_, name_, PA_INVALID_INDEX, info);
        return failed(hr) ? hr : info.found ? kOk : kNotFound;
    }
    HResult friendly_name(std::string& name) override
    {
        DeviceInfo info;
        const HResult hr = sys_.query(flow_, name_, PA_INVALID_INDEX, info);
        if (failed(hr)) return hr;
        if (!info.found) return kNotFound;
        if (info.description.empty()) return kFalse;
        name = info.description;
        return kOk;
    }
    HResult state(uint32_t& state) override
    {
        DeviceInfo info;
        const HResult hr = sys_.query(flow_, name_, PA_INVALID_INDEX, info);
        if (failed(hr)) return hr;
        state = info.state();
        return kOk;
    }
    HResult activate(std::unique_ptr<AudioStream>& stream) override
    {
        DeviceInfo info;
        const HResult hr = sys_.query(flow_, name_, PA_INVALID_INDEX, info);
        if (failed(hr)) return hr;
        if (!info.found) return kDeviceInvalidated;
        stream = std::make_unique<PulseStream>(sys_, flow_, name_);
        return kOk;
    }

private:
    PulseSystem& sys_;
    Flow flow_;
    std::string name_;
};

// ---- the system ----

PulseSystem::~PulseSystem()
{
    if (notifier_.joinable()) {
        {
            std::lock_guard lock(queue_lock_);
            stop_ = true;
        }
        queue_cv_.notify_one();
        notifier_.join();
    }
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

HResult PulseSystem::connect(std::string& reason)
{
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        reason = "PulseAudio: no main loop";
        return kOutOfMemory;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Lumbrik");
    if (context_ == nullptr) {
        reason = "PulseAudio: no context";
        return kOutOfMemory;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseSystem*>(self)->on_context_state(); }, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self) {
            static_cast<PulseSystem*>(self)->on_subscription(t, index);
        },
        this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        reason = "PulseAudio: the main loop did not start";
        return kFail;
    }
    {
        LoopLock lock(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            reason = std::string("PulseAudio: no sound server: ") + pa_strerror(pa_context_errno(context_));
            return kServiceNotRunning;
        }
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                reason = std::string("PulseAudio: no sound server: ") + pa_strerror(pa_context_errno(context_));
                return kServiceNotRunning;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    {
        LoopLock lock(loop_);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        if (!wait(pa_context_subscribe(
                context_, mask,
                [](pa_context*, int, void* self) { pa_threaded_mainloop_signal(static_cast<PulseSystem*>(self)->loop(), 0); },
                this)))
            DUVO_LOG(DUVO_DBG_WRN, "PulseAudio: endpoint changes will not be seen");
    }
    // The devices there already, before the changes queued meanwhile are looked at.
    take_inventory();
    notifier_ = std::thread([this] { notifier(); });
    return kOk;
}

void PulseSystem::on_context_state()
{
    pa_threaded_mainloop_signal(loop_, 0);
    const pa_context_state_t st = pa_context_get_state(context_);
    if (PA_CONTEXT_IS_GOOD(st)) return;
    for (PulseStream* s : streams_) s->on_server_lost();
}

bool PulseSystem::wait(pa_operation* op)
{
    if (op == nullptr) return false;
    const pa_usec_t deadline = pa_rtclock_now() + kOperationTimeoutUs;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!usable() || pa_rtclock_now() > deadline) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return true;
}

bool PulseSystem::wait_stream_ready(pa_stream* s)
{
    const pa_usec_t deadline = pa_rtclock_now() + kOperationTimeoutUs;
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(st) || !usable() || pa_rtclock_now() > deadline) return false;
        pa_threaded_mainloop_wait(loop_);
    }
}

template <typename PaInfo>
void collect_device(pa_context*, const PaInfo* i, int eol, void* user)
{
    auto* out = static_cast<std::pair<PulseSystem*, std::vector<DeviceInfo>*>*>(user);
    if (eol == 0 && i != nullptr) {
        DeviceInfo d;
        d.found = true;
        d.name = i->name != nullptr ? i->name : "";
        d.description = i->description != nullptr ? i->description : "";
        d.spec = i->sample_spec;
        d.index = i->index;
        d.unplugged = i->active_port != nullptr && i->active_port->available == PA_PORT_AVAILABLE_NO;
        out->second->push_back(std::move(d));
    }
    pa_threaded_mainloop_signal(out->first->loop(), 0);
}

HResult PulseSystem::query(Flow flow, const std::string& name, uint32_t index, DeviceInfo& info)
{
    if (pa_threaded_mainloop_in_thread(loop_)) return kFail;
    LoopLock lock(loop_);
    if (!usable()) return kServiceNotRunning;
    std::vector<DeviceInfo> found;
    std::pair<PulseSystem*, std::vector<DeviceInfo>*> out{this, &found};
    pa_operation* op = nullptr;
    if (flow == Flow::kRender)
        op = index != PA_INVALID_INDEX ? pa_context_get_sink_info_by_index(context_, index, collect_device<pa_sink_info>, &out)
                                       : pa_context_get_sink_info_by_name(context_, name.c_str(), collect_device<pa_sink_info>, &out);
    else
        op = index != PA_INVALID_INDEX
                 ? pa_context_get_source_info_by_index(context_, index, collect_device<pa_source_info>, &out)
                 : pa_context_get_source_info_by_name(context_, name.c_str(), collect_device<pa_source_info>, &out);
    if (!wait(op)) return usable() ? kFail : kServiceNotRunning;
    info = found.empty() ? DeviceInfo{} : found.front();
    return kOk;
}

HResult PulseSystem::list(Flow flow, std::vector<DeviceInfo>& all)
{
    if (pa_threaded_mainloop_in_thread(loop_)) return kFail;
    LoopLock lock(loop_);
    if (!usable()) return kServiceNotRunning;
    std::pair<PulseSystem*, std::vector<DeviceInfo>*> out{this, &all};
    pa_operation* op = flow == Flow::kRender ? pa_context_get_sink_info_list(context_, collect_device<pa_sink_info>, &out)
                                             : pa_context_get_source_info_list(context_, collect_device<pa_source_info>, &out);
    if (!wait(op)) return usable() ? kFail : kServiceNotRunning;
    return kOk;
}

HResult PulseSystem::server_defaults(std::string& sink, std::string& source)
{
    if (pa_threaded_mainloop_in_thread(loop_)) return kFail;
    LoopLock lock(loop_);
    if (!usable()) return kServiceNotRunning;
    struct Out {
        PulseSystem* sys;
        std::string sink, source;
    } out{this, {}, {}};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* o = static_cast<Out*>(u);
            if (i != nullptr) {
                o->sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
                o->source = i->default_source_name != nullptr ? i->default_source_name : "";
            }
            pa_threaded_mainloop_signal(o->sys->loop(), 0);
        },
        &out);
    if (!wait(op)) return usable() ? kFail : kServiceNotRunning;
    sink = out.sink;
    source = out.source;
    return kOk;
}

HResult PulseSystem::default_endpoint(Flow flow, Role, std::unique_ptr<Endpoint>& endpoint)
{
    std::string sink, source;
    if (HResult hr = server_defaults(sink, source); failed(hr)) return hr;
    const std::string& name = flow == Flow::kRender ? sink : source;
    if (name.empty()) return kNotFound;
    DeviceInfo info;
    if (HResult hr = query(flow, name, PA_INVALID_INDEX, info); failed(hr)) return hr;
    if (!info.found) return kNotFound;
    endpoint = std::make_unique<PulseEndpoint>(*this, flow, name);
    return kOk;
}

HResult PulseSystem::endpoint(std::string_view id, std::unique_ptr<Endpoint>& endpoint)
{
    Flow flow;
    std::string name;
    if (!split_id(id, flow, name)) return kNotFound;
    DeviceInfo info;
    if (HResult hr = query(flow, name, PA_INVALID_INDEX, info); failed(hr)) return hr;
    if (!info.found) return kNotFound;
    endpoint = std::make_unique<PulseEndpoint>(*this, flow, name);
    return kOk;
}

HResult PulseSystem::register_listener(EndpointListener* listener)
{
    if (listener == nullptr) return kPointer;
    std::lock_guard lock(listeners_lock_);
    listeners_.insert(listener);
    return kOk;
}

HResult PulseSystem::unregister_listener(EndpointListener* listener)
{
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(listeners_lock_);
    return listeners_.erase(listener) != 0 ? kOk : kInvalidArg;
}

void PulseSystem::post(std::function<void()> call)
{
    {
        std::lock_guard lock(queue_lock_);
        queue_.push_back(std::move(call));
    }
    queue_cv_.notify_one();
}

void PulseSystem::notifier()
{
    for (;;) {
        std::function<void()> call;
        {
            std::unique_lock lock(queue_lock_);
            queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        std::lock_guard delivery(delivery_);
        call();
    }
}

void PulseSystem::to_listeners(const std::function<void(EndpointListener&)>& call)
{
    std::vector<EndpointListener*> all;
    {
        std::lock_guard lock(listeners_lock_);
        all.assign(listeners_.begin(), listeners_.end());
    }
    for (EndpointListener* l : all) {
        std::lock_guard lock(listeners_lock_);
        if (listeners_.count(l) == 0) continue;  // unregistered by an earlier call of this round
        listeners_lock_.unlock();
        call(*l);
        listeners_lock_.lock();
    }
}

void PulseSystem::post_to_session(PulseStream* stream, SessionListener* listener, std::function<void(SessionListener&)> call)
{
    if (listener == nullptr) return;
    post([this, stream, listener, call] {
        bool still = false;
        {
            LoopLock lock(loop_);
            still = std::find(streams_.begin(), streams_.end(), stream) != streams_.end() && stream->has_listener(listener);
        }
        if (still) call(*listener);
    });
}

void PulseSystem::on_subscription(pa_subscription_event_type_t type, uint32_t index)
{
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        post([this] { defaults_event(); });
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        const Flow flow = facility == PA_SUBSCRIPTION_EVENT_SINK ? Flow::kRender : Flow::kCapture;
        const bool removed = kind == PA_SUBSCRIPTION_EVENT_REMOVE;
        post([this, flow, index, removed] { device_event(flow, index, removed); });
    }
}

void PulseSystem::take_inventory()
{
    for (Flow flow : {Flow::kRender, Flow::kCapture}) {
        std::vector<DeviceInfo> all;
        if (failed(list(flow, all))) continue;
        for (const DeviceInfo& d : all) devices_[{flow, d.index}] = {id_of(flow, d.name), d.state()};
    }
    server_defaults(default_sink_, default_source_);
}

void PulseSystem::device_event(Flow flow, uint32_t index, bool removed)
{
    auto known = devices_.find({flow, index});
    if (removed) {
        if (known == devices_.end()) return;
        const std::string id = known->second.first;
        devices_.erase(known);
        {
            LoopLock lock(loop_);
            for (PulseStream* s : streams_) s->on_device_removed(id);
        }
        to_listeners([&](EndpointListener& l) { l.on_state_changed(id, kStateNotPresent); });
        to_listeners([&](EndpointListener& l) { l.on_removed(id); });
        return;
    }
    DeviceInfo info;
    if (failed(query(flow, {}, index, info)) || !info.found) return;
    const std::string id = id_of(flow, info.name);
    const uint32_t state = info.state();
    if (known == devices_.end()) {
        devices_[{flow, index}] = {id, state};
        to_listeners([&](EndpointListener& l) { l.on_added(id); });
        to_listeners([&](EndpointListener& l) { l.on_state_changed(id, state); });
    } else if (known->second.second != state) {
        known->second.second = state;
        to_listeners([&](EndpointListener& l) { l.on_state_changed(id, state); });
    } else {
        to_listeners([&](EndpointListener& l) { l.on_property_changed(id); });
    }
}

void PulseSystem::defaults_event()
{
    std::string sink, source;
    if (failed(server_defaults(sink, source))) return;
    for (Flow flow : {Flow::kRender, Flow::kCapture}) {
        std::string& known = flow == Flow::kRender ? default_sink_ : default_source_;
        const std::string& now = flow == Flow::kRender ? sink : source;
        if (known == now) continue;
        known = now;
        const std::string id = now.empty() ? std::string() : id_of(flow, now);
        for (Role role : {Role::kConsole, Role::kMultimedia, Role::kCommunications})
            to_listeners([&](EndpointListener& l) { l.on_default_changed(flow, role, id); });
    }
}

// ---- streams ----

PulseStream::PulseStream(PulseSystem& sys, Flow flow, std::string device) : sys_(sys), flow_(flow), device_(std::move(device))
{
    LoopLock lock(sys_.loop());
    sys_.attach(this);
}

PulseStream::~PulseStream()
{
    std::lock_guard delivery(sys_.delivery());
    LoopLock lock(sys_.loop());
    closing_ = true;
    if (pace_timer_ != nullptr) pa_threaded_mainloop_get_api(sys_.loop())->time_free(pace_timer_);
    if (engine_timer_ != nullptr) pa_threaded_mainloop_get_api(sys_.loop())->time_free(engine_timer_);
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    sys_.detach(this);
}

HResult PulseStream::usable_state() const
{
    if (lost_) return kDeviceInvalidated;
    if (stream_ == nullptr) return kNotInitialized;
    return kOk;
}

HResult PulseStream::mix_format(WaveFormat& format)
{
    DeviceInfo info;
    const HResult hr = sys_.query(flow_, device_, PA_INVALID_INDEX, info);
    if (failed(hr)) return hr;
    if (!info.found) return kDeviceInvalidated;
    format = pulse_mix_format(info.spec);
    return kOk;
}

HResult PulseStream::initialize(const WaveFormat& format, int64_t buffer_100ns)
{
    pa_sample_spec spec{};
    if (!pulse_sample_spec(format, spec)) return kUnsupportedFormat;
    if (buffer_100ns < 0 || buffer_100ns > 20'000'000) return kBufferSizeError;
    LoopLock lock(sys_.loop());
    if (lost_) return kDeviceInvalidated;
    if (stream_ != nullptr) return kAlreadyInitialized;
    if (!sys_.usable()) return kServiceNotRunning;

    pa_channel_map map;
    if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) return kUnsupportedFormat;
    pa_stream* s = pa_stream_new(sys_.context(), flow_ == Flow::kRender ? "Lumbrik playback" : "Lumbrik capture", &spec, &map);
    if (s == nullptr) return kUnsupportedFormat;

    format_ = format;
    rate_ = spec.rate;
    frame_bytes_ = pa_frame_size(&spec);
    packet_bytes_ = pa_usec_to_bytes(kFragmentMs * 1000, &spec);
    const int64_t length = std::max<int64_t>(buffer_100ns, kTargetMs * 10000);
    buffer_frames_ = static_cast<uint32_t>(length * spec.rate / 10'000'000);
    max_packets_ = std::max<size_t>(1, buffer_frames_ * frame_bytes_ / packet_bytes_);

    pa_stream_set_state_callback(s, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); }, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Playback starts with the first period instead of waiting for the whole target.
    attr.prebuf = static_cast<uint32_t>(packet_bytes_);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetMs * 1000, &spec));
    attr.minreq = static_cast<uint32_t>(packet_bytes_);
    attr.fragsize = static_cast<uint32_t>(packet_bytes_);
    // A stream that loses its device ends, as the caller expects, instead of moving elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    int rc = 0;
    if (flow_ == Flow::kRender) {
        pa_stream_set_write_callback(s, [](pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->on_write(); }, this);
        pa_stream_set_underflow_callback(s, [](pa_stream*, void* self) { ++static_cast<PulseStream*>(self)->underflows_; }, this);
        rc = pa_stream_connect_playback(s, device_.c_str(), &attr, flags, nullptr, nullptr);
    } else {
        pa_stream_set_read_callback(s, [](pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->on_read(); }, this);
        rc = pa_stream_connect_record(s, device_.c_str(), &attr, flags);
    }
    if (rc < 0 || !sys_.wait_stream_ready(s)) {
        const int err = pa_context_errno(sys_.context());
        DUVO_LOG(DUVO_DBG_WRN, "PulseAudio: stream on %s not opened: %s", device_.c_str(), pa_strerror(err));
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_underflow_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
        pa_stream_unref(s);
        if (!sys_.usable()) return kServiceNotRunning;
        return err == PA_ERR_NOTSUPPORTED || err == PA_ERR_INVALID ? kUnsupportedFormat : kDeviceInvalidated;
    }
    stream_ = s;
    return kOk;
}

HResult PulseStream::buffer_size(uint32_t& frames)
{
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    frames = buffer_frames_;
    return kOk;
}

HResult PulseStream::set_event(const Event& samples_ready)
{
    if (!samples_ready.valid()) return kInvalidArg;
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    ready_ = samples_ready.duplicate();
    return kOk;
}

HResult PulseStream::cork(bool corked)
{
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    if (!corked && !ready_.valid()) return kEventHandleNotSet;
    const bool was_corked = pa_stream_is_corked(stream_) == 1;
    if (!corked && !was_corked) return kNotStopped;
    if (corked && was_corked) return kFalse;
    if (!corked) pacer_.reset();
    if (!sys_.wait(pa_stream_cork(stream_, corked ? 1 : 0, [](pa_stream*, int, void* self) {
            pa_threaded_mainloop_signal(static_cast<PulseSystem*>(self)->loop(), 0);
        }, &sys_)))
        return sys_.usable() ? kFail : kServiceNotRunning;
    if (flow_ == Flow::kRender) {
        if (corked) {
            engine_written_ = render_padding();  // what was not played yet waits for the next start
            engine_running_ = false;
            if (engine_timer_ != nullptr) pa_context_rttime_restart(sys_.context(), engine_timer_, PA_USEC_INVALID);
        } else {
            engine_running_ = true;
            engine_periods_ = 0;
            periods_at_report_ = 0;
            released_at_report_ = released_;
            underflows_ = 0;
            steer_.reset();
            written_at_tick_ = engine_written_;
            const pa_usec_t first = pa_rtclock_now() + kFragmentMs * 1000;
            engine_next_ = first;
            report_at_ = first + kSteerReportUs;
            if (engine_timer_ != nullptr) {
                pa_context_rttime_restart(sys_.context(), engine_timer_, first);
            } else {
                engine_timer_ = pa_context_rttime_new(
                    sys_.context(), first,
                    [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                        auto* s = static_cast<PulseStream*>(self);
                        if (s->stream_ != nullptr && !s->closing_) s->engine_tick();
                    },
                    this);
            }
            drain_to_server();
            // Nothing queued before the start: the thread may fill the buffer at once.
            if (engine_written_ == 0) ready_.set();
        }
    }
    sys_.post_to_session(this, listener_, [corked](SessionListener& l) {
        l.on_session_state_changed(corked ? kSessionInactive : kSessionActive);
    });
    return kOk;
}

HResult PulseStream::padding(uint32_t& frames)
{
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    if (flow_ == Flow::kRender) {
        frames = render_padding();
    } else {
        size_t bytes = 0;
        for (const Packet& p : packets_) bytes += p.bytes.size();
        frames = static_cast<uint32_t>(bytes / frame_bytes_);
    }
    return kOk;
}

HResult PulseStream::get_buffer(uint32_t frames, std::span<uint8_t>& data)
{
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    if (flow_ != Flow::kRender) return kWrongEndpointType;
    if (held_) return kOutOfOrder;
    if (frames > buffer_frames_ - render_padding()) return kBufferTooLarge;
    scratch_.assign(frames * frame_bytes_, 0);
    data = scratch_;
    held_frames_ = frames;
    held_ = frames != 0;
    return kOk;
}

HResult PulseStream::release_buffer(uint32_t frames, bool silent)
{
    LoopLock lock(sys_.loop());
    if (flow_ != Flow::kRender) return kWrongEndpointType;
    if (frames == 0 && !held_) return kOk;
    if (!held_) return kOutOfOrder;
    if (frames > held_frames_) return kInvalidSize;
    held_ = false;
    held_frames_ = 0;
    if (HResult hr = usable_state(); failed(hr)) return hr;
    const size_t bytes = frames * frame_bytes_;
    if (silent) std::fill_n(scratch_.begin(), bytes, uint8_t{0});
    // After an underrun the engine played silence meanwhile: the new frames follow it.
    if (engine_running_) engine_written_ = std::max(engine_written_, engine_played());
    engine_written_ += frames;
    released_ += frames;
    queued_.insert(queued_.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(bytes));
    drain_to_server();
    return kOk;
}

// What the engine clock has played: whole periods, as an engine takes its buffer period by period
// (a thread that wakes a little late still finds one period free, not a period and a bit).
uint64_t PulseStream::engine_played() const
{
    return engine_periods_ * (static_cast<uint64_t>(rate_) * kFragmentMs / 1000);
}

// What waits for the sink: the stream's own queue and what the server holds of the stream (its
// target length less what it asks for).
double PulseStream::waiting_for_sink_ms() const
{
    size_t in_server = 0;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    const size_t asked = pa_stream_writable_size(stream_);
    if (attr != nullptr && asked != static_cast<size_t>(-1) && attr->tlength > asked) in_server = attr->tlength - asked;
    const double frames = static_cast<double>(queued_.size() + in_server) / static_cast<double>(frame_bytes_);
    return frames * 1000.0 / static_cast<double>(rate_);
}

// Frames released and not yet played by the engine clock (all of them while it stands still).
uint32_t PulseStream::render_padding() const
{
    uint64_t pending = engine_written_;
    if (engine_running_) {
        const uint64_t played = engine_played();
        pending = engine_written_ > played ? engine_written_ - played : 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(pending, buffer_frames_));
}

// One engine period has passed: the server gets what it has room for and the thread wakes. The
// next period is as long as the steer says, from what waits for the sink now.
void PulseStream::engine_tick()
{
    if (lost_) return;  // the thread has been woken for the loss; the clock stops with the stream
    drain_to_server();
    const bool fed = engine_written_ != written_at_tick_;
    written_at_tick_ = engine_written_;
    engine_next_ += steer_.next_period_us(waiting_for_sink_ms(), fed);
    ++engine_periods_;
    ready_.set();
    const pa_usec_t now = pa_rtclock_now();
    while (engine_next_ <= now) {
        // Woken late: the periods missed count as played, and are not made up one by one.
        ++engine_periods_;
        engine_next_ += kFragmentMs * 1000;
    }
    if (now >= report_at_) {
        report_steer();
        report_at_ = now + kSteerReportUs;
    }
    pa_context_rttime_restart(sys_.context(), engine_timer_, engine_next_);
}

// The range that waited for the sink since the last report, and the sink's clock as the steer
// learnt it: how a person sees whether a stream holds its target on a given sink. With them, what
// the writer released against one period a period, and how often the sink found nothing of the
// stream to play (a writer that woke too late): the sink then played silence, the stream's frames
// went to it slower than its clock, and the steer learnt that slower pace.
void PulseStream::report_steer()
{
    const SteerWindow w = steer_.take_window();
    const uint64_t periods = engine_periods_ - periods_at_report_;
    const uint64_t released = released_ - released_at_report_;
    const uint32_t underflows = underflows_;
    periods_at_report_ = engine_periods_;
    released_at_report_ = released_;
    underflows_ = 0;
    if (w.periods == 0 || periods == 0) return;  // the stream idled: nothing to tell
    const double period_frames = static_cast<double>(rate_) * kFragmentMs / 1000.0;
    const double released_ppm = (static_cast<double>(released) / (static_cast<double>(periods) * period_frames) - 1.0) * 1e6;
    DUVO_LOG(DUVO_DBG_DBG,
             "PulseAudio: render stream on %s: %.1f to %.1f ms (mean %.1f) waited for the sink over %u periods "
             "(target %u ms); periods %+.0f ppm, learnt %+.0f ppm; released %+.0f ppm, %u underflows",
             device_.c_str(), w.least_ms, w.most_ms, w.sum_ms / w.periods, w.periods, kTargetMs,
             steer_.correction() * 1e6, steer_.learnt() * 1e6, released_ppm, underflows);
}

HResult PulseStream::get_capture_buffer(std::span<const uint8_t>& data, uint32_t& frames, uint32_t& flags)
{
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    if (flow_ != Flow::kCapture) return kWrongEndpointType;
    if (held_) return kOutOfOrder;
    if (packets_.empty()) {
        data = {};
        frames = 0;
        flags = 0;
        return kBufferEmpty;
    }
    current_ = std::move(packets_.front());
    packets_.pop_front();
    data = current_.bytes;
    frames = static_cast<uint32_t>(current_.bytes.size() / frame_bytes_);
    flags = current_.flags;
    held_frames_ = frames;
    held_ = true;
    return kOk;
}

HResult PulseStream::release_capture_buffer(uint32_t frames)
{
    LoopLock lock(sys_.loop());
    if (flow_ != Flow::kCapture) return kWrongEndpointType;
    if (!held_) return kOutOfOrder;
    if (frames != 0 && frames != held_frames_) return kInvalidSize;
    held_ = false;
    held_frames_ = 0;
    return kOk;
}

HResult PulseStream::register_session_listener(SessionListener* listener)
{
    if (listener == nullptr) return kPointer;
    std::lock_guard delivery(sys_.delivery());
    LoopLock lock(sys_.loop());
    if (HResult hr = usable_state(); failed(hr)) return hr;
    listener_ = listener;
    return kOk;
}

HResult PulseStream::unregister_session_listener(SessionListener* listener)
{
    std::lock_guard delivery(sys_.delivery());
    LoopLock lock(sys_.loop());
    if (listener == nullptr || listener != listener_) return kInvalidArg;
    listener_ = nullptr;
    return kOk;
}

void PulseStream::on_state()
{
    pa_threaded_mainloop_signal(sys_.loop(), 0);
    if (stream_ == nullptr || closing_) return;  // still being set up, or going
    const pa_stream_state_t st = pa_stream_get_state(stream_);
    if (!PA_STREAM_IS_GOOD(st)) lose(sys_.usable() ? kDisconnectDeviceRemoval : kDisconnectServerShutdown);
}

void PulseStream::on_write()
{
    // The thread is woken by the engine clock, not by the server's requests.
    if (stream_ == nullptr || closing_) return;
    drain_to_server();
}

void PulseStream::drain_to_server()
{
    if (stream_ == nullptr || lost_) return;
    const size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<size_t>(-1)) return;
    const size_t n = std::min(room, queued_.size()) / frame_bytes_ * frame_bytes_;
    if (n > 0) {
        std::vector<uint8_t> out(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(n));
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(n));
        if (pa_stream_write(stream_, out.data(), out.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
            DUVO_LOG(DUVO_DBG_DBG, "PulseAudio: write failed: %s", pa_strerror(pa_context_errno(sys_.context())));
    }
    // A server that takes only part of what the engine releases each time falls behind as surely
    // as one that takes nothing.
    trim_queue();
}

void PulseStream::trim_queue()
{
    // A server that takes less than the engine clock plays (a stalled or slower device) must not
    // make the queue grow without end: the oldest frames beyond a second's worth go.
    const size_t limit = static_cast<size_t>(rate_) * frame_bytes_;
    if (queued_.size() > limit) queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(queued_.size() - limit));
}

void PulseStream::on_read()
{
    if (stream_ == nullptr || closing_) return;
    while (pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(stream_, &data, &n) < 0 || n == 0) break;
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t done = 0; done < n;) {
            const size_t take = std::min(n - done, packet_bytes_ - partial_.bytes.size());
            if (bytes != nullptr) {
                partial_.bytes.insert(partial_.bytes.end(), bytes + done, bytes + done + take);
            } else {
                // A hole in the recording: silence, marked as a break.
                partial_.bytes.insert(partial_.bytes.end(), take, uint8_t{0});
                partial_.flags |= kCaptureDiscontinuity;
            }
            done += take;
            if (partial_.bytes.size() == packet_bytes_) {
                held_packets_.push_back(std::move(partial_));
                partial_ = {};
                if (held_packets_.size() > kMaxHeldPackets) {
                    held_packets_.pop_front();
                    held_packets_.front().flags |= kCaptureDiscontinuity;
                }
            }
        }
        pa_stream_drop(stream_);
    }
    release_due();
}

// Hands the reader the packets whose time has come, and sets the main loop's timer for the next.
void PulseStream::release_due()
{
    const size_t due = pacer_.release(pa_rtclock_now(), held_packets_.size());
    for (size_t i = 0; i < due; ++i) {
        packets_.push_back(std::move(held_packets_.front()));
        held_packets_.pop_front();
        if (packets_.size() > max_packets_) {
            // The reader did not keep up: the oldest goes, and the next one says so.
            packets_.pop_front();
            packets_.front().flags |= kCaptureDiscontinuity;
        }
    }
    if (due > 0) ready_.set();
    const pa_usec_t at = held_packets_.empty() ? PA_USEC_INVALID : pacer_.next_due_us();
    if (pace_timer_ != nullptr) {
        pa_context_rttime_restart(sys_.context(), pace_timer_, at);
    } else if (at != PA_USEC_INVALID) {
        pace_timer_ = pa_context_rttime_new(
            sys_.context(), at,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                auto* s = static_cast<PulseStream*>(self);
                if (s->stream_ != nullptr && !s->closing_) s->release_due();
            },
            this);
    }
}

void PulseStream::lose(uint32_t reason)
{
    if (lost_ || closing_) return;
    lost_ = true;
    DUVO_LOG(DUVO_DBG_WRN, "PulseAudio: stream on %s lost", device_.c_str());
    ready_.set();  // the stream's thread wakes and sees the loss at its next call
    sys_.post_to_session(this, listener_, [reason](SessionListener& l) { l.on_session_disconnected(reason); });
}

}  // namespace

HResult machine_endpoint_system(EndpointSystem*& system, std::string& reason)
{
    static std::mutex lock;
    static std::unique_ptr<PulseSystem> connected;
    std::lock_guard guard(lock);
    if (connected && connected->usable()) {
        system = connected.get();
        return kOk;
    }
    // A server that went away is connected to afresh; what the old connection handed out keeps
    // failing with its own results.
    if (connected) {
        static std::vector<std::unique_ptr<PulseSystem>> retired;
        retired.push_back(std::move(connected));
    }
    auto fresh = std::make_unique<PulseSystem>();
    const HResult hr = fresh->connect(reason);
    if (failed(hr)) {
        system = nullptr;
        return hr;
    }
    connected = std::move(fresh);
    system = connected.get();
    return kOk;
}

}  // namespace platform::audio
