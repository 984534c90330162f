// Reading the kernel's routing-socket notifications of links and addresses (bounded parsing).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::net {

// One link or address notification, reduced to what the change tracker needs.
struct RouteMessage {
    enum class Kind { link, address };
    Kind kind = Kind::link;
    bool removed = false;  // RTM_DELLINK / RTM_DELADDR
    uint32_t index = 0;    // interface index
    // link only
    std::string name;      // IFLA_IFNAME, at most 15 characters; empty when absent
    uint32_t flags = 0;    // ifi_flags (IFF_*)
    // address only
    uint8_t family = 0;    // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{};  // IFA_LOCAL, else IFA_ADDRESS; IPv4 in the first 4 bytes
};

// Appends the link and address messages found in one receive's bytes; other message types are
// skipped. Returns false when the bytes end in a malformed message (everything before it is kept).
bool parse_route_messages(std::span<const uint8_t> bytes, std::vector<RouteMessage>& out);

}  // namespace platform::net
