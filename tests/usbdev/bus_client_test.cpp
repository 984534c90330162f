// Finding the bus device, plugging in and unplugging, on a bus the test drives.
#include "usbdev/bus_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bus/fake_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "reply_capture.h"
#include "usbdev/device_identity.h"

namespace bus = platform::bus;

namespace {

class BusClientTest : public testing::Test {
protected:
    void SetUp() override { bus::set_bus_backend(fake->backend()); }
    void TearDown() override { bus::set_bus_backend(nullptr); }

    void one_device() { fake->devices = {{{VBUS_HARDWARE_ID}, "unix:/run/bus"}}; }

    // What the session plugs in.
    static usbip_usb_device session_device()
    {
        usbip_usb_device d;
        d.busnum = 1;
        d.devnum = 1;
        d.speed = 2;
        d.idVendor = VUSB_VENDOR_ID;
        d.idProduct = VUSB_PRODUCT_ID;
        d.bcdDevice = VUSB_BCD_DEVICE;
        d.bNumInterfaces = 4;
        return d;
    }

    std::shared_ptr<bus::FakeBus> fake = std::make_shared<bus::FakeBus>();
    usbtest::LogCapture log{DUVO_DBG_VDBG};
};

TEST_F(BusClientTest, SearchTakesTheFirstDeviceWhoseFirstHardwareIdMatchesExactly)
{
    struct Case {
        const char* name;
        std::vector<bus::BusDeviceInfo> devices;
        const char* path;  // nullptr: none found
        const char* error;
    };
    const std::string long_path = "unix:" + std::string(300, 'p');
    const std::vector<Case> cases = {
        {"second of two", {{{"root\\Other"}, "unix:/a"}, {{"root\\Lumbrik"}, "unix:/b"}}, "unix:/b", nullptr},
        {"only as second id", {{{"root\\Other", "root\\Lumbrik"}, "unix:/a"}}, nullptr, "error getting device information"},
        {"letter case differs", {{{"ROOT\\lumbrik"}, "unix:/a"}}, nullptr, "error getting device information"},
        {"ids unreadable", {{{}, "unix:/a"}, {{"root\\Lumbrik"}, "unix:/b"}}, "unix:/b", nullptr},
        {"no interface", {{{"root\\Lumbrik"}, ""}}, nullptr, "SetupDiEnumDeviceInterfaces failed: 2"},
        {"path too long", {{{"root\\Lumbrik"}, long_path}}, nullptr, nullptr},
        {"no devices", {}, nullptr, "error getting device information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->devices = c.devices;
        usbtest::LogCapture lines(DUVO_DBG_VDBG);
        std::array<char, VBUS_NODE_NAME_SIZE> buf{};
        const char* got = duvo_get_device_node_name(buf);
        if (c.path != nullptr) {
            ASSERT_EQ(got, buf.data());
            EXPECT_STREQ(got, c.path);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        if (c.error != nullptr) {
            EXPECT_EQ(lines.count(c.error), 1u) << lines.text();
        }
    }
    // A path that does not fit leaves its first 255 characters.
    fake->devices = {{{"root\\Lumbrik"}, long_path}};
    std::array<char, VBUS_NODE_NAME_SIZE> buf{};
    duvo_get_device_node_name(buf);
    EXPECT_EQ(std::string(buf.data()), long_path.substr(0, 255));

    fake->list_fails = true;
    EXPECT_EQ(duvo_get_device_node_name(buf), nullptr);
    EXPECT_EQ(log.count("vusb_device_node_name failed: 13"), 1u);
}

TEST_F(BusClientTest, PlugsIntoTheFirstFreePortAfterPortZero)
{
    one_device();
    struct Case {
        const char* name;
        std::vector<uint8_t> status;
        bool refuse;
        int port;
    };
    std::vector<uint8_t> first_four_busy(128, 0);
    std::fill_n(first_four_busy.begin(), 5, 1);
    std::vector<uint8_t> all_busy_but_zero(128, 1);
    all_busy_but_zero[0] = 0;
    const std::vector<Case> cases = {
        {"ports 1 to 4 busy", first_four_busy, false, 5},
        {"only port 0 free", all_busy_but_zero, false, -1},
        {"short answer", std::vector<uint8_t>(127, 0), false, -1},
        {"status refused", std::vector<uint8_t>(128, 0), true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<bus::FakeBus>();
        bus::set_bus_backend(fake->backend());
        one_device();
        fake->port_status = c.status;
        fake->refuse_port_status = c.refuse;
        usbtest::LogCapture lines(DUVO_DBG_VDBG);
        bus_device_handle dev;
        EXPECT_EQ(duvo_import_device(session_device(), {}, &dev), c.port);
        const auto calls = fake->controls();
        if (c.port > 0) {
            EXPECT_NE(dev, nullptr);
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[1].input.back(), c.port);
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_EQ(lines.count("no free port"), 1u);
            ASSERT_EQ(calls.size(), 1u);  // no plug-in attempted
        }
    }
}

TEST_F(BusClientTest, PlugInAndUnplugRecordsAreByteExact)
{
    one_device();
    bus_device_handle dev;
    ASSERT_EQ(duvo_import_device(session_device(), {0, 0, 0}, &dev), 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(log.count("devfd:"), 1u);

    const auto calls = fake->controls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, bus::kBusCtlPortStatus);
    EXPECT_TRUE(calls[0].input.empty());
    EXPECT_EQ(calls[1].code, bus::kBusCtlPlugIn);
    const std::vector<uint8_t> expected = {
        0x01, 0x00, 0x01, 0x00,                                               // device id 0x00010001
        VUSB_VENDOR_ID & 0xFF, VUSB_VENDOR_ID >> 8,                           // idVendor
        VUSB_PRODUCT_ID & 0xFF, VUSB_PRODUCT_ID >> 8,                         // idProduct
        0x09, 0x00,                                                           // bcdDevice
        0x02,                                                                 // full speed
        0x04,                                                                 // four interfaces
        0x00, 0x00, 0x00,                                                     // interface 0 triple
        0x01,                                                                 // port
    };
    EXPECT_EQ(calls[1].input, expected);

    EXPECT_EQ(duvo_detach_device(*dev, 5), 0);
    EXPECT_EQ(log.count("Started device detaching \n"), 1u);
    ASSERT_EQ(fake->controls().size(), 3u);
    EXPECT_EQ(fake->controls()[2].code, bus::kBusCtlUnplug);
    EXPECT_EQ(fake->controls()[2].input, (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00}));

    fake->refuse_unplug = true;
    EXPECT_EQ(duvo_detach_device(*dev, 5), -1);
}

TEST_F(BusClientTest, OpenAndPlugInFailuresReturnMinusOne)
{
    bus_device_handle dev;
    EXPECT_EQ(duvo_import_device(session_device(), {}, &dev), -1);  // no bus device at all
    EXPECT_EQ(log.count("failed to open device"), 1u);

    one_device();
    fake->open_error = platform::kErrAccessDenied;
    EXPECT_EQ(duvo_import_device(session_device(), {}, &dev), -1);
    EXPECT_EQ(log.count("failed to open device"), 2u);

    fake->open_error = 0;
    fake->refuse_plug_in = true;
    EXPECT_EQ(duvo_import_device(session_device(), {}, &dev), -1);
    EXPECT_EQ(log.count("import device"), 1u);
    EXPECT_EQ(dev, nullptr);
}

}  // namespace
