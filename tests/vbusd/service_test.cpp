// The bus service on a real socket: the device client of the tray program plugs in through it, the
// test plays the kernel behind the controller, and the emulated device answers from its own loop.
#include "vbusd/service.h"

#include <chrono>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/session.h"
#include "common/link_state.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/bus_client.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_identity.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"
#include "vbusd/conn_limits.h"
#include "vbusd/descriptor_sets.h"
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
        // A folder of the test's own that nobody else writes to, as the service demands.
        char tmpl[] = "/tmp/kx_vbus_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        path = dir + "/vbus.sock";
        vbusd::service_options o;
        o.socket_path = path;
        o.group = ::getgid();
        // Room for a busy machine, and still far below the client's own wait for the plug-in's answer.
        o.descriptor_read_ms = 1000;
        group_name(o);
        service = vbusd::service_start(o, vhci);
        ASSERT_TRUE(service);
        runner = std::thread([this] {
            vbusd::service_run(*service);
            run_ended = true;
        });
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
        ::rmdir(dir.c_str());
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

    std::string dir;
    std::string path;
    FakeVhci vhci;
    vbusd::bus_service_ptr service;
    std::thread runner;
    std::atomic<bool> run_ended{false};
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
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(701, 0xA1, 1, 0x0111, 3, 5))));
    const kernel_reply configured = read_reply(kernel, false);
    EXPECT_EQ(configured.header.seqnum, 700u);
    EXPECT_EQ(configured.header.command, vbusd::RET_SUBMIT);
    std::vector<uint8_t> buf(4096);
    const auto device_reads = [&] {
        const bus::BusReadResult got = handle->read_request(buf, 10000);
        EXPECT_EQ(got.status, bus::BusReadStatus::kRequest);
        return read_device_request(std::span<const uint8_t>(buf).first(got.bytes));
    };
    const kernel_request asked = device_reads();
    EXPECT_EQ(asked.header.setup[1], 1) << "SET_CONFIGURATION never reached the device";
    const std::vector<uint8_t> report = {0x11, 1, 2, 3, 4};
    ASSERT_TRUE(handle->write_reply(device_reply(vbusd::RET_SUBMIT, asked.header.seqnum, 1, 0, 0, report)));
    const kernel_reply answered = read_reply(kernel, true);
    EXPECT_TRUE(answered.whole);
    EXPECT_EQ(answered.header.seqnum, 701u);
    EXPECT_EQ(answered.data, report);

    // A device that answers its descriptor otherwise after the attach: the kernel still gets the one
    // the bus read and checked; the device only sees the request.
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(702, 0x80, 6, 0x0100, 0, 64))));
    const kernel_reply descriptor = read_reply(kernel, true);
    EXPECT_EQ(descriptor.header.seqnum, 702u);
    EXPECT_EQ(descriptor.data, std::vector<uint8_t>(device_descriptor().begin(), device_descriptor().end()));
    const kernel_request shown = device_reads();
    EXPECT_EQ(shown.header.setup[1], 6);
    const std::vector<uint8_t> changed(18, 0x12);
    ASSERT_TRUE(handle->write_reply(device_reply(vbusd::RET_SUBMIT, shown.header.seqnum, 1, 0, 0, changed)));
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(703, 0x80, 6, 0x0100, 0, 18))));
    EXPECT_EQ(read_reply(kernel, true).data, descriptor.data) << "the changed descriptor reached the kernel";

    // A bulk transfer to an endpoint the device does not have is stalled by the bus; the device
    // only ever sees what the kernel may send it.
    kernel_request bulk;
    bulk.header = submit(704, 0, 4, 512);
    bulk.data.assign(512, 0xAA);
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(bulk)));
    const kernel_reply stalled = read_reply(kernel, false);
    EXPECT_EQ(stalled.header.seqnum, 704u);
    EXPECT_EQ(stalled.header.status(), vbusd::kStatusStall);
    ASSERT_TRUE(kernel_send(kernel, stream_bytes(control(705, 0xA1, 1, 0x0112, 3, 5))));
    for (;;) {
        const kernel_request seen = device_reads();
        ASSERT_EQ(seen.header.ep, 0u) << "the bulk transfer reached the device";
        if (seen.header.setup[1] == 1)
            break;  // the GET_REPORT sent after it
    }

    // Unplug: the controller's port is detached and the kernel's stream ends.
    ASSERT_EQ(duvo_detach_device(*handle, port), 0);
    EXPECT_TRUE(kernel_read(kernel, 1, 5000).empty());
    std::lock_guard lock(vhci.lock_);
    EXPECT_EQ(vhci.detaches, std::vector<uint32_t>{1});
}

