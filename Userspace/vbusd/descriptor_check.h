// The one device shape the bus service lets the kernel see: the speakerphone, as the device layer
// builds it at any of its stream rates. A composite full-speed device with one configuration of four
// interfaces: audio control, two audio streaming interfaces with one isochronous endpoint each, and
// a HID interface without a boot subclass, with one interrupt IN endpoint and the device layer's own
// report descriptor, byte for byte (usbdev/hid_report_descriptor.h: the volume keys, the telephony
// buttons and the indicators, nothing else); its vendor and product are usbdev/device_identity.h's.
// A keyboard, a mouse, a storage device or anything else is refused before the kernel sees it.
//
// Pure functions over descriptor bytes: no I/O. Each returns what did not fit as one line for the
// log (empty: it fits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vbusd {

// Bounds far above the speakerphone's own (225, 104, 2 + 2 * 49 bytes, 4 strings).
inline constexpr size_t kMaxConfigurationLength = 512;
inline constexpr size_t kMaxReportLength = 256;
inline constexpr size_t kMaxStringLength = 254;
inline constexpr size_t kMaxStrings = 8;

enum class endpoint_kind : uint8_t { isochronous = 1, interrupt = 3 };

struct accepted_endpoint {
    uint8_t address = 0;  // bit 7: IN
    endpoint_kind kind = endpoint_kind::isochronous;
    uint8_t interface = 0;
};

// What a checked configuration lets through, and what the service reads next.
struct configuration_shape {
    uint8_t value = 0;  // bConfigurationValue
    std::vector<uint8_t> audio_interfaces;  // control and streaming
    uint8_t hid_interface = 0;
    uint16_t report_length = 0;
    std::vector<accepted_endpoint> endpoints;
    std::vector<uint8_t> strings;  // indices the configuration names
};

struct device_shape {
    std::vector<uint8_t> strings;  // indices the device descriptor names
};

std::string check_device_descriptor(std::span<const uint8_t> d, device_shape& out);
// The whole configuration, as wTotalLength says.
std::string check_configuration(std::span<const uint8_t> c, configuration_shape& out);
// A usage or usage page the speakerphone does not name is told as such; any other difference as the
// first item that differs.
std::string check_report_descriptor(std::span<const uint8_t> r);
// String 0: the language list. *first takes its first language, which the other strings are read in.
std::string check_languages(std::span<const uint8_t> s, uint16_t* first);
std::string check_string(uint8_t index, std::span<const uint8_t> s);

// Every descriptor of a device, as the service read them.
struct device_descriptors {
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
    std::vector<uint8_t> report;
    std::vector<uint8_t> languages;  // string 0; empty when no string is named
    std::map<uint8_t, std::vector<uint8_t>> strings;
};

// A device that fits: its descriptors and what they let through.
struct accepted_device {
    device_descriptors descriptors;
    configuration_shape shape;
};

// The string indices the two shapes name, each once, in order (0 is none).
std::vector<uint8_t> named_strings(const device_shape& d, const configuration_shape& c);

// All of the above over one set: the strings read must be exactly those named.
std::string check_descriptors(const device_descriptors& d, accepted_device& out);

}  // namespace vbusd
