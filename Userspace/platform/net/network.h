// The PC's network adapters and the notifications of their changes.
//
// An adapter is one network interface. Its id is the interface name ("eth0"): the link records
// the id of the adapter that carries it and looks it up again after a change.
//
// Every adapter stands for one network of its own. A network's id text is the adapter's name in
// braces ("{eth0}"). Notifications come as four kinds: a network appeared, went away, changed its
// connectivity (bits below), or changed a property (bits below):
//   - an interface first seen                       -> added, then its connectivity when running
//   - an interface starts or stops running          -> connectivity (0 when it stopped)
//   - an interface removed                          -> connectivity 0 when it ran, then deleted
//   - an IPv4 or IPv6 address added or removed      -> property change kPropConnection
// An adapter is "connected" when it is up, running and holds an IPv4 address.
//
// One backend is in force for the process: the system's (getifaddrs and an rtnetlink listener)
// unless another is installed (tests install net/fake_network.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct Adapter {
    uint32_t index = 0;
    std::string name;           // the adapter id
    bool up = false;            // administratively up
    bool running = false;       // operational: carrier present and ready
    std::vector<uint32_t> ipv4; // network byte order, in the system's order (the primary first)
    std::vector<std::array<uint8_t, 16>> ipv6;
};

// Up, running and with an IPv4 address.
bool is_connected(const Adapter& adapter);

// Connectivity bits of a network.
enum : uint32_t {
    kConnDisconnected = 0,
    kConnIpv4NoTraffic = 0x1,
    kConnIpv6NoTraffic = 0x2,
    kConnIpv4Subnet = 0x10,
    kConnIpv4Local = 0x20,
    kConnIpv4Internet = 0x40,
    kConnIpv6Subnet = 0x100,
    kConnIpv6Local = 0x200,
    kConnIpv6Internet = 0x400,
};

// Property-change bits of a network.
enum : uint32_t {
    kPropConnection = 1,
    kPropDescription = 2,
    kPropName = 4,
    kPropIcon = 8,
    kPropCategoryValue = 16,
};

// The connectivity an adapter reports: 0 unless it is up and running; then the local bits of
// the families it has addresses in, or "no traffic" without any address.
uint32_t connectivity_of(const Adapter& adapter);

// The id text of the network an adapter stands for.
std::string network_id_of(std::string_view adapter_name);

struct NetworkEvent {
    enum class Kind { added, deleted, connectivity, property };
    Kind kind = Kind::property;
    std::string network;  // id text, "{name}"
    uint32_t value = 0;   // connectivity bits or property-change bits; 0 for added and deleted
    friend bool operator==(const NetworkEvent&, const NetworkEvent&) = default;
};

// Called on the watch's own thread, one event at a time.
using NetworkEventHandler = std::function<void(const NetworkEvent&)>;

// The adapters right now. False with last_error() set when the system cannot tell.
bool list_adapters(std::vector<Adapter>& out);

// Starts delivering change notifications to handler (one watch per process; a second start
// fails with kErrAlreadyExists). False with last_error() set when the watch cannot start.
bool start_network_watch(NetworkEventHandler handler);
// Stops the watch and waits (bounded) for its thread; no event is delivered after it returns.
// Harmless without a watch.
void stop_network_watch();

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool list_adapters(std::vector<Adapter>& out) = 0;
    virtual bool start_watch(NetworkEventHandler handler) = 0;
    virtual void stop_watch() = 0;
};

// The backend in force.
Backend& backend();

// Installs a backend for the installer's lifetime and restores the previous one afterwards.
class BackendInstaller {
public:
    explicit BackendInstaller(Backend& b);
    ~BackendInstaller();
    BackendInstaller(const BackendInstaller&) = delete;
    BackendInstaller& operator=(const BackendInstaller&) = delete;

private:
    Backend* previous_;
};

}  // namespace platform::net
