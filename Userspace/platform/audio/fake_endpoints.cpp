/*
 * Simulates audio endpoints, their streams and their notifications in memory, with results that
 * can be planted per endpoint and call. The system hands out endpoints by id, an endpoint
 * activates streams, and a stream registers itself with the system, whose engine_render() and
 * engine_capture() move bytes out of and into started streams. A stream needs initialize(), then
 * set_event(), then start(). Where locks nest, the order is delivery, system, stored. Listeners
 * are called with the delivery lock held and the system lock released, while buffers and flags
 * change under the system lock.
 */
#include "platform/audio/fake_endpoints.h"

#include <algorithm>

namespace platform::audio {

// Rendered bytes go from scratch_ to rendered_ on release and leave through play(). Captured
// packets enter packets_ through record() and are read one at a time through current_. The stream
// holds a reference to the system, so the system must outlive it.
class FakeStream : public AudioStream {
public:
    FakeStream(FakeEndpointSystem& sys, std::string id, Flow flow) : sys_(sys), id_(std::move(id)), flow_(flow)
    {
        // Once attached, the stream can be reached by engine and session calls from other threads,
        // so its members must be set before this.
        sys_.attach(this);
    }
    // Detaching happens in the destructor body, while the members still exist, because detach()
    // reads the id and the format.
    ~FakeStream() override { sys_.detach(this); }

    const std::string& id() const { return id_; }

    HResult mix_format(WaveFormat& format) override
    {
        if (HResult hr = check(FakeCall::kMixFormat); failed(hr)) return hr;
        std::lock_guard lock(sys_.stored.lock());
        format = FakeStoredFormatSystem::effective_mix(sys_.stored.endpoint(id_));
        return kOk;
    }

