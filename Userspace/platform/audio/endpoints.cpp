#include "platform/audio/endpoints.h"

#include <atomic>
#include <mutex>

#include "platform/log/log.h"

namespace platform::audio {

namespace {

std::atomic<EndpointSystem*> g_installed{nullptr};
std::once_flag g_reason_logged;

}  // namespace

EndpointSystem* install_endpoint_system(EndpointSystem* system) { return g_installed.exchange(system); }

HResult open_endpoint_system(EndpointSystem*& system)
{
    system = g_installed.load();
    if (system != nullptr) return kOk;
    std::string reason;
    const HResult hr = machine_endpoint_system(system, reason);
    if (failed(hr)) {
        system = nullptr;
        std::call_once(g_reason_logged, [&] { DUVO_LOG(DUVO_DBG_WRN, "%s", reason.c_str()); });
    }
    return hr;
}

}  // namespace platform::audio
