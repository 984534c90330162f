#include "platform/net/linux_network.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/net/change_tracker.h"
#include "platform/net/rtnetlink.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/sync/unique_fd.h"

namespace platform::net {

namespace {

// How long stop_watch waits for the listener thread.
constexpr uint32_t kStopBoundMs = 2000;
// A notification burst larger than the socket's queue is reported as an overrun and resynced.
constexpr int kReceiveBufferBytes = 1 << 20;
// After an unexpected receive error the listener pauses this long before trying again.
constexpr uint32_t kErrorPauseMs = 1000;

uint32_t error_code(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return kErrAccessDenied;
    case ENOMEM:
    case ENOBUFS:
        return kErrNotEnoughMemory;
    default:
        return kErrInvalidParameter;
    }
}

// An address entry's interface: "eth0:1" (an IPv4 label) belongs to "eth0".
std::string_view base_name(const char* name)
{
    std::string_view n(name);
    return n.substr(0, n.find(':'));
}

bool read_adapters(std::vector<Adapter>& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        set_last_error(error_code(errno));
        return false;
    }
    std::vector<Adapter> adapters;
    auto find = [&](std::string_view name) -> Adapter* {
        auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == name; });
        return it != adapters.end() ? &*it : nullptr;
    };
    // Links first: every interface has one link entry, which carries its index.
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_name == nullptr || e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET)
            continue;
        if (find(e->ifa_name) != nullptr)
            continue;
        Adapter a;
        a.name = base_name(e->ifa_name);
        a.index = static_cast<uint32_t>(reinterpret_cast<const sockaddr_ll*>(e->ifa_addr)->sll_ifindex);
        a.up = (e->ifa_flags & IFF_UP) != 0;
        a.running = (e->ifa_flags & IFF_RUNNING) != 0;
        adapters.push_back(std::move(a));
    }
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_name == nullptr || e->ifa_addr == nullptr)
            continue;
        const int family = e->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        Adapter* a = find(base_name(e->ifa_name));
        if (a == nullptr) {
            // An interface without a link entry (none is expected on Linux): name it all the same.
            Adapter fresh;
            fresh.name = base_name(e->ifa_name);
            fresh.index = if_nametoindex(fresh.name.c_str());
            fresh.up = (e->ifa_flags & IFF_UP) != 0;
            fresh.running = (e->ifa_flags & IFF_RUNNING) != 0;
            adapters.push_back(std::move(fresh));
            a = &adapters.back();
        }
        if (family == AF_INET) {
            a->ipv4.push_back(reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
        } else {
            std::array<uint8_t, 16> v6{};
            std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
            a->ipv6.push_back(v6);
        }
    }
    freeifaddrs(list);
    out = std::move(adapters);
    return true;
}

class LinuxBackend final : public Backend {
public:
    bool list_adapters(std::vector<Adapter>& out) override { return read_adapters(out); }

    bool start_watch(NetworkEventHandler handler) override
    {
        std::lock_guard lock(lock_);
        if (thread_.valid()) {
            set_last_error(kErrAlreadyExists);
            return false;
        }
        detail::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (!fd.valid()) {
            set_last_error(error_code(errno));
            return false;
        }
        const int size = kReceiveBufferBytes;
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            set_last_error(error_code(errno));
            return false;
        }
        // The list is read after joining the groups, so no change between the two goes unseen.
        auto tracker = std::make_shared<ChangeTracker>();
        std::vector<Adapter> now;
        if (read_adapters(now))
            tracker->resync(now, nullptr);
        auto shared_fd = std::make_shared<detail::UniqueFd>(std::move(fd));
        thread_ = start_thread([shared_fd, tracker, handler = std::move(handler)] { listen(shared_fd->get(), *tracker, handler); },
                               "netwatch");
        return thread_.valid();
    }

    void stop_watch() override
    {
        std::lock_guard lock(lock_);
        if (thread_.valid())
            stop_and_reap(thread_, kStopBoundMs);
    }

private:
    static void deliver(const std::vector<NetworkEvent>& events, const NetworkEventHandler& handler)
    {
        for (const NetworkEvent& e : events) {
            if (stop_requested())
                return;
            handler(e);
        }
    }

    static void listen(int fd, ChangeTracker& tracker, const NetworkEventHandler& handler)
    {
        std::vector<uint8_t> buffer(64 * 1024);
        std::vector<RouteMessage> messages;
        std::vector<NetworkEvent> events;
        const WaitItem stop = stop_request_item();
        const WaitItem readable = WaitItem::readable(fd);
        for (;;) {
            const uint32_t r = wait_any({stop, readable}, kInfinite);
            if (r != kWaitObject0 + 1)
                return;
            sockaddr_nl from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
            events.clear();
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                if (errno == ENOBUFS) {
                    // Notifications were lost: compare with the adapters as they are now.
                    DUVO_LOG(DUVO_DBG_WRN, "Network watch: notifications lost, re-reading the adapters");
                    std::vector<Adapter> now;
                    if (read_adapters(now))
                        tracker.resync(now, &events);
                    deliver(events, handler);
                    continue;
                }
                DUVO_ERR("Network watch: receive failed: %s", std::strerror(errno));
                if (wait_any({stop}, kErrorPauseMs) == kWaitObject0)
                    return;
                continue;
            }
            // Only the kernel speaks on this socket; anything else is dropped unread.
            if (from_len != sizeof from || from.nl_pid != 0)
                continue;
            messages.clear();
            if (!parse_route_messages(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), messages))
                DUVO_LOG(DUVO_DBG_WRN, "Network watch: malformed notification of %zd bytes dropped", n);
            for (const RouteMessage& m : messages)
                tracker.apply(m, events);
            deliver(events, handler);
        }
    }

    std::mutex lock_;
    Thread thread_;
};

}  // namespace

Backend& system_backend()
{
    static LinuxBackend backend;
    return backend;
}

}  // namespace platform::net
