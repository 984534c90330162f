/*
 * Holds one process-wide pointer to an installed system, swapped and read atomically, and falls
 * back to the machine's own system when that pointer is null.
 */
#include "platform/audio/stored_format.h"

#include <atomic>
#include <mutex>

#include "platform/log/log.h"

namespace platform::audio {

namespace {

std::atomic<StoredFormatSystem*> g_installed{nullptr};
std::once_flag g_reason_logged;

}  // namespace

StoredFormatSystem* install_stored_format_system(StoredFormatSystem* system) { return g_installed.exchange(system); }

StoredFormatSystem* installed_stored_format_system() { return g_installed.load(); }

HResult open_stored_format_system(StoredFormatSystem*& system)
{
    system = g_installed.load();
    if (system != nullptr) return kOk;
    std::string reason;
    const HResult hr = machine_stored_format_system(system, reason);
    if (failed(hr)) {
        // The reason is logged on the first failure only; later ones just return the code.
        std::call_once(g_reason_logged, [&] { DUVO_LOG(DUVO_DBG_WRN, "%s", reason.c_str()); });
    }
    return hr;
}

}  // namespace platform::audio
