// A scriptable endpoint system for tests. Names, mix formats, stored formats, accepted rates and
// the console defaults live in the embedded stored-format fake (install it as well, and the
// service's rewrite changes what the endpoints here report). On top: each endpoint's direction
// and state, a scripted failure for every call, notifications sent on the test's thread, and an
// engine clock the test drives (each engine step plays or records frames and sets the stream's
// samples-ready event).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/endpoints.h"
#include "platform/audio/fake_stored_format.h"

namespace platform::audio {

enum class FakeCall : uint8_t {
    kGetDevice,
    kOpenProperties,
    kName,
    kState,
    kActivate,
    kMixFormat,
    kInitialize,
    kBufferSize,
    kDevicePeriod,
    kSetEvent,
    kStart,
    kStop,
    kPadding,
    kGetBuffer,
    kReleaseBuffer,
    kGetCaptureBuffer,
    kReleaseCaptureBuffer,
    kRegisterSession,
    kSessionControl,
};

class FakeStream;

class FakeEndpointSystem : public EndpointSystem {
public:
    // The engine's period: 10 ms default, 3 ms minimum.
    static constexpr int64_t kDefaultPeriod100ns = 100000;
    static constexpr int64_t kMinimumPeriod100ns = 30000;

    FakeEndpointSystem();
    ~FakeEndpointSystem() override;

    FakeStoredFormatSystem stored;
    HResult register_result = kOk;  // scripted failure of register_listener

    // Adds an endpoint (notifying listeners); it becomes the direction's default when asked to.
    void add_endpoint(Flow flow, FakeEndpointState state, uint32_t device_state = kStateActive, bool make_default = true);
    // Changes an endpoint's state and notifies.
    void set_state(const std::string& id, uint32_t device_state);
    // Takes an endpoint away: its streams lose their session (device removal) and fail from then on.
    void remove_endpoint(const std::string& id);
    // Makes an endpoint (empty: none) the default of a direction and notifies for every role.
    void make_default(Flow flow, const std::string& id);
    // A failing result for one call of one endpoint (kOk clears it).
    void fault(const std::string& id, FakeCall call, HResult hr);
    // Sends a property change of an endpoint.
    void touch(const std::string& id);

    // Engine steps on the streams of an endpoint. Render: plays up to frames queued frames and
    // returns their bytes. Capture: queues one packet. Both set the samples-ready event.
    std::vector<uint8_t> engine_render(const std::string& id, uint32_t frames);
    void engine_capture(const std::string& id, std::vector<uint8_t> bytes, uint32_t flags);
    // Session notifications to the streams of an endpoint.
    void session_state(const std::string& id, uint32_t state);
    // The streams of the endpoint fail from then on.
    void session_disconnect(const std::string& id, uint32_t reason);

    size_t listener_count();
    size_t stream_count(const std::string& id);
    // The format the last initialised stream of an endpoint runs at.
    std::optional<WaveFormat> stream_format(const std::string& id);
    bool stream_started(const std::string& id);

    HResult default_endpoint(Flow flow, Role role, std::unique_ptr<Endpoint>& endpoint) override;
    HResult endpoint(std::string_view id, std::unique_ptr<Endpoint>& endpoint) override;
    HResult register_listener(EndpointListener* listener) override;
    HResult unregister_listener(EndpointListener* listener) override;

    // Used by the fake's endpoints and streams.
    struct Info {
        Flow flow = Flow::kRender;
        uint32_t state = kStateActive;
        bool removed = false;
        std::map<FakeCall, HResult> faults;
    };
    HResult fault_of(const std::string& id, FakeCall call);
    std::mutex& lock() { return lock_; }
    Info* info(const std::string& id);  // with lock() held
    void attach(FakeStream* stream);
    void detach(FakeStream* stream);
    std::recursive_mutex& delivery() { return delivery_; }

private:
    std::vector<FakeStream*> streams_of(const std::string& id);  // with lock() held
    void each_listener(const auto& call);

    std::mutex lock_;
    std::recursive_mutex delivery_;  // held while a notification is delivered
    std::map<std::string, Info> infos_;
    std::set<EndpointListener*> listeners_;
    std::vector<FakeStream*> streams_;
    std::map<std::string, WaveFormat> formats_;
};

}  // namespace platform::audio
