#include "media/endpoint_notifications.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "common/media_flags.h"
#include "common/phone_endpoint.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/routing.h"

using platform::audio::failed;
using platform::audio::HResult;

namespace {

constexpr int32_t kSOk = 0;

// Without its events the re-route thread could never learn of a lost device: end the program so
// the failure is noticed.
[[noreturn]] void end_process()
{
    log_flush();
    std::_Exit(EXIT_FAILURE);
}

platform::Event make_event(platform::EventReset reset, const char* name)
{
    return platform::create_event(reset, false, name);
}

const char* state_name(uint32_t state)
{
    switch (state) {
    case platform::audio::kStateActive: return "ACTIVE";
    case platform::audio::kStateDisabled: return "DISABLED";
    case platform::audio::kStateNotPresent: return "NOTPRESENT";
    case platform::audio::kStateUnplugged: return "UNPLUGGED";
    default: return "?????";
    }
}

const char* data_flow_name(uint32_t flow)
{
    switch (flow) {
    case 0: return "eRender";
    case 1: return "eCapture";
    default: return "?????";
    }
}

const char* role_name(uint32_t role)
{
    switch (role) {
    case 0: return "eConsole";
    case 1: return "eMultimedia";
    case 2: return "eCommunications";
    default: return "?????";
    }
}

const char* reason_name(uint32_t reason)
{
    switch (reason) {
    case platform::audio::kDisconnectDeviceRemoval: return "device removed";
    case platform::audio::kDisconnectServerShutdown: return "server shut down";
    case platform::audio::kDisconnectFormatChanged: return "format changed";
    case platform::audio::kDisconnectSessionLogoff: return "user logged off";
    case platform::audio::kDisconnectSessionDisconnected: return "session disconnected";
    case platform::audio::kDisconnectExclusiveModeOverride: return "exclusive-mode override";
    default: return "?????";
    }
}

}  // namespace

AudioDeviceNotificationClient::AudioDeviceNotificationClient(uint32_t flow) : flow_(flow)
{
    if (flow == 1) {
        cp_pick_device_ = make_event(platform::EventReset::kAuto, CP_PICK_DEVICE_EVENT_NAME);
        if (!cp_pick_device_) {
            DUVO_ERR("Unable to create KALVEX_VUSB_CP_PICK_DEVICE event: %d.", static_cast<int>(platform::last_error()));
            end_process();
        }
        cp_start_stop_ = make_event(platform::EventReset::kManual, CP_START_STOP_EVENT_NAME);
        if (!cp_start_stop_) {
            DUVO_ERR("Failed to create cp start stop event");
            end_process();
        }
    } else if (flow == 0) {
        pb_pick_device_ = make_event(platform::EventReset::kAuto, PB_PICK_DEVICE_EVENT_NAME);
        if (!pb_pick_device_) {
            DUVO_ERR("Unable to create KALVEX_VUSB_PB_PICK_DEVICE event: %d.", static_cast<int>(platform::last_error()));
            end_process();
        }
        pb_start_stop_ = make_event(platform::EventReset::kManual, PB_START_STOP_EVENT_NAME);
        if (!pb_start_stop_) {
            DUVO_ERR("Failed to create pb start stop event");
            end_process();
        }
    }
}

AudioDeviceNotificationClient::~AudioDeviceNotificationClient() = default;

int32_t AudioDeviceNotificationClient::CheckEndpointName(std::string_view id)
{
    platform::audio::EndpointSystem* system = nullptr;
    HResult hr = platform::audio::kOk;
    {
        std::lock_guard guard(enumerator_lock_);
        if (enumerator_ == nullptr) hr = platform::audio::open_endpoint_system(enumerator_);
        system = enumerator_;
    }
    std::string name;
    if (!failed(hr) && system == nullptr) hr = platform::audio::kFail;
    std::unique_ptr<platform::audio::Endpoint> endpoint;
    if (!failed(hr)) hr = system->endpoint(id, endpoint);
    if (!failed(hr) && !endpoint) hr = platform::audio::kFail;
    if (!failed(hr)) hr = endpoint->open_properties();
    if (!failed(hr)) hr = endpoint->friendly_name(name);
    const bool named = hr == platform::audio::kOk;
    DUVO_LOG(DUVO_DBG_INFO, "Device name: \"%s\"", named ? name.c_str() : "null device");
    if (failed(hr)) return hr;
    return named && name.find(kPhoneEndpointNameForNotifications) != std::string::npos ? 0 : -1;
}

int32_t AudioDeviceNotificationClient::OnDeviceStateChanged(std::string_view id, uint32_t new_state)
{
    const bool phone = CheckEndpointName(id) == 0;
    if (phone) {
        if (new_state == platform::audio::kStateActive)
            g_phone_endpoint_present = 1;
        else if (new_state == platform::audio::kStateNotPresent || new_state == platform::audio::kStateUnplugged)
            g_phone_endpoint_present = 0;
    }
    DUVO_LOG(DUVO_DBG_INFO, "  -->New device state is DEVICE_STATE_%s (0x%8.8x)", state_name(new_state), new_state);
    return kSOk;
}

int32_t AudioDeviceNotificationClient::OnDeviceAdded(std::string_view id)
{
    CheckEndpointName(id);
    DUVO_LOG(DUVO_DBG_INFO, "  -->Added device");
    return kSOk;
}

int32_t AudioDeviceNotificationClient::OnDeviceRemoved(std::string_view id)
{
    CheckEndpointName(id);
    DUVO_LOG(DUVO_DBG_INFO, "  -->Removed device");
    return kSOk;
}

int32_t AudioDeviceNotificationClient::OnDefaultDeviceChanged(uint32_t data_flow, uint32_t role, std::string_view id)
{
    CheckEndpointName(id);
    DUVO_LOG(DUVO_DBG_INFO, "%s: -->New default device: flow = %s, role = %s", flow_name(), data_flow_name(data_flow),
             role_name(role));
    return kSOk;
}

int32_t AudioDeviceNotificationClient::OnPropertyValueChanged(std::string_view) { return kSOk; }

int32_t AudioDeviceNotificationClient::OnStateChanged(uint32_t state)
{
    const char* text = state == platform::audio::kSessionInactive ? "inactive"
                       : state == platform::audio::kSessionActive ? "active"
                                                                  : "?????";
    DUVO_LOG(DUVO_DBG_INFO, "%s: New session state = %s", flow_name(), text);
    return kSOk;
}

int32_t AudioDeviceNotificationClient::OnSessionDisconnected(uint32_t reason)
{
    DUVO_LOG(DUVO_DBG_INFO, "%s: Audio session disconnected (reason: %s)", flow_name(), reason_name(reason));
    // An idle re-route thread waits behind its closed stream gate: open the gate long enough for
    // it to pass once and find its pick-device event, unless the host opened it meanwhile.
    if (flow_ == 1) {
        DUVO_LOG(DUVO_DBG_WRN, "Setting cp event from property handler");
        if (g_media_flags.mic_active.load() == 0) cp_start_stop_.set();
        cp_pick_device_.set();
        platform::sleep_ms(kDisconnectGateOpenMs);
        if (g_media_flags.mic_active.load() == 0) cp_start_stop_.reset();
    } else if (flow_ == 0) {
        if (g_media_flags.spk_active.load() == 0) pb_start_stop_.set();
        pb_pick_device_.set();
        platform::sleep_ms(kDisconnectGateOpenMs);
        if (g_media_flags.spk_active.load() == 0) pb_start_stop_.reset();
    }
    return kSOk;
}
