// The bus service on a real socket: the device client of the tray program plugs in through it, the
// test plays the kernel behind the controller, and the emulated device answers from its own loop.
#include "vbusd/service.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/session.h"
#include "common/link_state.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/bus_client.h"
#include "usbdev/device_identity.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"
#include "vbusd/fake_vhci.h"
#include "vbusd/translation.h"
#include "vbusd/wire_builders.h"

namespace {

using namespace vbtest;
namespace bus = platform::bus;

// One reply read off the kernel's stream as vhci reads it.
kernel_reply read_reply(int fd, bool in)
{
    const std::vector<uint8_t> head = kernel_read(fd, vbusd::USBIP_HEADER_SIZE);
    if (head.size() != vbusd::USBIP_HEADER_SIZE)
        return {};
    const usbip_header h =
        vbusd::decode_usbip_header(std::span<const uint8_t>(head).first<vbusd::USBIP_HEADER_SIZE>(),
                                   vbusd::usbip_byte_order::network);
    const size_t data = in && h.command == vbusd::RET_SUBMIT ? h.transfer_buffer_length : 0;
    std::vector<uint8_t> m = head;
    const auto rest = kernel_read(fd, data + size_t{h.number_of_packets} * vbusd::USBIP_ISO_DESC_SIZE);
    m.insert(m.end(), rest.begin(), rest.end());
    return read_kernel_reply(m, in, h.number_of_packets);
}

// What the session plugs in.
usbip_usb_device speakerphone() { return session_plugin_device(); }

class BusService : public testing::Test {
protected:
    void SetUp() override
    {
        path = testing::TempDir() + "kx_vbus_" + std::to_string(::getpid()) + ".sock";
        vbusd::service_options o;
        o.socket_path = path;
        o.group = ::getgid();
        group_name(o);
        service = vbusd::service_start(o, vhci);
        ASSERT_TRUE(service);
        runner = std::thread([this] { vbusd::service_run(*service); });
        bus::set_bus_backend(bus::make_unix_bus_backend({path}));
    }
    void TearDown() override
    {
        handle.reset();
        if (service) {
            vbusd::service_stop(*service);
            runner.join();
        }
        bus::set_bus_backend(nullptr);
    }
    static void group_name(vbusd::service_options& o)
    {
        if (const group* g = ::getgrgid(o.group))
            o.group_name = g->gr_name;
    }

    int plug_in()
    {
        const int port = duvo_import_device(speakerphone(), {}, &handle);
        std::lock_guard lock(vhci.lock_);
        kernel = vhci.kernel.get();
        return port;
    }
    // After a handle was closed: the close reaches the service on its own time.
    int plug_in_once_free()
    {
        int port = -1;
        for (int i = 0; i < 200 && port < 0; ++i) {
            port = plug_in();
            if (port < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return port;
    }

    std::string path;
    FakeVhci vhci;
    vbusd::bus_service_ptr service;
    std::thread runner;
    bus_device_handle handle;
    int kernel = -1;
};

TEST_F(BusService, TheDeviceClientFindsThePortsAndPlugsInToAStreamOfTheController)
{
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getgid());

    // A record whose speed the controller's USB 2 hub cannot take is refused before the controller
    // sees it.
    {
        bus_device_handle raw = bus::open_bus_device("unix:" + path);
        ASSERT_TRUE(raw);
        usbip_usb_device fast = speakerphone();
        fast.speed = 5;
        EXPECT_FALSE(raw->control(bus::kBusCtlPlugIn, vbus_plugin_record(fast, {}, 1), {}, nullptr));
        std::lock_guard lock(vhci.lock_);
        EXPECT_TRUE(vhci.attaches.empty());
    }

    // Controller port 0 taken by someone else: bus port 1 shows in use, the device gets port 2.
    vhci.set_free(0, false);
    const int port = plug_in_once_free();
    ASSERT_EQ(port, 2);
    {
        std::lock_guard lock(vhci.lock_);
        EXPECT_EQ(vhci.attaches, std::vector<std::string>{"1 65537 2"});
        EXPECT_TRUE(vhci.stream_socket);
    }
    // The status now shows both ports in use, the super-speed hub's never free for this bus.
    std::array<uint8_t, 128> status{};
    size_t returned = 0;
    ASSERT_TRUE(handle->control(bus::kBusCtlPortStatus, {}, status, &returned));
    ASSERT_EQ(returned, 128u);
    EXPECT_NE(status[0], 0);
    EXPECT_NE(status[1], 0);
    EXPECT_NE(status[2], 0);
    EXPECT_EQ(status[3], 0);
    EXPECT_NE(status[9], 0) << "a super-speed port";

    // Traffic both ways: the device reads the request under its own number, the kernel the reply
    // under its own.
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(700, 0x00, 9, 1, 0, 0))));
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(701, 0x80, 6, 0x0100, 0, 18))));
    const kernel_reply configured = read_reply(kernel, false);
    EXPECT_EQ(configured.header.seqnum, 700u);
    EXPECT_EQ(configured.header.command, vbusd::RET_SUBMIT);
    std::vector<uint8_t> buf(4096);
    const bus::BusReadResult got = handle->read_request(buf, 10000);
    ASSERT_EQ(got.status, bus::BusReadStatus::kRequest);
    const kernel_request asked = read_device_request(std::span<const uint8_t>(buf).first(got.bytes));
    EXPECT_EQ(asked.header.setup[1], 6) << "SET_CONFIGURATION never reached the device";
    const std::vector<uint8_t> descriptor(18, 0x12);
    ASSERT_TRUE(handle->write_reply(device_reply(vbusd::RET_SUBMIT, asked.header.seqnum, 0, 0, 0, descriptor)));
    const kernel_reply answered = read_reply(kernel, true);
    EXPECT_TRUE(answered.whole);
    EXPECT_EQ(answered.header.seqnum, 701u);
    EXPECT_EQ(answered.data, descriptor);

    // Unplug: the controller's port is detached and the kernel's stream ends.
    ASSERT_EQ(duvo_detach_device(*handle, port), 0);
    EXPECT_TRUE(kernel_read(kernel, 1, 5000).empty());
    std::lock_guard lock(vhci.lock_);
    EXPECT_EQ(vhci.detaches, std::vector<uint32_t>{1});
}