// A member's client that plugs in a boot keyboard: the bus reads its descriptors, refuses it and
// never attaches it; the speakerphone plugs in after it as before.
TEST_F(BusService, AKeyboardIsRefusedBeforeTheControllerSeesIt)
{
    device_descriptors keyboard = speakerphone_set();
    const size_t hid = find_interface(keyboard.configuration, 3);
    keyboard.configuration[hid + 6] = 1;  // boot subclass
    keyboard.configuration[hid + 7] = 1;  // keyboard
    {
        bus_device_handle raw = bus::open_bus_device("unix:" + path);
        ASSERT_TRUE(raw);
        std::atomic<bool> answered{false};
        bool accepted = true;
        uint32_t error = 0;
        std::thread plug([&] {
            accepted = raw->control(bus::kBusCtlPlugIn, vbus_plugin_record(speakerphone(), {}, 1), {}, nullptr);
            error = platform::last_error();
            answered = true;
        });
        std::vector<uint8_t> buf(4096);
        size_t reads = 0;
        while (!answered) {
            const bus::BusReadResult got = raw->read_request(buf, 100);
            if (got.status != bus::BusReadStatus::kRequest)
                continue;
            ++reads;
            ASSERT_TRUE(raw->write_reply(answer_from(keyboard, std::span<const uint8_t>(buf).first(got.bytes))));
        }
        plug.join();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(error, bus::kErrNotSupported);
        EXPECT_EQ(reads, 3u) << "device, configuration head, configuration";
        std::lock_guard lock(vhci.lock_);
        EXPECT_TRUE(vhci.attaches.empty());
    }
    EXPECT_EQ(plug_in_once_free(), 1);
    std::lock_guard lock(vhci.lock_);
    EXPECT_EQ(vhci.attaches, std::vector<std::string>{"0 65537 2"});
}