    HResult initialize(const WaveFormat& format, int64_t buffer_100ns) override
    {
        if (HResult hr = check(FakeCall::kInitialize); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        // Tested before the format, so a second call gets this code even with an unusable format.
        // No field is written until the refusals below are passed, so a refused stream can be
        // initialized again.
        if (initialized_) return kAlreadyInitialized;
        // block_align is a divisor when captured bytes are turned into frames, so zero must not
        // get past here.
        if (format.channels == 0 || format.samples_per_sec == 0 || format.block_align == 0) return kUnsupportedFormat;
        {
            std::lock_guard stored(sys_.stored.lock());
            const auto& rates = sys_.stored.endpoint(id_).accepted_rates;
            // An empty set of rates accepts any rate.
            if (!rates.empty() && rates.count(format.samples_per_sec) == 0) return kUnsupportedFormat;
        }
        if (buffer_100ns < 0 || buffer_100ns > 20'000'000) return kBufferSizeError;
        // A request shorter than the default period, zero included, is raised to it.
        const int64_t length = std::max(buffer_100ns, FakeEndpointSystem::kDefaultPeriod100ns);
        format_ = format;
        // Lengths count 100 ns units, 10'000'000 to the second, and the division drops part
        // frames: a length of 100'000 (10 ms) at 44100 gives 441 frames. The product needs the
        // 64-bit type of length.
        buffer_frames_ = static_cast<uint32_t>(length * format.samples_per_sec / 10'000'000);
        initialized_ = true;
        return kOk;
    }

    HResult buffer_size(uint32_t& frames) override
    {
        if (HResult hr = check(FakeCall::kBufferSize); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (!initialized_) return kNotInitialized;
        frames = buffer_frames_;
        return kOk;
    }

    HResult device_period(int64_t& default_100ns, int64_t& minimum_100ns) override
    {
        if (HResult hr = check(FakeCall::kDevicePeriod); failed(hr)) return hr;
        default_100ns = FakeEndpointSystem::kDefaultPeriod100ns;
        minimum_100ns = FakeEndpointSystem::kMinimumPeriod100ns;
        return kOk;
    }

    HResult set_event(const Event& samples_ready) override
    {
        if (HResult hr = check(FakeCall::kSetEvent); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (!initialized_) return kNotInitialized;
        if (!samples_ready.valid()) return kInvalidArg;
        event_ = samples_ready.duplicate();
        return kOk;
    }

    HResult start() override
    {
        if (HResult hr = check(FakeCall::kStart); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (!initialized_) return kNotInitialized;
        // set_event() must have succeeded first, because play() and record() signal this event.
        if (!event_.valid()) return kEventHandleNotSet;
        if (started_) return kNotStopped;
        started_ = true;
        return kOk;
    }

    HResult stop() override
    {
        if (HResult hr = check(FakeCall::kStop); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (!initialized_) return kNotInitialized;
        const bool was = started_;
        started_ = false;
        // Stopping a stream that is not running is no failure but is told apart by kFalse. Queued
        // data and the event are kept, so start() can follow directly.
        return was ? kOk : kFalse;
    }

    HResult padding(uint32_t& frames) override
    {
        if (HResult hr = check(FakeCall::kPadding); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (!initialized_) return kNotInitialized;
        frames = queued_frames();
        return kOk;
    }

    HResult get_buffer(uint32_t frames, std::span<uint8_t>& data) override
    {
        if (HResult hr = check(FakeCall::kGetBuffer); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (flow_ != Flow::kRender) return kWrongEndpointType;
        if (!initialized_) return kNotInitialized;
        if (held_frames_ != 0) return kOutOfOrder;
        // The subtraction cannot wrap, since release_buffer() queues no more than was granted
        // here. With a buffer of 4800 frames and 4000 queued, 800 are granted and 801 refused.
        if (frames > buffer_frames_ - queued_frames()) return kBufferTooLarge;
        scratch_.assign(static_cast<size_t>(frames) * format_.block_align, 0);
        // The caller writes straight into scratch_, so the span is good until the next successful
        // get_buffer() assigns it again.
        data = scratch_;
        held_frames_ = frames;
        // A request for 0 frames succeeds without a hold, so the next get_buffer() is not out of
        // order.
        held_ = frames != 0;
        return kOk;
    }

    HResult release_buffer(uint32_t frames, bool silent) override
    {
        if (HResult hr = check(FakeCall::kReleaseBuffer); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (flow_ != Flow::kRender) return kWrongEndpointType;
        // Pairs with a get_buffer() of 0 frames, which leaves nothing held.
        if (frames == 0 && !held_) return kOk;
        if (!held_) return kOutOfOrder;
        // The hold survives this refusal, so the caller can release again with a smaller count.
        if (frames > held_frames_) return kInvalidSize;
        const size_t bytes = static_cast<size_t>(frames) * format_.block_align;
        if (silent) std::fill_n(scratch_.begin(), bytes, uint8_t{0});
        // Only the leading frames that were released are queued. Releasing 0 of a held buffer
        // queues nothing and still ends the hold.
        rendered_.insert(rendered_.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(bytes));
        held_frames_ = 0;
        held_ = false;
        return kOk;
    }

    HResult get_capture_buffer(std::span<const uint8_t>& data, uint32_t& frames, uint32_t& flags) override
    {
        if (HResult hr = check(FakeCall::kGetCaptureBuffer); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (flow_ != Flow::kCapture) return kWrongEndpointType;
        if (!initialized_) return kNotInitialized;
        if (held_) return kOutOfOrder;
        if (packets_.empty()) {
            data = {};
            frames = 0;
            flags = 0;
            return kBufferEmpty;
        }
        // Moving the packet into current_ keeps its bytes alive after it leaves the queue. The
        // span handed out below points into it and lasts until the next packet is taken.
        current_ = std::move(packets_.front());
        packets_.pop_front();
        data = current_.bytes;
        frames = static_cast<uint32_t>(current_.bytes.size() / format_.block_align);
        flags = current_.flags;
        held_frames_ = frames;
        held_ = true;
        return kOk;
    }

    HResult release_capture_buffer(uint32_t frames) override
    {
        if (HResult hr = check(FakeCall::kReleaseCaptureBuffer); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        if (flow_ != Flow::kCapture) return kWrongEndpointType;
        if (!held_) return kOutOfOrder;
        // A packet is released whole or with 0; a partial count is refused and the packet stays
        // held.
        if (frames != 0 && frames != held_frames_) return kInvalidSize;
        held_ = false;
        held_frames_ = 0;
        return kOk;
    }

    // Passes the planted result straight on, so a non-failing code other than kOk also reaches the
    // caller, unlike in the methods that test it with failed().
    HResult session_control() override { return check(FakeCall::kSessionControl); }

    HResult register_session_listener(SessionListener* listener) override
    {
        if (HResult hr = check(FakeCall::kRegisterSession); failed(hr)) return hr;
        if (listener == nullptr) return kPointer;
        // listener_ belongs to the delivery lock, so it cannot be swapped by another thread while
        // a session event is being delivered. A later registration replaces the earlier one.
        std::lock_guard delivery(sys_.delivery());
        listener_ = listener;
        return kOk;
    }

    HResult unregister_session_listener(SessionListener* listener) override
    {
        // There is no check() here, so a listener can still be withdrawn after the stream was
        // invalidated. Taking the delivery lock waits for a delivery running on another thread.
        std::lock_guard delivery(sys_.delivery());
        if (listener == nullptr || listener != listener_) return kInvalidArg;
        listener_ = nullptr;
        return kOk;
    }

    // Engine side, with the system's lock held.
    std::vector<uint8_t> play(uint32_t frames)
    {
        std::vector<uint8_t> out;
        if (!started_ || flow_ != Flow::kRender) return out;
        // Takes what is there when less is queued than asked: 480 frames of 4 bytes want 1920
        // bytes, but with 1000 queued the result is 1000 bytes, without padding.
        const size_t bytes = std::min(rendered_.size(), static_cast<size_t>(frames) * format_.block_align);
        out.assign(rendered_.begin(), rendered_.begin() + static_cast<ptrdiff_t>(bytes));
        rendered_.erase(rendered_.begin(), rendered_.begin() + static_cast<ptrdiff_t>(bytes));
        // Signalled even when nothing was queued, so a writer waiting for room wakes on each
        // engine pass.
        event_.set();
        return out;
    }
    void record(const std::vector<uint8_t>& bytes, uint32_t flags)
    {
        if (!started_ || flow_ != Flow::kCapture) return;
        packets_.push_back({bytes, flags});
        event_.set();
    }
    // Nothing resets the flag: adding the endpoint again does not revive an old stream, and a new
    // one must be activated.
    void invalidate() { invalidated_ = true; }
    bool initialized() const { return initialized_; }
    bool started() const { return started_; }
    const WaveFormat& format() const { return format_; }
    // With the delivery lock held.
    SessionListener* listener() const { return listener_; }

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t flags = 0;
    };

    // Runs before a method's own tests, so invalidation wins over a planted result, and both win
    // over state errors such as kNotInitialized. The system lock is dropped before fault_of(),
    // which takes it itself; callers must therefore not hold it either.
    HResult check(FakeCall call)
    {
        {
            std::lock_guard lock(sys_.lock());
            if (invalidated_) return kDeviceInvalidated;
        }
        return sys_.fault_of(id_, call);
    }

    // Needs the system lock. For capture it counts packets still waiting and leaves out the one
    // held in current_.
    uint32_t queued_frames() const
    {
        if (format_.block_align == 0) return 0;
        if (flow_ == Flow::kRender) return static_cast<uint32_t>(rendered_.size() / format_.block_align);
        size_t bytes = 0;
        for (const Packet& p : packets_) bytes += p.bytes.size();
        return static_cast<uint32_t>(bytes / format_.block_align);
    }

    FakeEndpointSystem& sys_;
    std::string id_;
    Flow flow_;
    bool initialized_ = false;
    bool started_ = false;
    bool invalidated_ = false;
    WaveFormat format_;
    uint32_t buffer_frames_ = 0;
    Event event_;
    std::vector<uint8_t> scratch_;
    uint32_t held_frames_ = 0;
    // Kept apart from held_frames_ because a captured packet without bytes is held with a frame
    // count of 0.
    bool held_ = false;
    std::deque<uint8_t> rendered_;
    std::deque<Packet> packets_;
    Packet current_;
    SessionListener* listener_ = nullptr;
};

namespace {

// Stores just the id and flow and looks the rest up on each call, so a handle obtained earlier
// notices a later removal or state change.
class FakeEndpoint : public Endpoint {
public:
    FakeEndpoint(FakeEndpointSystem& sys, std::string id, Flow flow) : sys_(sys), id_(std::move(id)), flow_(flow) {}

    std::string id() const override { return id_; }
    Flow flow() const override { return flow_; }

    HResult open_properties() override
    {
        if (HResult hr = sys_.fault_of(id_, FakeCall::kOpenProperties); failed(hr)) return hr;
        std::lock_guard lock(sys_.stored.lock());
        return sys_.stored.endpoint(id_).open_store_result;
    }

    HResult friendly_name(std::string& name) override
    {
        if (HResult hr = sys_.fault_of(id_, FakeCall::kName); failed(hr)) return hr;
        std::lock_guard lock(sys_.stored.lock());
        const FakeEndpointState& s = sys_.stored.endpoint(id_);
        if (failed(s.name_result)) return s.name_result;
        // A missing name is reported as kFalse with the caller's string left untouched, so callers
        // must not treat it like kOk.
        if (!s.has_name) return kFalse;
        name = s.name;
        return kOk;
    }

    HResult state(uint32_t& state) override
    {
        if (HResult hr = sys_.fault_of(id_, FakeCall::kState); failed(hr)) return hr;
        std::lock_guard lock(sys_.lock());
        const FakeEndpointSystem::Info* i = sys_.info(id_);
        if (i == nullptr) return kNotFound;
        // Removal overrides the stored device state, which stays in the entry.
        state = i->removed ? kStateNotPresent : i->state;
        return kOk;
    }

    HResult activate(std::unique_ptr<AudioStream>& stream) override
    {
        if (HResult hr = sys_.fault_of(id_, FakeCall::kActivate); failed(hr)) return hr;
        {
            std::lock_guard lock(sys_.lock());
            const FakeEndpointSystem::Info* i = sys_.info(id_);
            if (i == nullptr || i->removed || i->state != kStateActive) return kDeviceInvalidated;
        }
        // Made after the system lock is released, because the stream's constructor calls attach(),
        // which takes that lock.
        stream = std::make_unique<FakeStream>(sys_, id_, flow_);
        return kOk;
    }

private:
    FakeEndpointSystem& sys_;
    std::string id_;
    Flow flow_;
};

}  // namespace

FakeEndpointSystem::FakeEndpointSystem() = default;
FakeEndpointSystem::~FakeEndpointSystem() = default;

// Copies the listener set under the system lock, then calls out with just the delivery lock, so a
// callback can use methods that take the system lock. A listener registered during a delivery is
// first called in the next one.
void FakeEndpointSystem::each_listener(const auto& call)
{
    std::lock_guard delivery(delivery_);
    std::vector<EndpointListener*> all;
    {
        std::lock_guard lock(lock_);
        all.assign(listeners_.begin(), listeners_.end());
    }
    for (EndpointListener* l : all) call(*l);
}

void FakeEndpointSystem::add_endpoint(Flow flow, FakeEndpointState state, uint32_t device_state, bool make_default_too)
{
    // Copied first, because state is moved from further down while the id is still needed for the
    // notifications.
    const std::string id = state.id;
    {
        std::lock_guard lock(lock_);
        // Reuses the entry of a known id: a removed endpoint comes back, and results planted with
        // fault() remain in force.
        Info& i = infos_[id];
        i.flow = flow;
        i.state = device_state;
        i.removed = false;
    }
    {
        std::string previous;
        {
            std::lock_guard lock(stored.lock());
            // Remembered so that the default can be put back after the add when the new endpoint
            // is not meant to become it.
            previous = stored.default_of_id(flow);
        }
        stored.add_endpoint(flow, std::move(state));
        if (!make_default_too) stored.make_default(flow, previous);
    }
    // Sent after both stores are updated, so a listener can look the endpoint up from the
    // callback. The default change follows as a separate event.
    each_listener([&](EndpointListener& l) { l.on_added(id); });
    if (make_default_too) make_default(flow, id);
}

void FakeEndpointSystem::set_state(const std::string& id, uint32_t device_state)
{
    {
        std::lock_guard lock(lock_);
        infos_[id].state = device_state;
    }
    each_listener([&](EndpointListener& l) { l.on_state_changed(id, device_state); });
}

void FakeEndpointSystem::remove_endpoint(const std::string& id)
{
    {
        std::lock_guard lock(lock_);
        // The entry is marked, not erased, so existing handles can still report kStateNotPresent.
        // The stored default is left alone; default_endpoint() turns it down through this flag.
        infos_[id].removed = true;
    }
    each_listener([&](EndpointListener& l) { l.on_removed(id); });
    // Endpoint listeners hear of the removal before the streams are invalidated and their session
    // listeners are told.
    session_disconnect(id, kDisconnectDeviceRemoval);
}

void FakeEndpointSystem::make_default(Flow flow, const std::string& id)
{
    stored.make_default(flow, id);
    // There is one stored default per flow, so a change is announced three times, once for each
    // role, with the same id.
    for (Role role : {Role::kConsole, Role::kMultimedia, Role::kCommunications})
        each_listener([&](EndpointListener& l) { l.on_default_changed(flow, role, id); });
}

void FakeEndpointSystem::fault(const std::string& id, FakeCall call, HResult hr)
{
    std::lock_guard lock(lock_);
    // Stays in force for later calls until overwritten; planting kOk lifts it. An unknown id gets
    // an entry here, so a result can be planted before add_endpoint().
    infos_[id].faults[call] = hr;
}

void FakeEndpointSystem::touch(const std::string& id)
{
    each_listener([&](EndpointListener& l) { l.on_property_changed(id); });
}

HResult FakeEndpointSystem::fault_of(const std::string& id, FakeCall call)
{
    std::lock_guard lock(lock_);
    auto i = infos_.find(id);
    if (i == infos_.end()) return kOk;
    auto f = i->second.faults.find(call);
    return f == i->second.faults.end() ? kOk : f->second;
}

// The caller must hold the system lock for as long as it uses the pointer.
FakeEndpointSystem::Info* FakeEndpointSystem::info(const std::string& id)
{
    auto i = infos_.find(id);
    return i == infos_.end() ? nullptr : &i->second;
}

void FakeEndpointSystem::attach(FakeStream* stream)
{
    std::lock_guard lock(lock_);
    streams_.push_back(stream);
}

void FakeEndpointSystem::detach(FakeStream* stream)
{
    // session_state() and session_disconnect() use raw stream pointers after dropping the system
    // lock. Waiting for the delivery lock keeps a stream from being destroyed under them.
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(lock_);
    // Lets stream_format() answer after the stream is gone. A stream that was not initialized
    // leaves an earlier entry as it is.
    if (stream->initialized()) formats_[stream->id()] = stream->format();
    std::erase(streams_, stream);
}

// Needs the system lock. The pointers stay good while that lock or the delivery lock is held,
// since detach() needs both.
std::vector<FakeStream*> FakeEndpointSystem::streams_of(const std::string& id)
{
    std::vector<FakeStream*> out;
    for (FakeStream* s : streams_)
        if (s->id() == id) out.push_back(s);
    return out;
}

std::vector<uint8_t> FakeEndpointSystem::engine_render(const std::string& id, uint32_t frames)
{
    std::lock_guard lock(lock_);
    std::vector<uint8_t> out;
    for (FakeStream* s : streams_of(id)) {
        std::vector<uint8_t> played = s->play(frames);
        // Output is appended stream by stream in the order of attachment, not mixed: 4 bytes from
        // one and 6 from the next give 10.
        out.insert(out.end(), played.begin(), played.end());
    }
    return out;
}

void FakeEndpointSystem::engine_capture(const std::string& id, std::vector<uint8_t> bytes, uint32_t flags)
{
    std::lock_guard lock(lock_);
    // Each started capture stream queues its own copy, so one reader does not take data from
    // another.
    for (FakeStream* s : streams_of(id)) s->record(bytes, flags);
}

void FakeEndpointSystem::session_state(const std::string& id, uint32_t state)
{
    std::lock_guard delivery(delivery_);
    std::vector<FakeStream*> streams;
    {
        std::lock_guard lock(lock_);
        streams = streams_of(id);
    }
    for (FakeStream* s : streams)
        if (SessionListener* l = s->listener()) l->on_session_state_changed(state);
}

void FakeEndpointSystem::session_disconnect(const std::string& id, uint32_t reason)
{
    std::lock_guard delivery(delivery_);
    std::vector<FakeStream*> streams;
    {
        std::lock_guard lock(lock_);
        streams = streams_of(id);
        // All streams are invalidated before the first listener is called, so a listener that
        // touches any of them already gets kDeviceInvalidated.
        for (FakeStream* s : streams) s->invalidate();
    }
    for (FakeStream* s : streams)
        if (SessionListener* l = s->listener()) l->on_session_disconnected(reason);
}

size_t FakeEndpointSystem::listener_count()
{
    std::lock_guard lock(lock_);
    return listeners_.size();
}

size_t FakeEndpointSystem::stream_count(const std::string& id)
{
    std::lock_guard lock(lock_);
    return streams_of(id).size();
}

std::optional<WaveFormat> FakeEndpointSystem::stream_format(const std::string& id)
{
    std::lock_guard lock(lock_);
    // A live initialized stream wins over the remembered format, and among several the one
    // attached first.
    for (FakeStream* s : streams_of(id))
        if (s->initialized()) return s->format();
    if (auto f = formats_.find(id); f != formats_.end()) return f->second;
    return std::nullopt;
}

bool FakeEndpointSystem::stream_started(const std::string& id)
{
    std::lock_guard lock(lock_);
    for (FakeStream* s : streams_of(id))
        if (s->started()) return true;
    return false;
}

// The role is ignored. Planted per-call results are not consulted here; stored.default_result
// plays that part. A default that is removed or not active counts as not found.
HResult FakeEndpointSystem::default_endpoint(Flow flow, Role, std::unique_ptr<Endpoint>& endpoint)
{
    std::string id;
    {
        std::lock_guard lock(stored.lock());
        if (failed(stored.default_result)) return stored.default_result;
        id = stored.default_of_id(flow);
    }
    if (id.empty()) return kNotFound;
    std::lock_guard lock(lock_);
    const Info* i = info(id);
    if (i == nullptr || i->removed || i->state != kStateActive) return kNotFound;
    endpoint = std::make_unique<FakeEndpoint>(*this, id, i->flow);
    return kOk;
}

HResult FakeEndpointSystem::endpoint(std::string_view id, std::unique_ptr<Endpoint>& endpoint)
{
    const std::string key(id);
    if (HResult hr = fault_of(key, FakeCall::kGetDevice); failed(hr)) return hr;
    std::lock_guard lock(lock_);
    const Info* i = info(key);
    // Unlike default_endpoint(), this hands out endpoints that are present but not active;
    // activate() is what refuses those.
    if (i == nullptr || i->removed) return kNotFound;
    endpoint = std::make_unique<FakeEndpoint>(*this, key, i->flow);
    return kOk;
}

HResult FakeEndpointSystem::register_listener(EndpointListener* listener)
{
    if (listener == nullptr) return kPointer;
    if (failed(register_result)) return register_result;
    std::lock_guard lock(lock_);
    listeners_.insert(listener);
    return kOk;
}

HResult FakeEndpointSystem::unregister_listener(EndpointListener* listener)
{
    // Waits for a delivery running on another thread, whose copied list may still hold this
    // listener, so that thread makes no further call to it after the return.
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(lock_);
    return listeners_.erase(listener) != 0 ? kOk : kInvalidArg;
}

}  // namespace platform::audio
