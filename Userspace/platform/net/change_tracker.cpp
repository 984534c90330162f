#include "platform/net/change_tracker.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::net {

namespace {

void emit(std::vector<NetworkEvent>* out, NetworkEvent::Kind kind, const std::string& name, uint32_t value)
{
    if (out != nullptr)
        out->push_back(NetworkEvent{kind, network_id_of(name), value});
}

}  // namespace

Adapter ChangeTracker::as_adapter(uint32_t index, const Link& link)
{
    Adapter a;
    a.index = index;
    a.name = link.name;
    a.up = link.up;
    a.running = link.running;
    for (const AddressKey& k : link.addresses) {
        if (k[0] == AF_INET) {
            uint32_t v4 = 0;
            std::memcpy(&v4, k.data() + 1, 4);
            a.ipv4.push_back(v4);
        } else {
            std::array<uint8_t, 16> v6{};
            std::copy(k.begin() + 1, k.begin() + 17, v6.begin());
            a.ipv6.push_back(v6);
        }
    }
    return a;
}

uint32_t ChangeTracker::connectivity(const Link& link) { return connectivity_of(as_adapter(0, link)); }

void ChangeTracker::add_link(uint32_t index, Link link, std::vector<NetworkEvent>* out)
{
    const Link& added = links_[index] = std::move(link);
    emit(out, NetworkEvent::Kind::added, added.name, 0);
    if (added.up && added.running)
        emit(out, NetworkEvent::Kind::connectivity, added.name, connectivity(added));
}

void ChangeTracker::report_link(Link& link, const std::string& name, bool up, bool running, std::vector<NetworkEvent>* out)
{
    if (!name.empty() && name != link.name) {
        link.name = name;
        emit(out, NetworkEvent::Kind::property, link.name, kPropName);
    }
    const bool was_on = link.up && link.running;
    link.up = up;
    link.running = running;
    if (was_on != (up && running))
        emit(out, NetworkEvent::Kind::connectivity, link.name, connectivity(link));
}

void ChangeTracker::remove_link(uint32_t index, std::vector<NetworkEvent>* out)
{
    auto it = links_.find(index);
    if (it == links_.end())
        return;
    if (it->second.up && it->second.running)
        emit(out, NetworkEvent::Kind::connectivity, it->second.name, kConnDisconnected);
    emit(out, NetworkEvent::Kind::deleted, it->second.name, 0);
    links_.erase(it);
}

void ChangeTracker::resync(const std::vector<Adapter>& now, std::vector<NetworkEvent>* out)
{
    std::vector<uint32_t> gone;
    for (const auto& [index, link] : links_) {
        if (std::none_of(now.begin(), now.end(), [index = index](const Adapter& a) { return a.index == index; }))
            gone.push_back(index);
    }
    for (uint32_t index : gone)
        remove_link(index, out);

    for (const Adapter& a : now) {
        if (a.index == 0)
            continue;
        std::set<AddressKey> addresses;
        for (uint32_t v4 : a.ipv4) {
            AddressKey k{};
            k[0] = AF_INET;
            std::memcpy(k.data() + 1, &v4, 4);
            addresses.insert(k);
        }
        for (const auto& v6 : a.ipv6) {
            AddressKey k{};
            k[0] = AF_INET6;
            std::copy(v6.begin(), v6.end(), k.begin() + 1);
            addresses.insert(k);
        }
        auto it = links_.find(a.index);
        if (it == links_.end()) {
            add_link(a.index, Link{a.name, a.up, a.running, std::move(addresses)}, out);
            continue;
        }
        // Addresses first, so that a link that starts running reports its true connectivity.
        if (it->second.addresses != addresses) {
            it->second.addresses = std::move(addresses);
            emit(out, NetworkEvent::Kind::property, it->second.name, kPropConnection);
        }
        report_link(it->second, a.name, a.up, a.running, out);
    }
}

void ChangeTracker::apply(const RouteMessage& m, std::vector<NetworkEvent>& out)
{
    if (m.kind == RouteMessage::Kind::link) {
        if (m.removed) {
            remove_link(m.index, &out);
            return;
        }
        const bool up = (m.flags & IFF_UP) != 0;
        const bool running = (m.flags & IFF_RUNNING) != 0;
        auto it = links_.find(m.index);
        if (it != links_.end())
            report_link(it->second, m.name, up, running, &out);
        else if (!m.name.empty())  // a first notice without a name cannot name its network
            add_link(m.index, Link{m.name, up, running, {}}, &out);
        return;
    }
    auto it = links_.find(m.index);
    if (it == links_.end())
        return;
    AddressKey k{};
    k[0] = m.family;
    std::copy(m.address.begin(), m.address.begin() + (m.family == AF_INET ? 4 : 16), k.begin() + 1);
    const bool changed = m.removed ? it->second.addresses.erase(k) != 0 : it->second.addresses.insert(k).second;
    if (changed)
        out.push_back(NetworkEvent{NetworkEvent::Kind::property, network_id_of(it->second.name), kPropConnection});
}

}  // namespace platform::net