// A client that plugs in and never answers the reads: refused once the reads are overdue, with the
// service free for the next client.
TEST_F(BusService, ADeviceThatDoesNotAnswerItsReadsIsRefused)
{
    {
        bus_device_handle raw = bus::open_bus_device("unix:" + path);
        ASSERT_TRUE(raw);
        EXPECT_FALSE(raw->control(bus::kBusCtlPlugIn, vbus_plugin_record(speakerphone(), {}, 1), {}, nullptr));
        EXPECT_EQ(platform::last_error(), bus::kErrNotSupported);
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(raw->read_request(buf, 0).status, bus::BusReadStatus::kRequest) << "the device descriptor's read";
        std::lock_guard lock(vhci.lock_);
        EXPECT_TRUE(vhci.attaches.empty());
    }
    EXPECT_EQ(plug_in_once_free(), 1);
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

// A newer program was installed during a call: the service serves the call on, and ends by itself
// once the tray program has let go of the bus, so that the next connection starts the new program.
TEST_F(BusService, AskedToLeaveItServesOnUntilNoDeviceIsPluggedIn)
{
    ASSERT_EQ(plug_in(), 1);
    vbusd::service_leave_when_idle(*service);
    // Still served after the request: the handle's controls are answered and the device stays.
    std::array<uint8_t, VBUS_PORT_STATUS_SIZE> status{};
    size_t returned = 0;
    EXPECT_TRUE(handle->control(bus::kBusCtlPortStatus, {}, status, &returned));
    EXPECT_FALSE(run_ended.load());
    {
        std::lock_guard lock(vhci.lock_);
        EXPECT_TRUE(vhci.detaches.empty());
    }
    handle.reset();
    for (int i = 0; i < 1000 && !run_ended.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(run_ended.load()) << "the service ends once the call is over";
    std::lock_guard lock(vhci.lock_);
    EXPECT_EQ(vhci.detaches, std::vector<uint32_t>{0});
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
        EXPECT_EQ(r.header.status(), c.status);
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

// A member's connection that sends queries and never reads the answers: the service queues them
// without waiting, and closes the connection once its queue is full.
struct StuckClient {
    explicit StuckClient(const std::string& path) : fd(bus::packet_connect(path)) {}
    // Sends queries until the service stops taking them; how many it sent.
    int flood(int most)
    {
        const std::vector<uint8_t> query = bus::bus_message(bus::kBusQuery, 0);
        int sent = 0;
        while (sent < most && bus::packet_send(fd.get(), query, 200))
            ++sent;
        return sent;
    }
    // Reads what the service left for it; true when the service then closed the connection.
    bool closed_after(size_t& answers)
    {
        std::array<uint8_t, 4096> buf{};
        for (;;) {
            const bus::PacketResult r = bus::packet_receive(fd.get(), buf, 10000);
            if (r.status != bus::PacketStatus::kPacket)
                return r.status == bus::PacketStatus::kClosed;
            ++answers;
        }
    }
    bus::UniqueFd fd;
};

TEST_F(BusServiceWithDevice, AClientThatNeverReadsHoldsUpNobody)
{
    StuckClient stuck(path);
    ASSERT_TRUE(stuck.fd.valid());
    const int sent = stuck.flood(5000);
    ASSERT_GT(sent, 0);

    // The working client's queries are answered meanwhile.
    for (int i = 0; i < 20; ++i) {
        std::array<uint8_t, 128> status{};
        size_t returned = 0;
        ASSERT_TRUE(handle->control(bus::kBusCtlPortStatus, {}, status, &returned)) << "query " << i;
        EXPECT_EQ(returned, 128u);
    }

    // And its speaker is served in full: every URB of ten 10 ms groups comes back whole.
    constexpr uint32_t kGroups = 10;
    for (uint32_t i = 0; i < 2 * kGroups; ++i)
        ASSERT_TRUE(kernel_send(kernel, stream_bytes(iso(300 + i, 0, 5))));
    uint32_t completed = 0;
    for (uint32_t group = 0; group < kGroups; ++group) {
        std::array<uint8_t, 960> audio{};
        int slot = -1;
        for (int i = 0; i < 1000 && slot < 0; ++i) {
            slot = g_pb_ring.take(audio, 1);
            if (slot < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(slot, 0) << "group " << group << " never reached the device";
        pb_complete.set();
        for (int k = 0; k < 2; ++k) {
            const kernel_reply r = read_reply(kernel, false);
            ASSERT_TRUE(r.whole);
            EXPECT_EQ(r.header.seqnum, 300 + completed);
            ASSERT_EQ(r.packets.size(), 5u);
            EXPECT_EQ(r.packets.back().actual_length, kPacketBytes);
            ++completed;
        }
    }
    EXPECT_EQ(completed, 2 * kGroups);

    // The stuck connection was closed with what it had left unread; the service's queue is bounded.
    size_t answers = 0;
    EXPECT_TRUE(stuck.closed_after(answers));
    EXPECT_LT(answers, static_cast<size_t>(sent));
}

// A device that never reads its requests: they wait in a bounded queue, never in the service's
// loop, and once the queue is full the device is detached with a line.
TEST_F(BusService, ADeviceThatNeverReadsHoldsUpNobody)
{
    ASSERT_EQ(plug_in(), 1);
    std::vector<uint8_t> requests;
    // More than the data socket's buffer (a few MiB at most) and the queue hold together.
    for (uint32_t i = 0; i < 20000; ++i) {
        // GET_STATUS: a request the service passes to the device (descriptors it answers itself).
        const std::vector<uint8_t> one = stream_bytes(control(1000 + i, 0x80, 0, 0, 0, 2));
        requests.insert(requests.end(), one.begin(), one.end());
    }
    // The service may let go of the device before the last of them is sent.
    kernel_send(kernel, requests);
    // The kernel's stream ends: the device was let go.
    EXPECT_TRUE(kernel_read(kernel, 1, 30000).empty());
    // Another member is served all along.
    StuckClient other(path);
    ASSERT_TRUE(other.fd.valid());
    const std::vector<uint8_t> query = bus::bus_message(bus::kBusQuery, 0);
    ASSERT_TRUE(bus::packet_send(other.fd.get(), query, 5000));
    std::array<uint8_t, 4096> answer{};
    EXPECT_EQ(bus::packet_receive(other.fd.get(), answer, 10000).status, bus::PacketStatus::kPacket);
    std::lock_guard lock(vhci.lock_);
    EXPECT_EQ(vhci.detaches, std::vector<uint32_t>{0});
}

// One user holding connections open does not lock the others out.
TEST_F(BusService, ConnectionsAreLimitedPerUser)
{
    std::vector<bus::UniqueFd> mine;
    for (size_t i = 0; i < vbusd::kMostConnectionsPerUser + 1; ++i)
        mine.push_back(bus::packet_connect(path));
    const std::vector<uint8_t> query = bus::bus_message(bus::kBusQuery, 0);
    auto answered = [&](int fd) {
        if (!bus::packet_send(fd, query, 5000))
            return false;
        std::array<uint8_t, 4096> answer{};
        return bus::packet_receive(fd, answer, 10000).status == bus::PacketStatus::kPacket;
    };
    for (size_t i = 0; i < vbusd::kMostConnectionsPerUser; ++i)
        EXPECT_TRUE(answered(mine[i].get())) << "connection " << i;
    EXPECT_FALSE(answered(mine.back().get())) << "one more than a user may keep";

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another member";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another member: its own uid, the bus group as its primary group.
        if (::setgroups(0, nullptr) != 0 || ::setgid(::getgid()) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        bus::UniqueFd c = bus::packet_connect(path);
        ::_exit(c.valid() && answered(c.get()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
