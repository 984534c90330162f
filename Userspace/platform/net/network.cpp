#include "platform/net/network.h"

#include <atomic>

#include "platform/net/linux_network.h"

namespace platform::net {

namespace {
std::atomic<Backend*> g_backend{nullptr};
}

bool is_connected(const Adapter& adapter) { return adapter.up && adapter.running && !adapter.ipv4.empty(); }

uint32_t connectivity_of(const Adapter& adapter)
{
    if (!adapter.up || !adapter.running)
        return kConnDisconnected;
    uint32_t bits = 0;
    if (!adapter.ipv4.empty())
        bits |= kConnIpv4Local;
    if (!adapter.ipv6.empty())
        bits |= kConnIpv6Local;
    return bits != 0 ? bits : kConnIpv4NoTraffic;
}

std::string network_id_of(std::string_view adapter_name)
{
    std::string id;
    id.reserve(adapter_name.size() + 2);
    id += '{';
    id += adapter_name;
    id += '}';
    return id;
}

Backend& backend()
{
    Backend* b = g_backend.load();
    return b != nullptr ? *b : system_backend();
}

BackendInstaller::BackendInstaller(Backend& b) : previous_(g_backend.exchange(&b)) {}
BackendInstaller::~BackendInstaller() { g_backend.store(previous_); }

bool list_adapters(std::vector<Adapter>& out) { return backend().list_adapters(out); }
bool start_network_watch(NetworkEventHandler handler) { return backend().start_watch(std::move(handler)); }
void stop_network_watch() { backend().stop_watch(); }

}  // namespace platform::net
