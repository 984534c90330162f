// The re-route threads' listener for endpoint and stream-session changes: keeps
// g_phone_endpoint_present up to date, wakes its thread through the flow's pick-device event when
// the stream's session is lost, and logs every change. Its methods run on the sound system's
// notification threads, never on the re-route thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/audio/endpoints.h"
#include "platform/sync/event.h"

inline constexpr const char* CP_PICK_DEVICE_EVENT_NAME = "Local\\KALVEX_VUSB_CP_PICK_DEVICE";
inline constexpr const char* PB_PICK_DEVICE_EVENT_NAME = "Local\\KALVEX_VUSB_PB_PICK_DEVICE";

// Marks the phone's own endpoint in a friendly name (case-sensitive substring).
inline constexpr const char* kPhoneEndpointNameForNotifications = "Kalvex MRQ Phone";

// How long a session loss holds the stream gate open for an idle re-route thread.
inline constexpr uint32_t kDisconnectGateOpenMs = 500;

// The re-route thread owns the object for its whole life; it registers it with the endpoint system
// and with its stream, and unregisters it from both before it ends it.
class AudioDeviceNotificationClient : public platform::audio::EndpointListener,
                                      public platform::audio::SessionListener {
public:
    // flow 0: render (speaker), 1: capture (microphone), anything else: no events.
    // Ends the process when the flow's events cannot be made.
    explicit AudioDeviceNotificationClient(uint32_t flow);
    ~AudioDeviceNotificationClient() override;
    AudioDeviceNotificationClient(const AudioDeviceNotificationClient&) = delete;
    AudioDeviceNotificationClient& operator=(const AudioDeviceNotificationClient&) = delete;

    uint32_t flow() const { return flow_; }

    // 0 when the endpoint's friendly name holds the phone's text, -1 when not (or it has no name),
    // else the negative result of the step that failed to read the name.
    int32_t CheckEndpointName(std::string_view id);

    // Endpoint notifications; each returns S_OK.
    int32_t OnDeviceStateChanged(std::string_view id, uint32_t new_state);
    int32_t OnDeviceAdded(std::string_view id);
    int32_t OnDeviceRemoved(std::string_view id);
    int32_t OnDefaultDeviceChanged(uint32_t data_flow, uint32_t role, std::string_view id);
    int32_t OnPropertyValueChanged(std::string_view id);

    // Session notifications; each returns S_OK.
    int32_t OnStateChanged(uint32_t state);
    int32_t OnSessionDisconnected(uint32_t reason);

    // The sound system's calls.
    void on_state_changed(std::string_view id, uint32_t state) override { OnDeviceStateChanged(id, state); }
    void on_added(std::string_view id) override { OnDeviceAdded(id); }
    void on_removed(std::string_view id) override { OnDeviceRemoved(id); }
    void on_default_changed(platform::audio::Flow data_flow, platform::audio::Role role, std::string_view id) override
    {
        OnDefaultDeviceChanged(static_cast<uint32_t>(data_flow), static_cast<uint32_t>(role), id);
    }
    void on_property_changed(std::string_view id) override { OnPropertyValueChanged(id); }
    void on_session_state_changed(uint32_t state) override { OnStateChanged(state); }
    void on_session_disconnected(uint32_t reason) override { OnSessionDisconnected(reason); }

private:
    const char* flow_name() const { return flow_ == 1 ? "CAPTURE" : "RENDER"; }

    std::mutex enumerator_lock_;
    platform::audio::EndpointSystem* enumerator_ = nullptr;
    uint32_t flow_;
    platform::Event cp_pick_device_;
    platform::Event pb_pick_device_;
    platform::Event pb_start_stop_;
    platform::Event cp_start_stop_;
};
