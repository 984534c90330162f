// The sound system's audio endpoints as the re-route path uses them: the default endpoint of a
// direction and role, its name and state, a shared-mode stream on it (format, buffer, start and
// stop, the buffers of either side, the samples-ready event), and notifications of endpoint and
// stream-session changes. Results are the HRESULT-style codes of stored_format.h: negative on
// failure, and the audio-client codes below so that callers' tables map one to one.
//
// The machine's own system is PulseAudio (endpoints_pulse.cpp); tests install the scriptable fake
// of fake_endpoints.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio/stored_format.h"
#include "platform/audio/wave_format.h"
#include "platform/sync/event.h"

namespace platform::audio {

// Result codes of the stream half.
inline constexpr HResult kBufferEmpty = 0x08890001;  // success: no capture packet waiting
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kNotInitialized = static_cast<HResult>(0x88890001);
inline constexpr HResult kAlreadyInitialized = static_cast<HResult>(0x88890002);
inline constexpr HResult kWrongEndpointType = static_cast<HResult>(0x88890003);
inline constexpr HResult kDeviceInvalidated = static_cast<HResult>(0x88890004);
inline constexpr HResult kNotStopped = static_cast<HResult>(0x88890005);
inline constexpr HResult kBufferTooLarge = static_cast<HResult>(0x88890006);
inline constexpr HResult kOutOfOrder = static_cast<HResult>(0x88890007);
inline constexpr HResult kInvalidSize = static_cast<HResult>(0x88890009);
inline constexpr HResult kBufferOperationPending = static_cast<HResult>(0x8889000B);
inline constexpr HResult kServiceNotRunning = static_cast<HResult>(0x88890010);
inline constexpr HResult kEventHandleNotSet = static_cast<HResult>(0x88890014);
inline constexpr HResult kBufferSizeError = static_cast<HResult>(0x88890016);
inline constexpr HResult kBufferError = static_cast<HResult>(0x88890018);
inline constexpr HResult kSizeNotAligned = static_cast<HResult>(0x88890019);

enum class Role : uint32_t { kConsole = 0, kMultimedia = 1, kCommunications = 2 };

// Endpoint states (one bit each).
inline constexpr uint32_t kStateActive = 0x1;
inline constexpr uint32_t kStateDisabled = 0x2;
inline constexpr uint32_t kStateNotPresent = 0x4;
inline constexpr uint32_t kStateUnplugged = 0x8;

// Stream-session states.
inline constexpr uint32_t kSessionInactive = 0;
inline constexpr uint32_t kSessionActive = 1;

// Why a stream's session ended.
inline constexpr uint32_t kDisconnectDeviceRemoval = 0;
inline constexpr uint32_t kDisconnectServerShutdown = 1;
inline constexpr uint32_t kDisconnectFormatChanged = 2;
inline constexpr uint32_t kDisconnectSessionLogoff = 3;
inline constexpr uint32_t kDisconnectSessionDisconnected = 4;
inline constexpr uint32_t kDisconnectExclusiveModeOverride = 5;

// Flags of a capture packet.
inline constexpr uint32_t kCaptureDiscontinuity = 0x1;
inline constexpr uint32_t kCaptureSilent = 0x2;
inline constexpr uint32_t kCaptureTimestampError = 0x4;

// Told of a stream's session; called on the system's own threads.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void on_session_state_changed(uint32_t state) = 0;
    virtual void on_session_disconnected(uint32_t reason) = 0;
};

// Told of endpoint changes; called on the system's own threads, possibly several at once.
class EndpointListener {
public:
    virtual ~EndpointListener() = default;
    virtual void on_state_changed(std::string_view id, uint32_t state) = 0;
    virtual void on_added(std::string_view id) = 0;
    virtual void on_removed(std::string_view id) = 0;
    // id is empty when the direction has no default endpoint left.
    virtual void on_default_changed(Flow flow, Role role, std::string_view id) = 0;
    virtual void on_property_changed(std::string_view id) = 0;
};

// A shared-mode stream of one endpoint, in frames of the format it was initialised with.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // The format the engine mixes in.
    virtual HResult mix_format(WaveFormat& format) = 0;
    // Shared mode, event-driven (set_event before start), buffer of at least buffer_100ns.
    virtual HResult initialize(const WaveFormat& format, int64_t buffer_100ns) = 0;
    virtual HResult buffer_size(uint32_t& frames) = 0;
    virtual HResult device_period(int64_t& default_100ns, int64_t& minimum_100ns) = 0;
    // The event set whenever the engine wants (render) or has (capture) a period of samples.
    virtual HResult set_event(const Event& samples_ready) = 0;
    virtual HResult start() = 0;
    virtual HResult stop() = 0;
    // Frames queued and not yet played (render) or captured and not yet read (capture).
    virtual HResult padding(uint32_t& frames) = 0;

    // Render: room for frames frames, then hand them over (silent: play silence instead).
    virtual HResult get_buffer(uint32_t frames, std::span<uint8_t>& data) = 0;
    virtual HResult release_buffer(uint32_t frames, bool silent) = 0;

    // Capture: the next packet and its flags (kBufferEmpty with no data when none waits), then
    // give it back whole.
    virtual HResult get_capture_buffer(std::span<const uint8_t>& data, uint32_t& frames, uint32_t& flags) = 0;
    virtual HResult release_capture_buffer(uint32_t frames) = 0;

    // Whether the stream's audio session can be reached (for its notifications); a backend
    // whose streams always have one keeps this default.
    virtual HResult session_control() { return kOk; }
    // At most one session listener per stream; removed before the listener goes.
    virtual HResult register_session_listener(SessionListener* listener) = 0;
    virtual HResult unregister_session_listener(SessionListener* listener) = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual std::string id() const = 0;
    virtual Flow flow() const = 0;
    // Opens its properties (name, state) for reading.
    virtual HResult open_properties() = 0;
    // kOk with the name; kFalse when it has none.
    virtual HResult friendly_name(std::string& name) = 0;
    virtual HResult state(uint32_t& state) = 0;
    // A stream on it, not yet initialised.
    virtual HResult activate(std::unique_ptr<AudioStream>& stream) = 0;
};

class EndpointSystem {
public:
    virtual ~EndpointSystem() = default;
    // kNotFound when the direction has none.
    virtual HResult default_endpoint(Flow flow, Role role, std::unique_ptr<Endpoint>& endpoint) = 0;
    // The endpoint of an id; kNotFound for an unknown one.
    virtual HResult endpoint(std::string_view id, std::unique_ptr<Endpoint>& endpoint) = 0;
    // Once unregister returns, the listener is not called any more.
    virtual HResult register_listener(EndpointListener* listener) = 0;
    virtual HResult unregister_listener(EndpointListener* listener) = 0;
};

// The system the calls work on: the one installed (tests), else the machine's own. A negative
// result when the machine has none to give.
HResult open_endpoint_system(EndpointSystem*& system);

// Installs a system (nullptr goes back to the machine's own); returns the previous one.
// The caller keeps ownership and keeps it alive while installed.
EndpointSystem* install_endpoint_system(EndpointSystem* system);

// The machine's own system; a negative result with the reason when there is none.
HResult machine_endpoint_system(EndpointSystem*& system, std::string& reason);

}  // namespace platform::audio