TEST_F(BusService, ClosingTheHandleDetachesAndTheBusOpensAgain)
{
    ASSERT_EQ(plug_in(), 1);
    // The open is exclusive while the handle lives.
    bus_device_handle second;
    EXPECT_EQ(duvo_import_device(speakerphone(), {}, &second), -1);
    handle.reset();
    EXPECT_TRUE(kernel_read(kernel, 1, 5000).empty()) << "the kernel's stream ends";
    {
        std::lock_guard lock(vhci.lock_);
        EXPECT_EQ(vhci.detaches, std::vector<uint32_t>{0});
    }
    EXPECT_EQ(plug_in_once_free(), 1);
}

// The whole emulated device behind the service, as the kernel meets it.
class BusServiceWithDevice : public BusService {
protected:
    void SetUp() override
    {
        BusService::SetUp();
        audio_rings_reset();
        reset_request_lists();
        g_cp_ring.restart_positions();
        g_device_streams.first_req_seen = 1;
        reset_device_run();
        g_link_state.gruu[0] = '\0';
        shutdown = platform::create_event(platform::EventReset::kAuto, false, SOFTDEV_SHUTDOWN_EVENT_NAME);
        pb_complete = platform::create_event(platform::EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME);
        cp_complete = platform::create_event(platform::EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME);
        ASSERT_EQ(plug_in(), 1);
        loop = platform::start_thread([this] { attach_soft_device(*handle); }, "softdev");
        ASSERT_TRUE(loop);
    }
    void TearDown() override
    {
        shutdown.set();
        loop.wait(10000);
        audio_rings_reset();
        reset_request_lists();
        BusService::TearDown();
    }

    platform::Event shutdown, pb_complete, cp_complete;
    platform::Thread loop;
};

TEST_F(BusServiceWithDevice, ControlRequestsAreAnsweredAsARealHostNeeds)
{
    struct Case {
        const char* what;
        kernel_request request;
        int32_t status;
        std::vector<uint8_t> data;  // empty: only the length is checked
        uint32_t length;
    };
    const Case cases[] = {
        {"device descriptor", control(10, 0x80, 6, 0x0100, 0, 18), 0, {}, 18},
        {"GET_STATUS of the device: self-powered", control(11, 0x80, 0, 0, 0, 2), 0, {0x01, 0x00}, 2},
        {"device qualifier: stalled", control(12, 0x80, 6, 0x0600, 0, 10), vbusd::kStatusStall, {}, 0},
        {"SET_CONFIGURATION", control(13, 0x00, 9, 1, 0, 0), 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kernel_send(kernel, stream_bytes(c.request)));
        const kernel_reply r = read_reply(kernel, true);
        EXPECT_TRUE(r.whole);
        EXPECT_EQ(r.header.seqnum, c.request.header.seqnum);
        EXPECT_EQ(static_cast<int32_t>(r.header.transfer_flags), c.status);
        EXPECT_EQ(r.header.transfer_buffer_length, c.length);
        if (!c.data.empty()) {
            EXPECT_EQ(r.data, c.data);
        }
    }
}

