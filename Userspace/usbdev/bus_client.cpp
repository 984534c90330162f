#include "usbdev/bus_client.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/log/log.h"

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
    if (!dev->control(bus::kBusCtlPlugIn, record, {}, nullptr)) {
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
