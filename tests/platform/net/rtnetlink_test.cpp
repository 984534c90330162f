#include "platform/net/rtnetlink.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::net::parse_route_messages;
using platform::net::RouteMessage;

// Builds kernel-style notifications byte by byte.
class Builder {
public:
    // Starts a message of the given type with its fixed header; attributes follow.
    template <class Header>
    Builder& message(uint16_t type, const Header& header)
    {
        start_ = bytes_.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        append(&h, sizeof h);
        append(&header, sizeof header);
        finish();
        return *this;
    }
    Builder& attribute(uint16_t type, const void* data, size_t len)
    {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<uint16_t>(sizeof a + len);
        append(&a, sizeof a);
        append(data, len);
        finish();
        return *this;
    }
    Builder& raw_attribute_length(uint16_t rta_len)
    {
        rtattr a{};
        a.rta_type = IFLA_IFNAME;
        a.rta_len = rta_len;
        append(&a, sizeof a);
        finish();
        return *this;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    void append(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        while (bytes_.size() % 4 != 0)
            bytes_.push_back(0);
    }
    void finish()
    {
        const uint32_t len = static_cast<uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &len, sizeof len);
    }
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

ifinfomsg link_header(int index, unsigned flags)
{
    ifinfomsg i{};
    i.ifi_family = AF_UNSPEC;
    i.ifi_index = index;
    i.ifi_flags = flags;
    return i;
}

ifaddrmsg address_header(int family, uint32_t index)
{
    ifaddrmsg a{};
    a.ifa_family = static_cast<uint8_t>(family);
    a.ifa_prefixlen = 24;
    a.ifa_index = index;
    return a;
}

TEST(RouteMessages, LinksAndAddressesOfOneReceive)
{
    const uint8_t local[4] = {10, 0, 0, 7};
    const uint8_t peer[4] = {10, 0, 0, 1};
    uint8_t v6[16] = {0xfe, 0x80};
    v6[15] = 9;
    Builder b;
    b.message(RTM_NEWLINK, link_header(3, IFF_UP | IFF_RUNNING)).attribute(IFLA_MTU, "\x00\x05\x00\x00", 4).attribute(IFLA_IFNAME, "eth0", 5);
    b.message(RTM_NEWROUTE, rtmsg{});  // not ours: skipped
    // A point-to-point address: the local one counts, not the peer's.
    b.message(RTM_NEWADDR, address_header(AF_INET, 3)).attribute(IFA_ADDRESS, peer, 4).attribute(IFA_LOCAL, local, 4);
    b.message(RTM_DELADDR, address_header(AF_INET6, 3)).attribute(IFA_ADDRESS, v6, 16);
    b.message(RTM_DELLINK, link_header(3, 0)).attribute(IFLA_IFNAME, "eth0", 5);

    std::vector<RouteMessage> out;
    ASSERT_TRUE(parse_route_messages(b.bytes(), out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].kind, RouteMessage::Kind::link);
    EXPECT_FALSE(out[0].removed);
    EXPECT_EQ(out[0].index, 3u);
    EXPECT_EQ(out[0].name, "eth0");
    EXPECT_EQ(out[0].flags, static_cast<uint32_t>(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(out[1].kind, RouteMessage::Kind::address);
    EXPECT_EQ(out[1].family, AF_INET);
    EXPECT_EQ(std::memcmp(out[1].address.data(), local, 4), 0);
    EXPECT_TRUE(out[2].removed);
    EXPECT_EQ(out[2].family, AF_INET6);
    EXPECT_EQ(std::memcmp(out[2].address.data(), v6, 16), 0);
    EXPECT_TRUE(out[3].removed);
    EXPECT_EQ(out[3].kind, RouteMessage::Kind::link);
}

TEST(RouteMessages, HostileBytesStayInBounds)
{
    const std::vector<uint8_t> good = Builder().message(RTM_NEWLINK, link_header(2, IFF_UP)).attribute(IFLA_IFNAME, "lo", 3).bytes();

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool whole;
        size_t messages;
        std::string name;  // of the first message
    };
    std::vector<uint8_t> truncated = good;
    truncated.resize(good.size() - 2);
    std::vector<uint8_t> claims_more = good;
    const uint32_t huge = 4096;
    std::memcpy(claims_more.data(), &huge, 4);
    std::vector<uint8_t> then_garbage = good;
    then_garbage.insert(then_garbage.end(), {1, 2, 3});
    std::vector<uint8_t> tiny_length = good;
    tiny_length.insert(tiny_length.end(), {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // nlmsg_len 4

    const char long_name[] = "a-name-far-longer-than-an-interface-name";
    const std::vector<Case> cases = {
        {"message cut short", truncated, false, 0, ""},
        {"length beyond the bytes", claims_more, false, 0, ""},
        {"trailing bytes after a good message", then_garbage, false, 1, "lo"},
        {"header length below the header", tiny_length, false, 1, "lo"},
        {"attribute longer than its message", Builder().message(RTM_NEWLINK, link_header(2, 0)).raw_attribute_length(200).bytes(), true, 1, ""},
        {"attribute length below its header", Builder().message(RTM_NEWLINK, link_header(2, 0)).raw_attribute_length(2).bytes(), true, 1, ""},
        {"name without terminator", Builder().message(RTM_NEWLINK, link_header(2, 0)).attribute(IFLA_IFNAME, "eth1", 4).bytes(), true, 1, "eth1"},
        {"name too long", Builder().message(RTM_NEWLINK, link_header(2, 0)).attribute(IFLA_IFNAME, long_name, sizeof long_name).bytes(), true, 1,
         std::string(long_name, 15)},
        {"index 0", Builder().message(RTM_NEWLINK, link_header(0, 0)).attribute(IFLA_IFNAME, "x", 2).bytes(), true, 0, ""},
        {"address of the wrong size", Builder().message(RTM_NEWADDR, address_header(AF_INET, 2)).attribute(IFA_ADDRESS, "abcdefgh", 8).bytes(), true, 0, ""},
        {"address family other than IP", Builder().message(RTM_NEWADDR, address_header(AF_PACKET, 2)).attribute(IFA_ADDRESS, "abcd", 4).bytes(), true, 0, ""},
        {"link header cut", Builder().message(RTM_NEWLINK, uint32_t{7}).bytes(), true, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<RouteMessage> out;
        EXPECT_EQ(parse_route_messages(c.bytes, out), c.whole) << c.what;
        ASSERT_EQ(out.size(), c.messages) << c.what;
        if (!out.empty()) {
            EXPECT_EQ(out[0].name, c.name) << c.what;
        }
    }
}

}  // namespace
