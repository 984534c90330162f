#include "platform/net/rtnetlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::net {

namespace {

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Copies a fixed-layout header out of the bytes (no alignment assumptions about the buffer).
template <class T>
bool read_struct(std::span<const uint8_t> bytes, size_t at, T& out)
{
    if (at > bytes.size() || bytes.size() - at < sizeof(T))
        return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// Calls fn(type, payload) for each attribute in the bytes; stops at the first malformed one.
template <class Fn>
void for_each_attribute(std::span<const uint8_t> bytes, Fn fn)
{
    size_t at = 0;
    while (bytes.size() - at >= sizeof(rtattr)) {
        rtattr a{};
        std::memcpy(&a, bytes.data() + at, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > bytes.size() - at)
            return;
        fn(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), bytes.subspan(at + sizeof(rtattr), a.rta_len - sizeof(rtattr)));
        at += std::min(align4(a.rta_len), bytes.size() - at);
    }
}

std::span<const uint8_t> attributes_after(std::span<const uint8_t> body, size_t header)
{
    const size_t at = std::min(align4(header), body.size());
    return body.subspan(at);
}

void parse_link(std::span<const uint8_t> body, bool removed, std::vector<RouteMessage>& out)
{
    ifinfomsg info{};
    if (!read_struct(body, 0, info) || info.ifi_index <= 0)
        return;
    RouteMessage m;
    m.kind = RouteMessage::Kind::link;
    m.removed = removed;
    m.index = static_cast<uint32_t>(info.ifi_index);
    m.flags = info.ifi_flags;
    for_each_attribute(attributes_after(body, sizeof info),
                       [&](uint16_t type, std::span<const uint8_t> value) {
                           if (type != IFLA_IFNAME)
                               return;
                           const size_t len = std::min<size_t>(std::find(value.begin(), value.end(), 0) - value.begin(), 15);
                           m.name.assign(reinterpret_cast<const char*>(value.data()), len);
                       });
    out.push_back(std::move(m));
}

void parse_address(std::span<const uint8_t> body, bool removed, std::vector<RouteMessage>& out)
{
    ifaddrmsg info{};
    if (!read_struct(body, 0, info) || info.ifa_index == 0)
        return;
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6)
        return;
    const size_t want = info.ifa_family == AF_INET ? 4 : 16;
    RouteMessage m;
    m.kind = RouteMessage::Kind::address;
    m.removed = removed;
    m.index = info.ifa_index;
    m.family = info.ifa_family;
    bool have_local = false;
    bool have_any = false;
    for_each_attribute(attributes_after(body, sizeof info),
                       [&](uint16_t type, std::span<const uint8_t> value) {
                           if ((type != IFA_LOCAL && type != IFA_ADDRESS) || value.size() != want)
                               return;
                           // The local address names a point-to-point address; IFA_ADDRESS is then the peer's.
                           if (type == IFA_ADDRESS && have_local)
                               return;
                           m.address = {};
                           std::copy(value.begin(), value.end(), m.address.begin());
                           have_local = have_local || type == IFA_LOCAL;
                           have_any = true;
                       });
    if (have_any)
        out.push_back(m);
}

}  // namespace

bool parse_route_messages(std::span<const uint8_t> bytes, std::vector<RouteMessage>& out)
{
    size_t at = 0;
    while (at < bytes.size()) {
        nlmsghdr h{};
        if (!read_struct(bytes, at, h) || h.nlmsg_len < sizeof h || h.nlmsg_len > bytes.size() - at)
            return false;
        // nlmsg_len >= sizeof h == NLMSG_HDRLEN, so the body lies within the message.
        const auto body = bytes.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        switch (h.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            parse_link(body, h.nlmsg_type == RTM_DELLINK, out);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            parse_address(body, h.nlmsg_type == RTM_DELADDR, out);
            break;
        default:
            break;
        }
        at += std::min(static_cast<size_t>(NLMSG_ALIGN(h.nlmsg_len)), bytes.size() - at);
    }
    return true;
}

}  // namespace platform::net
