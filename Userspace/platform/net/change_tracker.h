// Turns the kernel's link and address notifications into network notifications (network.h).
//
// Keeps what it last knew of each interface (name, up and running, addresses) and reports only
// changes of that: a repeated or unrelated notification yields nothing. Not thread-safe; the
// watch's thread owns it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/net/network.h"
#include "platform/net/rtnetlink.h"

namespace platform::net {

class ChangeTracker {
public:
    // Brings the known state to the adapter list, reporting the differences as notifications
    // (pass a null out to take the list silently, as at the watch's start).
    void resync(const std::vector<Adapter>& now, std::vector<NetworkEvent>* out);
    void apply(const RouteMessage& message, std::vector<NetworkEvent>& out);

private:
    // Family byte first, then the address bytes (IPv4 in the first 4, the rest zero).
    using AddressKey = std::array<uint8_t, 17>;
    struct Link {
        std::string name;
        bool up = false;
        bool running = false;
        std::set<AddressKey> addresses;
    };

    static Adapter as_adapter(uint32_t index, const Link& link);
    static uint32_t connectivity(const Link& link);
    void add_link(uint32_t index, Link link, std::vector<NetworkEvent>* out);
    void report_link(Link& link, const std::string& name, bool up, bool running, std::vector<NetworkEvent>* out);
    void remove_link(uint32_t index, std::vector<NetworkEvent>* out);

    std::map<uint32_t, Link> links_;
};

}  // namespace platform::net
