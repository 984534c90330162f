#include "usbdev/bus_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_loop.h"
#include "usbdev/hid_class_requests.h"
#include "usbdev/standard_requests.h"
#include "usbdev/usbip.h"

namespace bus = platform::bus;

std::array<uint8_t, 16> vbus_plugin_record(const usbip_usb_device& udev, const usbip_usb_interface& intf,
                                           int8_t port)
{
    const uint32_t devid = udev.busnum << 16 | (udev.devnum & 0xFFFF);
    return {
        static_cast<uint8_t>(devid),  // device id (u32): bus number << 16 | device number
        static_cast<uint8_t>(devid >> 8),
        static_cast<uint8_t>(devid >> 16),
        static_cast<uint8_t>(devid >> 24),
        static_cast<uint8_t>(udev.idVendor),  // idVendor
        static_cast<uint8_t>(udev.idVendor >> 8),
        static_cast<uint8_t>(udev.idProduct),  // idProduct
        static_cast<uint8_t>(udev.idProduct >> 8),
        static_cast<uint8_t>(udev.bcdDevice),  // bcdDevice
        static_cast<uint8_t>(udev.bcdDevice >> 8),
        static_cast<uint8_t>(udev.speed),     // speed, low byte
        udev.bNumInterfaces,                  // bNumInterfaces
        intf.bInterfaceClass,                 // interface 0 class
        intf.bInterfaceSubClass,              // interface 0 subclass
        intf.bInterfaceProtocol,              // interface 0 protocol
        static_cast<uint8_t>(port),           // port
    };
}

std::array<uint8_t, 4> vbus_unplug_record(int port)
{
    return {static_cast<uint8_t>(port), 0, 0, 0};
}

namespace {

// How long one wait for a read lasts while the plug-in waits; the plug-in's answer cuts it short.
constexpr uint32_t kPlugInReadWaitMs = 100;

// One of the bus's descriptor reads (devid 0), answered from the descriptors themselves: the device
// loop does not run yet, and it takes the host's read of the report descriptor as the end of the
// enumeration, which this read is not. Anything else is the host's, kept for the device loop.
void answer_descriptor_read(bus::BusDevice& dev, std::span<const uint8_t> packet)
{
    usbip_header h;
    if (!duvo_header_correct_endian(packet, h) || h.command != CMD_SUBMIT || h.devid != 0 || h.ep != 0) {
        carry_request_to_device_loop(packet);
        return;
    }
    bus_reply_sink sink(dev);
    const usb_setup_packet setup = usb_setup_of(h);
    size_t len = 0;
    if (setup.bmRequestType == 0x80 && setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
        process_standard_device_requests(sink, setup, h);
        return;
    }
    if (setup.bmRequestType == 0x81 && setup.bRequest == USB_REQ_GET_DESCRIPTOR && (setup.wValue >> 8) == HID_DT_REPORT)
        len = frame_control_reply(g_usb_write_buf, h, hid_report_descriptor());
    else
        len = frame_control_stall(g_usb_write_buf, h);
    if (len == 0 || !soft_dev_write_reply(sink, len, nullptr))
        DUVO_ERR("Write dev failed");
}

// The plug-in: the bus answers it once it has read the device's descriptors, which this thread
// answers meanwhile (the device loop starts after the plug-in).
bool plug_in_answering_reads(bus::BusDevice& dev, std::span<const uint8_t> record)
{
    forget_carried_requests();
    std::atomic<bool> answered{false};
    bool accepted = false;
    uint32_t error = 0;
    std::thread plug([&] {
        accepted = dev.control(bus::kBusCtlPlugIn, record, {}, nullptr);
        error = accepted ? 0 : static_cast<uint32_t>(platform::last_error());
        answered.store(true);
        dev.cancel_read();
    });
    while (!answered.load()) {
        const bus::BusReadResult r = dev.read_request(g_usb_read_buf, kPlugInReadWaitMs);
        if (r.status == bus::BusReadStatus::kRequest)
            answer_descriptor_read(dev, std::span<const uint8_t>(g_usb_read_buf).first(r.bytes));
        else if (r.status == bus::BusReadStatus::kClosed || r.status == bus::BusReadStatus::kFailed)
            break;
    }
    // The control exchange ends within its own time-outs.
    plug.join();
    if (!accepted)
        forget_carried_requests();
    platform::set_last_error(error);
    return accepted;
}

}  // namespace

