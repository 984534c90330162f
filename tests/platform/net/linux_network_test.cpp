#include "platform/net/linux_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/net/netns.h"

namespace {

using platform::net::Adapter;
using platform::net::NetworkEvent;
using Kind = NetworkEvent::Kind;

// Keeps what the watch delivers and lets the test wait for an event.
class Collector {
public:
    void add(const NetworkEvent& e)
    {
        std::lock_guard lock(lock_);
        events_.push_back(e);
        changed_.notify_all();
    }
    // A safety net only: the kernel reports at once, so the wait normally ends at once.
    bool wait_for(const NetworkEvent& e)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
    }
    size_t count()
    {
        std::lock_guard lock(lock_);
        return events_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<NetworkEvent> events_;
};

const Adapter* find(const std::vector<Adapter>& list, const char* name)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const Adapter& a) { return a.name == name; });
    return it != list.end() ? &*it : nullptr;
}

TEST(SystemNetwork, ListsTheLoopbackWithItsState)
{
    RUN_IN_NETNS([] {
        std::vector<Adapter> list;
        ASSERT_TRUE(platform::net::system_backend().list_adapters(list));
        const Adapter* lo = find(list, "lo");
        ASSERT_NE(lo, nullptr);
        EXPECT_GT(lo->index, 0u);
        EXPECT_TRUE(lo->up);
        EXPECT_TRUE(lo->running);
        ASSERT_FALSE(lo->ipv4.empty());
        EXPECT_EQ(lo->ipv4[0], htonl(INADDR_LOOPBACK));
        EXPECT_TRUE(platform::net::is_connected(*lo));

        // An address under a label ("lo:1") still belongs to lo.
        ASSERT_EQ(nettest::run_ip({"addr", "add", "10.7.0.1/24", "dev", "lo", "label", "lo:1"}), 0);
        ASSERT_TRUE(platform::net::system_backend().list_adapters(list));
        ASSERT_NE(find(list, "lo"), nullptr);
        EXPECT_EQ(find(list, "lo:1"), nullptr);
        EXPECT_EQ(find(list, "lo")->ipv4.size(), 2u);

        ASSERT_TRUE(nettest::set_link_up("lo", false));
        ASSERT_TRUE(platform::net::system_backend().list_adapters(list));
        ASSERT_NE(find(list, "lo"), nullptr);
        EXPECT_FALSE(platform::net::is_connected(*find(list, "lo")));
    });
}

TEST(SystemNetwork, WatchReportsLinkAndAddressChanges)
{
    RUN_IN_NETNS([] {
        platform::net::Backend& net = platform::net::system_backend();
        Collector got;
        ASSERT_TRUE(net.start_watch([&](const NetworkEvent& e) { got.add(e); }));
        EXPECT_FALSE(net.start_watch([](const NetworkEvent&) {}));
        EXPECT_EQ(platform::last_error(), platform::kErrAlreadyExists);

        ASSERT_TRUE(nettest::set_link_up("lo", false));
        EXPECT_TRUE(got.wait_for({Kind::connectivity, "{lo}", 0}));
        ASSERT_TRUE(nettest::set_link_up("lo", true));
        EXPECT_TRUE(got.wait_for({Kind::property, "{lo}", platform::net::kPropConnection}));

        if (nettest::run_ip({"link", "add", "kxv0", "type", "veth", "peer", "name", "kxv1"}) == 0) {
            EXPECT_TRUE(got.wait_for({Kind::added, "{kxv0}", 0}));
            EXPECT_TRUE(got.wait_for({Kind::added, "{kxv1}", 0}));
            ASSERT_EQ(nettest::run_ip({"link", "del", "kxv0"}), 0);
            EXPECT_TRUE(got.wait_for({Kind::deleted, "{kxv0}", 0}));
            EXPECT_TRUE(got.wait_for({Kind::deleted, "{kxv1}", 0}));
        }

        net.stop_watch();
        const size_t before = got.count();
        ASSERT_TRUE(nettest::set_link_up("lo", false));
        ASSERT_TRUE(nettest::set_link_up("lo", true));
        EXPECT_EQ(got.count(), before);  // nothing after the stop
        // A new watch may start once the old one ended.
        ASSERT_TRUE(net.start_watch([](const NetworkEvent&) {}));
        net.stop_watch();
    });
}

}  // namespace
