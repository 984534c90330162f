#include "platform/net/change_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::net::Adapter;
using platform::net::ChangeTracker;
using platform::net::NetworkEvent;
using platform::net::RouteMessage;
using Kind = NetworkEvent::Kind;

constexpr uint32_t kOn = IFF_UP | IFF_RUNNING;

Adapter adapter(uint32_t index, std::string name, bool running, std::vector<const char*> v4 = {})
{
    Adapter a;
    a.index = index;
    a.name = std::move(name);
    a.up = true;
    a.running = running;
    for (const char* text : v4) {
        in_addr addr{};
        inet_pton(AF_INET, text, &addr);
        a.ipv4.push_back(addr.s_addr);
    }
    return a;
}

RouteMessage link(uint32_t index, std::string name, uint32_t flags, bool removed = false)
{
    RouteMessage m;
    m.kind = RouteMessage::Kind::link;
    m.index = index;
    m.name = std::move(name);
    m.flags = flags;
    m.removed = removed;
    return m;
}

RouteMessage address(uint32_t index, const char* v4, bool removed = false)
{
    RouteMessage m;
    m.kind = RouteMessage::Kind::address;
    m.index = index;
    m.family = AF_INET;
    m.removed = removed;
    in_addr addr{};
    inet_pton(AF_INET, v4, &addr);
    std::memcpy(m.address.data(), &addr, 4);
    return m;
}

NetworkEvent ev(Kind kind, const char* id, uint32_t value = 0) { return NetworkEvent{kind, id, value}; }

// eth0 (index 2) runs with 10.0.0.5; wlan0 (index 3) is up but has no carrier.
ChangeTracker seeded()
{
    ChangeTracker t;
    t.resync({adapter(2, "eth0", true, {"10.0.0.5"}), adapter(3, "wlan0", false)}, nullptr);
    return t;
}

TEST(ChangeTracker, NotificationsBecomeNetworkChanges)
{
    struct Case {
        const char* what;
        std::vector<RouteMessage> messages;
        std::vector<NetworkEvent> expected;
    };
    const std::vector<Case> cases = {
        {"carrier lost", {link(2, "eth0", IFF_UP)}, {ev(Kind::connectivity, "{eth0}", 0)}},
        {"taken down", {link(2, "eth0", IFF_RUNNING)}, {ev(Kind::connectivity, "{eth0}", 0)}},
        {"carrier found, no address", {link(3, "wlan0", kOn)}, {ev(Kind::connectivity, "{wlan0}", 0x1)}},
        {"address then carrier", {address(3, "192.168.1.4"), link(3, "wlan0", kOn)},
         {ev(Kind::property, "{wlan0}", 1), ev(Kind::connectivity, "{wlan0}", 0x20)}},
        {"same state again", {link(2, "eth0", kOn), link(3, "wlan0", IFF_UP)}, {}},
        {"address added and removed", {address(2, "10.0.0.6"), address(2, "10.0.0.6", true)},
         {ev(Kind::property, "{eth0}", 1), ev(Kind::property, "{eth0}", 1)}},
        {"known address again, unknown removed", {address(2, "10.0.0.5"), address(2, "10.9.9.9", true)}, {}},
        {"address of an unknown link", {address(9, "10.0.0.9")}, {}},
        {"running link removed", {link(2, "eth0", 0, true)}, {ev(Kind::connectivity, "{eth0}", 0), ev(Kind::deleted, "{eth0}")}},
        {"idle link removed, then again", {link(3, "wlan0", 0, true), link(3, "wlan0", 0, true)}, {ev(Kind::deleted, "{wlan0}")}},
        {"new running link", {link(7, "veth0", kOn)}, {ev(Kind::added, "{veth0}"), ev(Kind::connectivity, "{veth0}", 0x1)}},
        {"new link without a name", {link(8, "", kOn)}, {}},
        {"renamed", {link(3, "lan1", IFF_UP)}, {ev(Kind::property, "{lan1}", 4)}},
    };
    for (const Case& c : cases) {
        ChangeTracker t = seeded();
        std::vector<NetworkEvent> out;
        for (const RouteMessage& m : c.messages)
            t.apply(m, out);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(ChangeTracker, ResyncReportsWhatWasMissed)
{
    ChangeTracker t = seeded();
    std::vector<NetworkEvent> out;
    // eth0 lost its carrier and its address, wlan0 went away, usb0 appeared running.
    t.resync({adapter(2, "eth0", false), adapter(5, "usb0", true, {"172.16.0.2"})}, &out);
    const std::vector<NetworkEvent> expected = {
        ev(Kind::deleted, "{wlan0}"),
        ev(Kind::property, "{eth0}", 1),
        ev(Kind::connectivity, "{eth0}", 0),
        ev(Kind::added, "{usb0}"),
        ev(Kind::connectivity, "{usb0}", 0x20),
    };
    EXPECT_EQ(out, expected);
    out.clear();
    t.resync({adapter(2, "eth0", false), adapter(5, "usb0", true, {"172.16.0.2"})}, &out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