TEST_F(BusServiceWithDevice, SpeakerAndMicrophoneRunAtTheDevicesTenMillisecondPace)
{
    // Speaker: URBs of 6 and 5 packets; the device acknowledges each 10 ms group when its render side
    // has taken it, and the kernel gets its URBs back in full.
    const uint32_t sizes[] = {6, 5, 6, 5};
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(kernel_send(kernel, stream_bytes(iso(100 + i, 0, sizes[i]))));
    // Two groups of 960 bytes reach the device's ring; the render side takes them one by one.
    std::vector<uint32_t> completed;
    for (int group = 0; group < 2; ++group) {
        std::array<uint8_t, 960> audio{};
        int slot = -1;
        for (int i = 0; i < 1000 && slot < 0; ++i) {
            {
                slot = g_pb_ring.take(audio, 1);
            }
            if (slot < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(slot, 0) << "group " << group << " never reached the device";
        EXPECT_EQ(g_pb_ring.peek(static_cast<size_t>(slot)).length, 960);
        pb_complete.set();
        const size_t expected = group == 0 ? 1 : 2;  // URB 100 ends in group 0; 101 and 102 in group 1
        for (size_t k = 0; k < expected; ++k) {
            const uint32_t seq = 100 + static_cast<uint32_t>(completed.size());
            const kernel_reply r = read_reply(kernel, false);
            ASSERT_TRUE(r.whole);
            EXPECT_EQ(r.header.seqnum, seq);
            EXPECT_EQ(r.header.transfer_buffer_length, sizes[seq - 100] * kPacketBytes);
            ASSERT_EQ(r.packets.size(), sizes[seq - 100]);
            EXPECT_EQ(r.packets.back().actual_length, kPacketBytes);
            completed.push_back(seq);
        }
    }

    // Microphone: one 10 ms unit of the phone spread over ten 1 ms URBs.
    std::array<uint8_t, 960> unit;
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i / 2);
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_TRUE(kernel_send(kernel, stream_bytes(iso(200 + i, 1, 1))));
    // The device completes its open request on the capture pacing's signal.
    std::vector<kernel_reply> mic;
    for (int i = 0; i < 100 && mic.empty(); ++i) {
        cp_complete.set();
        pollfd p{kernel, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0)
            mic.push_back(read_reply(kernel, true));
    }
    while (mic.size() < 10) {
        mic.push_back(read_reply(kernel, true));
        ASSERT_TRUE(mic.back().whole);
    }
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(mic[i].header.seqnum, 200 + i);
        EXPECT_EQ(mic[i].header.transfer_buffer_length, kPacketBytes);
        EXPECT_EQ(mic[i].packets.at(0).actual_length, kPacketBytes);
        EXPECT_EQ(mic[i].data.at(0), static_cast<uint8_t>(i * 48));
    }
}

// Only root and the group may use the bus: another user's connection is closed unanswered.
TEST(BusServicePeers, CredentialsDecide)
{
    const gid_t bus = 1234;
    const std::array<gid_t, 2> other = {100, 200};
    const std::array<gid_t, 2> member = {100, bus};
    EXPECT_TRUE(vbusd::peer_may_use(0, 0, {}, bus));
    EXPECT_TRUE(vbusd::peer_may_use(1000, bus, {}, bus));
    EXPECT_TRUE(vbusd::peer_may_use(1000, 100, member, bus));
    EXPECT_FALSE(vbusd::peer_may_use(1000, 100, other, bus));
}

TEST_F(BusService, AnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(path.c_str(), 0666);  // let the stranger reach the socket: the credentials must refuse it
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A user in no group of ours.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        bus::UniqueFd c = bus::packet_connect(path);
        if (!c.valid())
            ::_exit(3);
        const std::vector<uint8_t> query = bus::bus_message(bus::kBusQuery, 0);
        bus::packet_send(c.get(), query, 5000);
        std::array<uint8_t, 4096> answer{};
        const bus::PacketResult r = bus::packet_receive(c.get(), answer, 10000);
        ::_exit(r.status == bus::PacketStatus::kClosed ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
