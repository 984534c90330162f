// The Unix-socket bus backend against a small driver on real sockets.
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/sync/wait.h"

namespace bus = platform::bus;

namespace {

constexpr const char* kClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

std::vector<uint8_t> message(uint32_t type, uint32_t value, std::span<const uint8_t> payload = {})
{
    std::vector<uint8_t> m(bus::kBusHeaderSize + payload.size());
    bus::encode_bus_header({bus::kBusMagic, type, value, static_cast<uint32_t>(payload.size())},
                           std::span<uint8_t>(m).first<bus::kBusHeaderSize>());
    std::copy(payload.begin(), payload.end(), m.begin() + bus::kBusHeaderSize);
    return m;
}

// A driver with one bus device: it answers the identity, opens exclusively, accepts the port status
// and plug-in controls, refuses every other code, and keeps the data end of the open handle.
class TestDriver {
public:
    TestDriver(std::string cls, std::vector<std::string> ids) : cls_(std::move(cls)), ids_(std::move(ids))
    {
        path_ = testing::TempDir() + "kx_bus_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
        listen_ = bus::packet_listen(path_);
        stop_ = bus::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        thread_ = std::thread([this] { run(); });
    }
    ~TestDriver()
    {
        stop();
        ::unlink(path_.c_str());
    }
    // Ends the driver's thread; what it kept open closes with the driver. A test that used the data
    // end stops the driver before the handle goes, so the end is not closed under that use.
    void stop()
    {
        if (!thread_.joinable())
            return;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    const std::string& path() const { return path_; }
    // The driver's end of the open handle's data connection (-1 until opened).
    int data_fd() const { return data_fd_.load(); }

private:
    void answer(int fd, std::span<const uint8_t> m)
    {
        const auto h = bus::decode_bus_header(m);
        if (!h)
            return;
        const uint32_t type = h->type | bus::kBusAnswerBit;
        if (h->type == bus::kBusQuery) {
            std::vector<uint8_t> p(cls_.begin(), cls_.end());
            p.push_back(0);
            for (const auto& id : ids_) {
                p.insert(p.end(), id.begin(), id.end());
                p.push_back(0);
            }
            p.push_back(0);
            bus::packet_send(fd, message(type, 0, p), 1000);
        } else if (h->type == bus::kBusOpen) {
            if (handle_fd_ >= 0) {
                bus::packet_send(fd, message(type, platform::kErrAccessDenied), 1000);
                return;
            }
            bus::UniqueFd mine, theirs;
            bus::packet_pair(mine, theirs);
            handle_fd_ = fd;
            data_ = std::move(mine);
            data_fd_ = data_.get();
            bus::packet_send(fd, message(type, 0), 1000, theirs.get());
        } else if (h->value == bus::kBusCtlPortStatus) {
            std::vector<uint8_t> ports(bus::kBusPortCount, 0);
            ports[0] = 1;
            bus::packet_send(fd, message(type, 0, ports), 1000);
        } else if (h->value == bus::kBusCtlPlugIn && h->length == bus::kBusPlugInRecordSize) {
            bus::packet_send(fd, message(type, 0), 1000);
        } else {
            bus::packet_send(fd, message(type, bus::kErrNotSupported), 1000);
        }
    }

    void run()
    {
        std::vector<bus::UniqueFd> conns;
        for (;;) {
            std::vector<pollfd> p = {{stop_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
            for (const auto& c : conns)
                p.push_back({c.get(), POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0)
                continue;
            if (p[0].revents)
                return;
            if (p[1].revents) {
                bus::UniqueFd c = bus::packet_accept(listen_.get());
                if (c.valid())
                    conns.push_back(std::move(c));
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (!p[i].revents)
                    continue;
                std::vector<uint8_t> buf(bus::kBusMaxControlMessage);
                const auto r = bus::packet_receive(p[i].fd, buf, 0);
                if (r.status == bus::PacketStatus::kPacket) {
                    answer(p[i].fd, std::span<const uint8_t>(buf).first(r.bytes));
                } else if (r.status == bus::PacketStatus::kClosed) {
                    if (p[i].fd == handle_fd_) {
                        handle_fd_ = -1;
                        data_fd_ = -1;
                        data_.reset();
                    }
                    conns[i - 2].reset();
                }
            }
            std::erase_if(conns, [](const bus::UniqueFd& c) { return !c.valid(); });
        }
    }

    static inline std::atomic<int> counter_{0};
    std::string cls_;
    std::vector<std::string> ids_;
    std::string path_;
    bus::UniqueFd listen_;
    bus::UniqueFd stop_;
    bus::UniqueFd data_;
    std::atomic<int> data_fd_{-1};
    int handle_fd_ = -1;
    std::thread thread_;
};

}  // namespace

TEST(UnixBus, ListsPresentDevicesOfTheClassInOrder)
{
    TestDriver other_class("{00000000-0000-0000-0000-000000000000}", {"root\\Lumbrik"});
    TestDriver first(kClass, {"root\\Other"});
    TestDriver second("{d35f7840-6a0c-11d2-b841-00c04fad5171}", {"root\\Lumbrik", "root\\Second"});
    const std::string absent = testing::TempDir() + "kx_bus_nobody_listens";

    auto backend = bus::make_unix_bus_backend({other_class.path(), first.path(), absent, second.path()});
    const auto devices = backend->list_devices(kClass);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].hardware_ids, std::vector<std::string>{"root\\Other"});
    EXPECT_EQ((*devices)[0].interface_path, "unix:" + first.path());
    EXPECT_EQ((*devices)[1].hardware_ids, (std::vector<std::string>{"root\\Lumbrik", "root\\Second"}));
}

TEST(UnixBus, OpenIsExclusiveUntilTheHandleCloses)
{
    TestDriver driver(kClass, {"root\\Lumbrik"});
    auto backend = bus::make_unix_bus_backend({driver.path()});
    auto first = backend->open("unix:" + driver.path());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(backend->open("unix:" + driver.path()), nullptr);
    EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);

