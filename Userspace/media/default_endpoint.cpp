#include "media/default_endpoint.h"

#include <string>

#include "media/format_client.h"
#include "platform/log/log.h"
#include "usbdev/descriptors.h"
#include "usbdev/stream_state.h"

using platform::audio::failed;
using platform::audio::HResult;

namespace {

constexpr const char* kDots = "...............................................................";

// step: "1 Query" before the service request, "2 After set" after it.
void log_details(const char* step, bool capture, const platform::audio::WaveFormat& f)
{
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
    DUVO_LOG(DUVO_DBG_WRN, "%s: %s device details", step, capture ? "Capture" : "Render");
    print_wave_format(f, kMediaFormatLog);
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
}

bool usable_rate(uint32_t rate) { return rate == 48000 || rate == 16000; }

}  // namespace

int32_t PickDevice(std::unique_ptr<platform::audio::Endpoint>& endpoint_out,
                   std::unique_ptr<platform::audio::AudioStream>& client_out,
                   std::optional<platform::audio::WaveFormat>& format_out, bool capture, uint32_t& rate)
{
    endpoint_out.reset();
    client_out.reset();
    format_out.reset();
    rate = static_cast<uint32_t>(platform::audio::kUnsupportedFormat);

    platform::audio::EndpointSystem* system = nullptr;
    HResult hr = platform::audio::open_endpoint_system(system);
    if (failed(hr)) {
        DUVO_ERR("Unable to instantiate device enumerator: %x", static_cast<uint32_t>(hr));
        return hr;
    }

    std::unique_ptr<platform::audio::Endpoint> endpoint;
    hr = system->default_endpoint(capture ? platform::audio::Flow::kCapture : platform::audio::Flow::kRender,
                                  platform::audio::Role::kConsole, endpoint);
    if (failed(hr) || !endpoint) {
        if (!failed(hr)) hr = platform::audio::kFail;
        DUVO_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
        return hr;
    }

    hr = endpoint->open_properties();
    if (hr == platform::audio::kFalse) {
        // Reported success without a store: nothing to read the name from.
        DUVO_ERR("props is NULL");
        return platform::audio::kFail;
    }
    if (failed(hr)) {
        DUVO_ERR("Unable to retrieve property %d", static_cast<int>(hr));
        return hr;
    }

    std::string name;
    hr = endpoint->friendly_name(name);
    if (failed(hr)) {
        DUVO_ERR("Unable to format %d", static_cast<int>(hr));
        return hr;
    }
    const bool named = hr == platform::audio::kOk;
    DUVO_LOG(DUVO_DBG_WRN, "%s Device name: \"%s\"", capture ? "Def Capture " : "Def Render ",
             named ? name.c_str() : "null device");
    if (named && name.find(kPhoneDeviceName) != std::string::npos) return platform::audio::kFail;

    std::unique_ptr<platform::audio::AudioStream> client;
    hr = endpoint->activate(client);
    if (!failed(hr) && !client) hr = platform::audio::kFail;
    if (failed(hr)) {
        DUVO_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
        return hr;
    }
    platform::audio::WaveFormat mix;
    hr = client->mix_format(mix);
    if (failed(hr)) {
        DUVO_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
        return hr;
    }
    log_details("1 Query", capture, mix);

    if (!usable_rate(mix.samples_per_sec)) {
        DUVO_LOG(DUVO_DBG_WRN, "Post request to service");
        // The answer itself does not matter: the mix format read again says what the endpoint runs at.
        (void)post_request_to_service(capture ? 1 : 0, rate);
        hr = client->mix_format(mix);
        if (failed(hr)) {
            DUVO_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
            return hr;
        }
        log_details("2 After set", capture, mix);
    }

    const uint32_t found = mix.samples_per_sec;
    (capture ? g_device_streams.cp_rate : g_device_streams.pb_rate).store(found);
    if (!usable_rate(found)) return platform::audio::kUnsupportedFormat;

    rate = found;
    endpoint_out = std::move(endpoint);
    client_out = std::move(client);
    format_out = mix;
    return kPickDeviceChosen;
}
