// The client of the virtual USB bus driver: finding its bus device, plugging the emulated
// speakerphone into the first free port, and unplugging it. Session thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bus/bus.h"
#include "platform/bus/unix_bus_protocol.h"

// The bus driver's device-interface class and the hardware id of its bus device (compared exactly).
inline constexpr const char* VBUS_INTERFACE_CLASS = platform::bus::kBusInterfaceClass;
inline constexpr const char* VBUS_HARDWARE_ID = platform::bus::kBusHardwareId;
inline constexpr size_t VBUS_NODE_NAME_SIZE = 256;  // a path of at most 255 characters and its NUL
inline constexpr size_t VBUS_PORT_STATUS_SIZE = 128;

// The USB/IP protocol's description of a device; the plug-in record takes a few of its fields.
struct usbip_usb_device {
    char path[256] = {};
    char busid[32] = {};
    uint32_t busnum = 0;
    uint32_t devnum = 0;
    uint32_t speed = 0;  // USB/IP numbering: 2 full speed
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t bNumConfigurations = 0;
    uint8_t bNumInterfaces = 0;
};

// Class, subclass and protocol of the device's interface 0.
struct usbip_usb_interface {
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
};

using bus_device_handle = std::unique_ptr<platform::bus::BusDevice>;

// The 16-byte record that plugs a device into port.
std::array<uint8_t, 16> vbus_plugin_record(const usbip_usb_device& udev, const usbip_usb_interface& intf,
                                           int8_t port);
// The 4-byte unplug input for port.
std::array<uint8_t, 4> vbus_unplug_record(int port);

// One pass of the driver search: true when a present bus device of the driver's interface class
// has the first hardware id "root\Lumbrik". A device whose ids cannot be read ends the walk.
bool duvo_driver_status();

// Copies the bus device's interface path into buf and returns buf, or nullptr when there is no such
// device or its path does not fit (buf then holds its first 255 characters).
char* duvo_get_device_node_name(std::span<char, VBUS_NODE_NAME_SIZE> buf);

// Opens the bus device, plugs the device into the first free port (1 to 127) and returns that port
// with the open handle in *out; -1 (the handle closed) on failure. While the plug-in waits for its
// answer, the bus's reads of the device's descriptors are answered here.
int duvo_import_device(const usbip_usb_device& udev, const usbip_usb_interface& intf, bus_device_handle* out);

// 0 when the driver accepted the unplug, -1 otherwise. The handle stays open.
int duvo_detach_device(platform::bus::BusDevice& dev, int port);