    first.reset();
    std::unique_ptr<bus::BusDevice> again;
    for (int i = 0; i < 200 && !again; ++i) {  // the driver sees the close asynchronously
        again = backend->open("unix:" + driver.path());
        if (!again)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(again, nullptr);

    EXPECT_EQ(backend->open("unix:" + testing::TempDir() + "kx_bus_nobody_listens"), nullptr);
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);
    EXPECT_EQ(backend->open("vhci:0"), nullptr);
}

TEST(UnixBus, ControlsReturnTheDriversBytesOrItsRefusal)
{
    TestDriver driver(kClass, {"root\\Lumbrik"});
    auto dev = bus::make_unix_bus_backend({driver.path()})->open("unix:" + driver.path());
    ASSERT_NE(dev, nullptr);

    std::vector<uint8_t> ports(128, 0xEE);
    size_t returned = 0;
    ASSERT_TRUE(dev->control(bus::kBusCtlPortStatus, {}, ports, &returned));
    EXPECT_EQ(returned, 128u);
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(ports[1], 0);

    std::vector<uint8_t> small(10);
    EXPECT_FALSE(dev->control(bus::kBusCtlPortStatus, {}, small, &returned));
    EXPECT_EQ(platform::last_error(), platform::kErrMoreData);

    const std::vector<uint8_t> unplug = {5, 0, 0, 0};
    EXPECT_FALSE(dev->control(bus::kBusCtlUnplug, unplug, {}, nullptr));
    EXPECT_EQ(platform::last_error(), bus::kErrNotSupported);
}

TEST(UnixBus, RequestChannelKeepsPacketBoundaries)
{
    TestDriver driver(kClass, {"root\\Lumbrik"});
    auto dev = bus::make_unix_bus_backend({driver.path()})->open("unix:" + driver.path());
    ASSERT_NE(dev, nullptr);
    const int peer = driver.data_fd();
    ASSERT_GE(peer, 0);

    std::vector<uint8_t> buf(64);
    EXPECT_EQ(dev->read_request(buf, 0).status, bus::BusReadStatus::kNone);
    EXPECT_EQ(platform::wait_one(dev->request_ready(), 0), platform::kWaitTimeout);

    const std::vector<uint8_t> a(48, 0xA1), big(100, 0xB2), c(52, 0xC3);
    ASSERT_TRUE(bus::packet_send(peer, a, 1000));
    ASSERT_TRUE(bus::packet_send(peer, big, 1000));
    ASSERT_TRUE(bus::packet_send(peer, c, 1000));
    EXPECT_EQ(platform::wait_one(dev->request_ready(), 1000), platform::kWaitObject0);

    auto r = dev->read_request(buf, 1000);
    EXPECT_EQ(r.status, bus::BusReadStatus::kRequest);
    EXPECT_EQ(r.bytes, 48u);
    r = dev->read_request(buf, 1000);  // longer than the buffer: dropped whole, the next one intact
    EXPECT_EQ(r.status, bus::BusReadStatus::kDropped);
    EXPECT_EQ(r.bytes, 100u);
    r = dev->read_request(buf, 1000);
    EXPECT_EQ(r.status, bus::BusReadStatus::kRequest);
    EXPECT_EQ(r.bytes, 52u);
    EXPECT_EQ(buf[51], 0xC3);

    const std::vector<uint8_t> reply(208, 0x5A);
    ASSERT_TRUE(dev->write_reply(reply));
    std::vector<uint8_t> got(4096);
    const auto w = bus::packet_receive(peer, got, 1000);
    EXPECT_EQ(w.status, bus::PacketStatus::kPacket);
    EXPECT_EQ(w.bytes, 208u);
    driver.stop();
}

// A driver that stops reading: a write that must not wait is refused as full (nothing of it goes
// out) instead of waiting out the channel's bound, and goes through again once the driver reads.
TEST(UnixBus, AWriteThatMustNotWaitIsRefusedWhileTheDriverDoesNotRead)
{
    auto driver = std::make_unique<TestDriver>(kClass, std::vector<std::string>{"root\\Lumbrik"});
    auto dev = bus::make_unix_bus_backend({driver->path()})->open("unix:" + driver->path());
    ASSERT_NE(dev, nullptr);
    const int peer = driver->data_fd();
    ASSERT_GE(peer, 0);

    const std::vector<uint8_t> reply(208, 0x5A);
    size_t sent = 0;
    bus::BusWrite w = bus::BusWrite::kSent;
    // The channel holds some megabytes at most: it fills long before this bound.
    for (; sent < 200000; ++sent) {
        w = dev->write_reply_now(reply);
        if (w != bus::BusWrite::kSent)
            break;
    }
    ASSERT_EQ(w, bus::BusWrite::kFull);
    ASSERT_GT(sent, 0u);

    // The driver reads everything that went out, each whole; then there is room again.
    std::vector<uint8_t> got(4096);
    for (size_t i = 0; i < sent; ++i) {
        const auto r = bus::packet_receive(peer, got, 1000);
        ASSERT_EQ(r.status, bus::PacketStatus::kPacket) << i;
        ASSERT_EQ(r.bytes, 208u);
    }
    EXPECT_EQ(bus::packet_receive(peer, got, 0).status, bus::PacketStatus::kTimeout) << "a refused write went out";
    EXPECT_EQ(dev->write_reply_now(reply), bus::BusWrite::kSent);
    driver.reset();  // the driver's end closes
    EXPECT_EQ(dev->write_reply_now(reply), bus::BusWrite::kFailed);
}

// What is already queued comes in one call, each packet whole in its own buffer; the call never
// waits, and the channel's end reads as closed.
TEST(UnixBus, QueuedRequestsAreTakenTogetherWithoutWaiting)
{
    TestDriver driver(kClass, {"root\\Lumbrik"});
    auto dev = bus::make_unix_bus_backend({driver.path()})->open("unix:" + driver.path());
    ASSERT_NE(dev, nullptr);
    const int peer = driver.data_fd();
    ASSERT_GE(peer, 0);

    std::vector<uint8_t> one(64), two(64), three(64);
    const std::array<std::span<uint8_t>, 3> buffers = {one, two, three};
    std::array<bus::BusReadResult, 3> results{};
    ASSERT_EQ(dev->read_queued_requests(buffers, results), 1u);
    EXPECT_EQ(results[0].status, bus::BusReadStatus::kNone);

    const std::vector<uint8_t> a(48, 0xA1), big(100, 0xB2), c(52, 0xC3), d(20, 0xD4);
    for (const auto* p : {&a, &big, &c, &d})
        ASSERT_TRUE(bus::packet_send(peer, *p, 1000));
    ASSERT_EQ(platform::wait_one(dev->request_ready(), 1000), platform::kWaitObject0);
    ASSERT_EQ(dev->read_queued_requests(buffers, results), 3u);
    EXPECT_EQ(results[0].status, bus::BusReadStatus::kRequest);
    EXPECT_EQ(results[0].bytes, 48u);
    EXPECT_EQ(results[1].status, bus::BusReadStatus::kDropped);  // longer than its buffer
    EXPECT_EQ(results[1].bytes, 100u);
    EXPECT_EQ(results[2].status, bus::BusReadStatus::kRequest);
    EXPECT_EQ(results[2].bytes, 52u);
    EXPECT_EQ(one[47], 0xA1);
    EXPECT_EQ(three[51], 0xC3);
    ASSERT_EQ(dev->read_queued_requests(buffers, results), 1u);  // the fourth, left for the next call
    EXPECT_EQ(results[0].bytes, 20u);

    ::shutdown(peer, SHUT_RDWR);
    ASSERT_EQ(platform::wait_one(dev->request_ready(), 1000), platform::kWaitObject0);
    ASSERT_GE(dev->read_queued_requests(buffers, results), 1u);
    EXPECT_EQ(results[0].status, bus::BusReadStatus::kClosed);
    driver.stop();
}

TEST(UnixBus, CancelWakesAWaitingReadAndACloseEndsTheChannel)
{
    TestDriver driver(kClass, {"root\\Lumbrik"});
    auto dev = bus::make_unix_bus_backend({driver.path()})->open("unix:" + driver.path());
    ASSERT_NE(dev, nullptr);

    std::vector<uint8_t> buf(64);
    // A cancel reaches only a read that already waits, so keep cancelling until one has.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            dev->cancel_read();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto r = dev->read_request(buf, 10000);
    done = true;
    canceller.join();
    EXPECT_EQ(r.status, bus::BusReadStatus::kCancelled);
    EXPECT_EQ(platform::last_error(), bus::kErrOperationAborted);

    // The driver's end goes away with its handle bookkeeping when the process ends; here, close it.
    ::shutdown(driver.data_fd(), SHUT_RDWR);
    EXPECT_EQ(platform::wait_one(dev->request_ready(), 1000), platform::kWaitObject0);
    EXPECT_EQ(dev->read_request(buf, 1000).status, bus::BusReadStatus::kClosed);
}
