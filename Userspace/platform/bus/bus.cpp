#include "platform/bus/bus.h"

#include <cstdlib>
#include <mutex>

#include "platform/bus/unix_bus.h"
#include "platform/last_error.h"

namespace platform::bus {

namespace {

// Where the bus is when KALVEX_BUS is unset: the bus service kalvex-vbusd.
constexpr const char* kDefaultBusSpec = "unix:/run/kalvex/vbus.sock";

std::mutex g_backend_lock;
std::shared_ptr<BusBackend> g_installed_backend;

}  // namespace

std::shared_ptr<BusBackend> backend_for_spec(std::string_view spec)
{
    constexpr std::string_view kUnix = "unix:";
    if (spec.starts_with(kUnix) && spec.size() > kUnix.size())
        return make_unix_bus_backend({std::string(spec.substr(kUnix.size()))});
    return nullptr;
}

std::shared_ptr<BusBackend> bus_backend()
{
    {
        std::lock_guard lock(g_backend_lock);
        if (g_installed_backend)
            return g_installed_backend;
    }
    const char* spec = std::getenv("KALVEX_BUS");
    std::shared_ptr<BusBackend> backend = backend_for_spec(spec != nullptr ? spec : kDefaultBusSpec);
    if (!backend)
        set_last_error(kErrFileNotFound);
    return backend;
}

void set_bus_backend(std::shared_ptr<BusBackend> backend)
{
    std::lock_guard lock(g_backend_lock);
    g_installed_backend = std::move(backend);
}

std::optional<std::vector<BusDeviceInfo>> list_bus_devices(std::string_view interface_class)
{
    const std::shared_ptr<BusBackend> backend = bus_backend();
    if (!backend)
        return std::nullopt;
    return backend->list_devices(interface_class);
}

std::unique_ptr<BusDevice> open_bus_device(std::string_view interface_path)
{
    const std::shared_ptr<BusBackend> backend = bus_backend();
    if (!backend)
        return nullptr;
    return backend->open(interface_path);
}

}  // namespace platform::bus
