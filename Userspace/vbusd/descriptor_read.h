// The bus service reads a plugged-in device's descriptors itself, before it attaches anything: the
// device descriptor, the configuration (its first 9 bytes, then the whole), the HID report
// descriptor, the language list and every string the descriptors name. One control request at a
// time on the handle's data connection, in the device's dialect; each answer is checked
// (descriptor_check.h) before the next request is made from it, so a misfit never steers a read.
// A record and free functions: no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vbusd/descriptor_check.h"
#include "vbusd/kernel_stream.h"

namespace vbusd {

enum class read_stage : uint8_t { device, configuration_head, configuration, report, languages, strings, done };

struct descriptor_read {
    read_stage stage = read_stage::device;
    uint32_t next_seq = 1;
    usbip_header asked;  // the request waiting for its answer
    device_descriptors got;
    device_shape device;
    configuration_shape shape;
    uint16_t language = 0;
    std::vector<uint8_t> strings_left;
};

struct read_step {
    std::vector<uint8_t> request;  // the next request for the device; empty when the read has ended
    std::string refusal;           // why the device does not fit; empty otherwise
};

// The first request (the device descriptor), numbered from first_seq. The reads carry devid 0: the
// device is attached nowhere yet, and tells them from the host's requests by it.
std::vector<uint8_t> read_begin(descriptor_read& r, uint32_t first_seq);
// One reply packet of the device. When the read ends without a refusal, out holds the device.
read_step read_reply_in(descriptor_read& r, std::span<const uint8_t> packet, accepted_device& out);

}  // namespace vbusd