bool duvo_driver_status()
{
    const auto devices = bus::list_bus_devices(VBUS_INTERFACE_CLASS);
    if (!devices) {
        DUVO_ERR("SetupDiGetClassDevs failed: %ld", static_cast<long>(platform::last_error()));
        return false;
    }
    for (const bus::BusDeviceInfo& dev : *devices) {
        if (dev.hardware_ids.empty())
            return false;  // its ids could not be read: the walk ends here
        if (dev.hardware_ids.front() == VBUS_HARDWARE_ID)
            return true;
    }
    return false;
}

char* duvo_get_device_node_name(std::span<char, VBUS_NODE_NAME_SIZE> buf)
{
    const auto devices = bus::list_bus_devices(VBUS_INTERFACE_CLASS);
    if (!devices) {
        DUVO_ERR("vusb_device_node_name failed: %ld", static_cast<long>(platform::last_error()));
        return nullptr;
    }
    for (const bus::BusDeviceInfo& d : *devices) {
        if (d.hardware_ids.empty() || d.hardware_ids.front() != VBUS_HARDWARE_ID)
            continue;
        if (d.interface_path.empty()) {
            DUVO_ERR("SetupDiEnumDeviceInterfaces failed: %ld", static_cast<long>(platform::kErrFileNotFound));
            return nullptr;
        }
        const size_t n = std::min(d.interface_path.size(), buf.size() - 1);
        std::memcpy(buf.data(), d.interface_path.data(), n);
        buf[n] = '\0';
        return n == d.interface_path.size() ? buf.data() : nullptr;
    }
    DUVO_ERR("error getting device information");
    return nullptr;
}

int duvo_import_device(const usbip_usb_device& udev, const usbip_usb_interface& intf, bus_device_handle* out)
{
    std::array<char, VBUS_NODE_NAME_SIZE> path{};
    if (duvo_get_device_node_name(path) == nullptr) {
        DUVO_ERR("failed to open device");
        return -1;
    }
    bus_device_handle dev = bus::open_bus_device(path.data());
    if (!dev) {
        DUVO_ERR("failed to open device");
        return -1;
    }

    std::array<uint8_t, VBUS_PORT_STATUS_SIZE> status{};
    size_t returned = 0;
    int port = -1;
    if (dev->control(bus::kBusCtlPortStatus, {}, status, &returned) && returned == status.size()) {
        // Port 0 is never used.
        for (size_t i = 1; i < status.size(); ++i) {
            if (status[i] == 0) {
                port = static_cast<int>(i);
                break;
            }
        }
    }
    if (port < 0) {
        DUVO_ERR("no free port");
        return -1;  // dev closes here
    }

    const auto record = vbus_plugin_record(udev, intf, static_cast<int8_t>(port));
    if (!plug_in_answering_reads(*dev, record)) {
        DUVO_ERR("import device");
        return -1;
    }
    DUVO_LOG(DUVO_DBG_DBG, "devfd:%p", static_cast<const void*>(dev.get()));
    if (out != nullptr)
        *out = std::move(dev);
    return port;
}

int duvo_detach_device(bus::BusDevice& dev, int port)
{
    DUVO_LOG(DUVO_DBG_WRN, "Started device detaching ");
    const auto record = vbus_unplug_record(port);
    return dev.control(bus::kBusCtlUnplug, record, {}, nullptr) ? 0 : -1;
}
